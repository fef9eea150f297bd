/*
 * Drives an engine over real store files through its invitations, membership changes, sends and
 * snapshots, and through its checks on text and packets from a peer. Tests build a Side, which
 * pairs a store opened under a repeatable identity with an engine on the same settable clock, so
 * expiry is reached by moving now_ns_ instead of waiting. The engines get no dial, and most
 * conversations are written straight into the store before the engine is asked about them. Peer
 * packets are passed to accept directly, and its answers are read off the wire's queue.
 */
#include "internal/chat/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/encoding.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"

namespace kestry::chat::testing {
namespace {

using base::Error;

// Tests hold a Side as a local, so its engine is destroyed when the test body ends, before the
// fixture that owns the store and the clock the engine refers to.
class EngineTest : public StoreTest {
 protected:
  // A store under a repeatable identity, and an engine over it with a clock
  // the test moves.
  struct Side {
    // Borrowed from stores_, which keeps it open until the fixture goes.
    Store* store;
    std::unique_ptr<Engine> engine;
    Identity identity;
  };

  // `n` picks both the directory and the identity, so two sides in one test need different
  // numbers. `lan_error` matters when `lan` is null: it tells a LAN that failed to start from one
  // that was not asked for.
  Side Make(uint8_t n, std::shared_ptr<LANSide> lan = nullptr, Error lan_error = Error()) {
    const std::string dir = root_ + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    StoreOptions o = Options();
    o.clock = [this] { return Now(); };
    auto s = openStoreIdentity(dir, TestIdentity(n), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    EngineOptions eo;
    eo.invitation_origin = "https://chat.example";
    // The same clock as the store's, so an expiry written by one and judged by the other lies on
    // one timeline.
    eo.clock = [this] { return Now(); };
    Side side{stores_.back().get(), nullptr, TestIdentity(n)};
    side.engine = Engine::NewWithLANStatus(base::Background(), side.store, nullptr, std::move(lan),
                                           std::move(lan_error), std::move(eo));
    return side;
  }

  TimePoint Now() const { return FromUnixNanos(now_ns_.load()); }
  // Moves only the value the clock lambdas return. The 64-bit factor keeps the product from
  // overflowing: 61 seconds become 61,000,000,000 ns.
  void Advance(std::chrono::seconds s) { now_ns_ += s.count() * int64_t{1000000000}; }

  // A conversation owned by `owner` with `members`, stored on `side`.
  std::string Stored(Side& side, const Identity& owner, const std::vector<const Identity*>& members,
                     uint8_t n, std::string kind = "group") {
    Manifest m = MakeManifest(owner, members, ConvID(n), 1, "", kind);
    // An Error is true when it holds a failure, so EXPECT_FALSE on one means the call succeeded.
    EXPECT_FALSE(side.store->CreateConversation(m, "permanent", Now()));
    return m.ID;
  }

  // Starts at 2026-03-01T09:30:05Z, counted in nanoseconds. Atomic because the engine's own
  // threads may read the clock while a test moves it.
  std::atomic<int64_t> now_ns_{int64_t{1772357405} * 1000000000};
};

// Both engines lack a LAN, and only the error passed in separates "unavailable" with its code from
// a plain "disabled". The error's own text does not reach the status.
TEST_F(EngineTest, LANStatusWithoutLAN) {
  Side failed = Make(1, nullptr, Error::New("bind failed"));
  EXPECT_EQ(failed.engine->lanStatus(),
            (LANStatus{"unavailable", false, "CHAT_LAN_UNAVAILABLE", ""}));
  Side none = Make(2);
  EXPECT_EQ(none.engine->lanStatus(), (LANStatus{"disabled", false, "", ""}));
}

TEST_F(EngineTest, EmptySnapshot) {
  Side a = Make(1);
  auto snap = a.engine->Snapshot();
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->Conversations.empty());
  EXPECT_EQ(snap->Self, a.identity.Member());
  EXPECT_EQ(snap->Error, "");
}

TEST_F(EngineTest, InviteCreatesConversationAndReplacesTheLiveInvitation) {
  Side a = Make(1);
  // An empty conversation ID asks for a new conversation, and a name of nothing but whitespace
  // counts as no name, which is why the manifest below is called "Kestry".
  auto first = a.engine->Invite("", "private", " \t ");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Phase, "waiting");
  EXPECT_TRUE(first->Link.starts_with("https://chat.example/sessions#chat.v1."));
  // The 43 characters are a 32-byte secret in unpadded base64url: 256 bits at 6 bits a character,
  // rounded up.
  EXPECT_EQ(first->Link.size(), std::string("https://chat.example/sessions#chat.v1.").size() + 43);
  // Two spaces separate three words.
  EXPECT_EQ(std::count(first->Words.begin(), first->Words.end(), ' '), 2);
  EXPECT_FALSE(first->QR.empty());
  EXPECT_EQ(first->ExpiresAt, Now() + std::chrono::seconds(300));
  auto man = a.engine->latest(first->Conversation);
  ASSERT_TRUE(man.ok());
  EXPECT_EQ(man->Name, "Kestry");
  EXPECT_EQ(man->Kind, "private");
  EXPECT_EQ(man->Epoch, 1);
  EXPECT_EQ(man->Members->size(), 1u);

  // Naming a conversation that already exists issues a new invitation for it; kind and name can
  // stay empty.
  auto second = a.engine->Invite(first->Conversation, "", "");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->Link, first->Link);
  // Only the newest invitation can be looked up, so the first one's ID is now as unknown as one
  // never issued.
  EXPECT_TRUE(Is(a.engine->Invitation(first->ID).error(), ErrInvalid));
  // The offer task may already have reported on it (phase and code); what
  // makes it this invitation stays.
  auto again = a.engine->Invitation(second->ID);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, second->ID);
  EXPECT_EQ(again->Conversation, second->Conversation);
  EXPECT_EQ(again->Link, second->Link);
  EXPECT_EQ(again->Words, second->Words);
  EXPECT_EQ(again->QR, second->QR);
  EXPECT_EQ(again->ExpiresAt, second->ExpiresAt);
  // A pasted link brings no three-word exchange to confirm.
  EXPECT_TRUE(Is(a.engine->ConfirmWords(second->ID, "1234"), ErrInvalid));
}

TEST_F(EngineTest, InviteRefusals) {
  Side a = Make(1);
  Identity b = TestIdentity(2);
  // A private conversation that already has its two members, so there is no place left to offer.
  const std::string full = Stored(a, a.identity, {&a.identity, &b}, 1, "private");
  // Here the engine's identity is a member but not the owner.
  const std::string foreign = Stored(a, b, {&b, &a.identity}, 2);
  // The first two rows name stored conversations the engine may not invite to, hence ErrDenied.
  // ConvID(9) was never stored, and the last three ask for a new conversation with an unknown
  // kind, a name of 81 bytes and an unaccepted expiry, all ErrInvalid.
  struct Case {
    std::string conv, kind, name, expiry;
    Error want;
  } cases[] = {
      {full, "", "", "permanent", ErrDenied},
      {foreign, "", "", "permanent", ErrDenied},
      {ConvID(9), "", "", "permanent", ErrInvalid},
      {"", "channel", "x", "permanent", ErrInvalid},
      {"", "group", std::string(81, 'n'), "permanent", ErrInvalid},
      {"", "group", "x", "30s", ErrInvalid},
  };
  for (const Case& c : cases) {
    auto got = a.engine->InviteWithExpiry(c.conv, c.kind, c.name, c.expiry);
    ASSERT_FALSE(got.ok()) << c.conv << c.kind << c.expiry;
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().text();
  }
}

TEST_F(EngineTest, JoinReadsLinksAndWords) {
  Side a = Make(1);
  const std::string secret = base::Base64UrlEncode(base::Bytes(32, 7));
  const std::string good = "https://chat.example/sessions#chat.v1." + secret;
  // Whitespace around a pasted link is dropped before it is read.
  auto joined = a.engine->Join("  " + good + "\n");
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(joined->Phase, "connecting");
  EXPECT_EQ(joined->Words, "");
  // The joiner's view does not echo the link it was given, and a link comes with no words.
  EXPECT_EQ(joined->Link, "");
  // A query is ignored, and the fragment is percent-decoded before its version tag is compared, so
  // "%2E" counts as the dot.
  EXPECT_TRUE(a.engine->Join("https://chat.example/sessions?x=1#chat%2Ev1." + secret).ok());
  auto words = a.engine->Join("  Abandon ability   able ");
  ASSERT_TRUE(words.ok());
  // Words are lower-cased and runs of spaces become one, so both sides end up with the same text
  // however it was typed.
  EXPECT_EQ(words->Words, "abandon ability able");

  // 31 bytes encode to 42 characters, and the "=" brings that to 43, the length of a good secret.
  // A check of length alone would let this through.
  const std::string padded = base::Base64UrlEncode(base::Bytes(31, 7)) + "=";
  // ErrInvitationVersion is for input that parses as a URL but differs from this origin's links in
  // scheme, host, port, path, user or version tag; even an explicit :443 counts as a different
  // host. ErrInvalid is for a matching link with a bad secret, and for text that is read as words
  // and is not three of them.
  struct Case {
    std::string input;
    Error want;
  } cases[] = {
      {"http://chat.example/sessions#chat.v1." + secret, ErrInvitationVersion},
      {"https://other.example/sessions#chat.v1." + secret, ErrInvitationVersion},
      {"https://chat.example:443/sessions#chat.v1." + secret, ErrInvitationVersion},
      {"https://chat.example/session#chat.v1." + secret, ErrInvitationVersion},
      {"https://chat.example/sessions#chat.v2." + secret, ErrInvitationVersion},
      {"https://u@chat.example/sessions#chat.v1." + secret, ErrInvitationVersion},
      {"mailto:someone", ErrInvitationVersion},
      {"mailto:some%zzone", ErrInvitationVersion},
      // Text with a scheme that is no URL at all is read as words.
      {"https://chat.example:44x/sessions#chat.v1." + secret, ErrInvalid},
      {"https://[chat.example/sessions#chat.v1." + secret, ErrInvalid},
      {"https://chat.example/sessions two#chat.v1." + secret, ErrInvalid},
      {"https://chat.example/sess%zzions#chat.v1." + secret, ErrInvalid},
      {"https://chat.example/sessions#chat.v1.%zz" + secret, ErrInvalid},
      {"mailto:some\tone", ErrInvalid},
      {"mailto:someone#%zz", ErrInvalid},
      {"https://chat.example/sessions#chat.v1." + secret.substr(1), ErrInvalid},
      {"https://chat.example/sessions#chat.v1." + padded, ErrInvalid},
      {"abandon ability", ErrInvalid},
      {"", ErrInvalid},
  };
  for (const Case& c : cases) {
    auto got = a.engine->Join(c.input);
    ASSERT_FALSE(got.ok()) << c.input;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.input << ": " << got.error().text();
  }
  // Refused input leaves the live invitation alone.
  EXPECT_TRUE(a.engine->Invitation(words->ID).ok());
  // The link is the one accepted above, so the expiry alone causes this refusal.
  EXPECT_TRUE(Is(a.engine->JoinWithExpiry(good, "5s").error(), ErrInvalid));
}

TEST_F(EngineTest, PhaseRule) {
  InviteView v;
  v.Link = "l";
  v.Words = "a b c";
  v.QR = {"q"};
  v.Code = "1234";
  v.Phase = "verify-display";
  // A retry reported while the code is on display must not take it away from the user, so neither
  // the phase nor the error code is applied.
  applyPhase(v, PhaseRetrying, CodeConnectionFailed);
  EXPECT_EQ(v.Phase, "verify-display");
  EXPECT_EQ(v.Error, "");
  // A failure does get through during verification, yet it keeps the words, since the attempt may
  // still be retried.
  applyPhase(v, PhaseFailed, CodeJoinFailed);
  EXPECT_EQ(v.Words, "a b c");
  EXPECT_EQ(v.Error, "CHAT_JOIN_FAILED");
  // The same call that was ignored above now takes effect, because the phase has moved from
  // "verify-display" to failed.
  applyPhase(v, PhaseRetrying, CodeConnectionFailed);
  EXPECT_EQ(v.Phase, "retrying");
  // These two phases end the invitation, so whatever could be used to join with it is cleared.
  // Each pass works on a fresh copy, as the first would otherwise leave nothing for the second to
  // clear.
  for (std::string_view final_phase : {PhaseConnected, PhaseExpired}) {
    InviteView w = v;
    applyPhase(w, final_phase, "");
    EXPECT_TRUE(w.Link.empty() && w.Words.empty() && w.QR.empty() && w.Code.empty());
  }
}

TEST_F(EngineTest, InviteViewJSON) {
  InviteView v;
  v.ID = "i";
  v.Phase = "waiting";
  // The extra 120,000,000 ns show up as ".12Z": trailing zeros of the fraction are dropped.
  v.ExpiresAt = FromUnixNanos(int64_t{1772357405} * 1000000000 + 120000000);
  v.Link = "https://x/sessions#chat.v1.<&>";
  EXPECT_EQ(
      Encode(v),
      R"({"verificationDeadline":"0001-01-01T00:00:00Z","attemptsRemaining":0,"id":"i",)"
      R"("conversation":"","link":"https://x/sessions#chat.v1.\u003c\u0026\u003e","words":"",)"
      R"("qr":null,"phase":"waiting","code":"","expiresAt":"2026-03-01T09:30:05.12Z","error":""})");
  v.QR = {"a", "b"};
  // The Unix epoch is a real time and must not be confused with an unset one, which encodes as
  // year 1.
  v.VerificationDeadline = FromUnixNanos(0);
  EXPECT_NE(Encode(v).find(R"("verificationDeadline":"1970-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_NE(Encode(v).find(R"("qr":["a","b"])"), std::string::npos);
}

TEST_F(EngineTest, MembershipChanges) {
  Side a = Make(1);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string priv = Stored(a, a.identity, {&a.identity}, 1, "private");
  const std::string group = Stored(a, a.identity, {&a.identity}, 2);

  auto chain = a.engine->addMember(priv, b.Member());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  // The chain holds a manifest for each epoch: the stored first one and the one that adds b.
  EXPECT_EQ(chain->size(), 2u);
  auto again = a.engine->addMember(priv, b.Member());
  ASSERT_TRUE(again.ok());
  // Adding a member who is already there returns the same chain instead of starting another epoch,
  // so a repeated join is harmless.
  EXPECT_EQ(*again, *chain);
  Member b_other = b.Member();
  // The ID stays b's while the exchange key changes. This must be refused, or a known member's key
  // could be swapped by adding them again.
  b_other.Exchange = base::Bytes(32, 9);
  EXPECT_TRUE(Is(a.engine->addMember(priv, b_other).error(), ErrDenied));
  // Two members fill a private conversation, and the pending form refuses a third just as the
  // storing form does.
  EXPECT_TRUE(Is(a.engine->pendingMember(priv, c.Member()).error(), ErrInvalid));
  EXPECT_TRUE(Is(a.engine->addMember(priv, c.Member()).error(), ErrInvalid));
  EXPECT_TRUE(Is(a.engine->RemoveMember(priv, b.Member().ID), ErrDenied));

  // A group takes eight; the pending ninth is refused and nothing is stored.
  std::vector<Identity> others;
  // Eight identities, of which seven fit beside the owner.
  for (uint8_t n = 10; n < 18; ++n) others.push_back(TestIdentity(n));
  // pendingMember builds the chain with the new member but stores nothing; addMember stores it. On
  // the first turn the pending chain has 2 manifests while the stored epoch is still 1, and on the
  // last it has 8 while the stored epoch is 7.
  for (int i = 0; i < 7; ++i) {
    auto pending = a.engine->pendingMember(group, others[i].Member());
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    EXPECT_EQ(pending->size(), static_cast<size_t>(i + 2));
    EXPECT_EQ(a.engine->latest(group)->Epoch, i + 1);
    ASSERT_TRUE(a.engine->addMember(group, others[i].Member()).ok());
  }
  EXPECT_TRUE(Is(a.engine->pendingMember(group, others[7].Member()).error(), ErrInvalid));
  EXPECT_EQ(a.engine->latest(group)->Epoch, 8);

  // The owner cannot be removed, and c was never a member of this group, so the two refusals
  // differ.
  EXPECT_TRUE(Is(a.engine->RemoveMember(group, a.identity.Member().ID), ErrDenied));
  EXPECT_TRUE(Is(a.engine->RemoveMember(group, c.Member().ID), ErrInvalid));
  ASSERT_FALSE(a.engine->RemoveMember(group, others[0].Member().ID));
  auto last = a.engine->latest(group);
  // A removal is a new epoch too: 8 becomes 9 while the members go from 8 to 7.
  EXPECT_EQ(last->Epoch, 9);
  EXPECT_EQ(last->Find(others[0].Member().ID), nullptr);
  EXPECT_EQ(last->Members->size(), 7u);

  // Not the owner: nothing changes.
  const std::string foreign = Stored(a, b, {&b, &a.identity}, 3);
  EXPECT_TRUE(Is(a.engine->addMember(foreign, c.Member()).error(), ErrDenied));
  EXPECT_TRUE(Is(a.engine->RemoveMember(foreign, b.Member().ID), ErrDenied));
}

TEST_F(EngineTest, SendRules) {
  Side a = Make(1);
  Identity b = TestIdentity(2);
  const std::string alone = Stored(a, a.identity, {&a.identity}, 1);
  // With no other member there is nobody to send to.
  EXPECT_TRUE(Is(a.engine->Send(alone, "hi").error(), ErrInvalid));
  const std::string pair = Stored(a, a.identity, {&a.identity, &b}, 2, "private");
  auto sent = a.engine->Send(pair, "hello");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent->Body, "hello");

  // Escaping makes 4000 '<' three times larger than a packet may be.
  EXPECT_TRUE(Is(a.engine->Send(pair, std::string(4000, '<')).error(), ErrInvalid));
  auto fits = a.engine->Send(pair, std::string(2000, '<'));
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  // The limit applies to the encoded packet and not to the body, so the accepted message is
  // wrapped in one before it is measured.
  Packet p = Typed("message");
  p.Message = *fits;
  EXPECT_LE(PacketSize(p), kMaxPacketBytes);
  // The letter 'a' needs no escaping, so here the length of the body itself is what is refused.
  EXPECT_TRUE(Is(a.engine->Send(pair, std::string(4001, 'a')).error(), ErrInvalid));
  auto page = a.engine->Messages(pair, 0);
  ASSERT_TRUE(page.ok());
  // Only "hello" and the 2000 '<' are there: a refused send stores nothing.
  EXPECT_EQ(page->views.size(), 2u);

  // Paused does not stop a send; left and an expired policy do.
  ASSERT_FALSE(a.store->SetFlag(pair, true, false));
  EXPECT_TRUE(a.engine->Send(pair, "paused").ok());
  ASSERT_FALSE(a.store->SetFlag(pair, false, true));
  EXPECT_TRUE(Is(a.engine->Send(pair, "left").error(), ErrDenied));
  // SetFlag writes both flags at once. Clearing them here matters, as the "late" send below would
  // otherwise be denied for having left and prove nothing about expiry.
  ASSERT_FALSE(a.store->SetFlag(pair, false, false));
  ASSERT_FALSE(a.store->SetConnectionExpiry(pair, "1m", Now()));
  EXPECT_TRUE(a.engine->Send(pair, "in time").ok());
  // One second past the one-minute policy.
  Advance(std::chrono::seconds(61));
  EXPECT_TRUE(Is(a.engine->Send(pair, "late").error(), ErrDenied));
  EXPECT_TRUE(Is(a.engine->Send(ConvID(9), "x").error(), ErrInvalid));

  a.engine->Close();
  // The policy has run out by now as well, so getting a context error and not ErrDenied shows that
  // closing is judged first. Reading a snapshot still works afterwards.
  EXPECT_TRUE(base::IsContextError(a.engine->Send(pair, "closed").error()));
  EXPECT_TRUE(a.engine->Snapshot().ok());
}

TEST_F(EngineTest, SnapshotViewsAndOrder) {
  Side a = Make(1);
  Identity b = TestIdentity(2);
  // Conversations 1 and 2 have no messages; 3 has one; 4 dropped the identity.
  const std::string quiet2 = Stored(a, a.identity, {&a.identity, &b}, 2);
  // Stored after conversation 2 at the same clock time, so a list in order of creation would fail
  // the check below.
  const std::string quiet1 = Stored(a, a.identity, {&a.identity, &b}, 1);
  const std::string busy = Stored(a, a.identity, {&a.identity, &b}, 3);
  Manifest removed = MakeManifest(b, {&b, &a.identity}, ConvID(4));
  ASSERT_FALSE(a.store->CreateConversation(removed, "permanent", Now()));
  // b, the owner, signs a second epoch without this identity, which is how a member learns of
  // being removed.
  ASSERT_FALSE(a.store->PutManifest(NextEpoch(removed, b, {&b})));
  // The name in an accepted profile is the one the views show for b.
  ASSERT_FALSE(a.store->AcceptProfile(b.Member(), MakeProfile(b, "Bee", 1)));
  ASSERT_TRUE(a.engine->Send(busy, "x").ok());
  ASSERT_FALSE(a.store->SetConnectionExpiry(quiet2, "1m", Now()));
  // Two minutes take quiet2 past its one-minute policy.
  Advance(std::chrono::seconds(120));

  auto snap = a.engine->Snapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  ASSERT_EQ(snap->Conversations.size(), 4u);
  std::vector<std::string> order;
  for (const auto& v : snap->Conversations) order.push_back(v.ID);
  // The conversation with a message comes first; those without follow by ID.
  EXPECT_EQ(order, (std::vector<std::string>{busy, quiet1, quiet2, ConvID(4)}));
  const ConversationView& gone = snap->Conversations[3];
  EXPECT_TRUE(gone.Left);
  EXPECT_TRUE(gone.Archived);
  EXPECT_EQ(gone.Members->at(0).Name, "Bee");
  EXPECT_TRUE(snap->Conversations[2].ConnectionExpired);
  // The time stays in the view after it has passed, next to the flag.
  EXPECT_NE(snap->Conversations[2].ConnectionExpiresAt, 0);
  EXPECT_FALSE(snap->Conversations[1].ConnectionExpired);
  // Without any session, self is still listed as online.
  EXPECT_EQ(snap->Conversations[0].Online, std::vector<std::string>{a.identity.Member().ID});
  EXPECT_TRUE(Is(a.engine->Send(ConvID(4), "x").error(), ErrDenied));

  a.engine->fail(ErrDenied);
  EXPECT_EQ(a.engine->Snapshot()->Error, "CHAT_CONNECTION_FAILED");
  // The storage error is recognised even when it wraps another, and its code replaces the earlier
  // one. ErrDenied above fell under the connection code.
  a.engine->fail(base::Wrap(ErrStorage, Error::New("disk")));
  EXPECT_EQ(a.engine->Snapshot()->Error, "CHAT_STORAGE_FAILED");
}

TEST_F(EngineTest, AllowedJudgesFlagsMembersAndPolicy) {
  Side a = Make(1);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  const std::string conv = Stored(a, a.identity, {&a.identity, &b}, 1);
  Manifest man;
  // On success the manifest that was judged is handed back through the last argument, which
  // callers may leave out.
  EXPECT_FALSE(a.engine->allowed(conv, b.Member().ID, &man));
  EXPECT_EQ(man.ID, conv);
  EXPECT_TRUE(Is(a.engine->allowed(conv, c.Member().ID), ErrDenied));
  // Pausing blocks an exchange with a peer here, although SendRules shows that a local send is
  // still accepted.
  ASSERT_FALSE(a.store->SetFlag(conv, true, false));
  EXPECT_TRUE(Is(a.engine->allowed(conv, b.Member().ID), ErrDenied));
  EXPECT_TRUE(Is(a.engine->allowed(ConvID(7), b.Member().ID), ErrInvalid));
}

// Starts from valid values and breaks one field at a time, so each refusal can be traced to that
// field.
TEST_F(EngineTest, PeerTextRefusesBrokenUTF8) {
  Identity a = TestIdentity(1), b = TestIdentity(2);
  Manifest man = MakeManifest(a, {&a, &b}, ConvID(1));
  Message m = MakeMessage(a, man, "fine", 1);
  EXPECT_TRUE(peerText(man));
  EXPECT_TRUE(peerText(m));
  // The byte 0xFF occurs nowhere in valid UTF-8.
  m.Body = "bad \xff byte";
  EXPECT_FALSE(peerText(m));
  // A lead byte with its continuation byte cut off.
  man.Name = "\xc3";
  EXPECT_FALSE(peerText(man));
  // A fresh manifest, as the name of the first is already broken and would hide the result for the
  // member.
  Manifest member_bad = MakeManifest(a, {&a, &b}, ConvID(1));
  (*member_bad.Members)[1].Name = "\xed\xa0\x80";  // a surrogate
  EXPECT_FALSE(peerText(member_bad));
  Profile p = MakeProfile(b, "ok", 1);
  EXPECT_TRUE(peerText(p));
  // A continuation byte with no lead byte before it.
  p.Name = "\x80";
  EXPECT_FALSE(peerText(p));
  Receipt r{"id", "h\xfe", "m", std::nullopt};
  EXPECT_FALSE(peerText(r));
}

TEST_F(EngineTest, AcceptRefusesHostilePackets) {
  Side a = Make(1);
  Identity b = TestIdentity(2), c = TestIdentity(3);
  Manifest man = MakeManifest(a.identity, {&a.identity, &b}, ConvID(1));
  ASSERT_FALSE(a.store->CreateConversation(man, "permanent", Now()));
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Wire w(pair->first);
  // accept puts its answers on this queue, and the test pops them itself.
  w.MakeQueue();
  auto packet = [](std::string type, std::string conv = "") {
    Packet p = Typed(type);
    p.Conversation = std::move(conv);
    return p;
  };
  // One ID over the limit; the copy below drops one to sit exactly on it.
  Packet offer33 = packet("offer", man.ID);
  for (int i = 0; i < 33; ++i) offer33.IDs.push_back(randomID());
  Packet offer32 = offer33;
  offer32.IDs.pop_back();
  // Made but never stored, so the receipt for it below is properly signed by b and still finds no
  // row.
  Message stranger = MakeMessage(b, man, "x", 1);
  Packet stray = packet("receipt");
  stray.Receipt = Receipt{stranger.ID, stranger.Hash(), b.Member().ID, std::nullopt};
  Sign(*stray.Receipt, b);
  Packet broken = packet("message");
  broken.Message = MakeMessage(b, man, "fine", 1);
  broken.Message->Body = "bad \xff";
  // b is a member of the conversation named in the packet but asks for a message from one it does
  // not belong to. Checking only the packet's conversation would hand c's message to b.
  Packet foreign_want = packet("want", man.ID);
  Manifest other = MakeManifest(a.identity, {&a.identity, &c}, ConvID(2));
  ASSERT_FALSE(a.store->CreateConversation(other, "permanent", Now()));
  auto for_c = a.engine->Send(other.ID, "for c only");
  ASSERT_TRUE(for_c.ok());
  foreign_want.IDs = {for_c->ID};
  Packet zero_epoch = packet("message");
  zero_epoch.Message = MakeMessage(b, man, "x", 1);
  zero_epoch.Message->Epoch = 0;
  // An empty `want` means the packet is dropped without an error, as for a leave from someone who
  // is not a member.
  struct Case {
    const char* name;
    Packet p;
    Error want;
  } cases[] = {
      {"33 ids", offer33, ErrInvalid},
      {"stray receipt", stray, ErrNoRow},
      {"broken utf-8", broken, ErrInvalid},
      {"foreign want", foreign_want, ErrDenied},
      {"epoch 0", zero_epoch, ErrInvalid},
      {"hello", packet("hello"), ErrInvalid},
      {"ready", packet("ready", man.ID), ErrInvalid},
      {"leave from a non-member", packet("leave", other.ID), Error()},
      {"manifest from a stranger", packet("manifest"), ErrInvalid},
  };
  for (const Case& c : cases) {
    Error err = a.engine->accept(w, b.Member(), c.p);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.text();
    }
  }
  // The broken message was refused before it reached the store.
  EXPECT_FALSE(a.store->Message(broken.Message->ID).ok());
  // 32 unknown IDs are answered with a "want" of the same 32.
  ASSERT_FALSE(a.engine->accept(w, b.Member(), offer32));
  // The first entry on the queue, so it also shows that none of the refused packets was answered.
  auto answer = w.out()->TryPop();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Type, "want");
  EXPECT_EQ(answer->IDs, offer32.IDs);
  // A good message is stored and answered with self's receipt.
  Packet good = packet("message");
  good.Message = MakeMessage(b, man, "hello", 1);
  ASSERT_FALSE(a.engine->accept(w, b.Member(), good));
  auto receipt = w.out()->TryPop();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Type, "receipt");
  EXPECT_EQ(receipt->Receipt->Member, a.identity.Member().ID);
}

}  // namespace
}  // namespace kestry::chat::testing
