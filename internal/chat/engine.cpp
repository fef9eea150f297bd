/*
 * Runs one chat engine over a store: membership changes, sending, invitations and the snapshot. A
 * membership change reads the newest signed manifest of a conversation, derives a signed successor
 * linked to it by hash, and stores that, all under `ops_`. An invitation is built, registered as
 * the one current entry, and only then handed to a background task, which reports back by changing
 * the phase in the shared view under `mu_`. Callers get copies of that view and ask again to
 * follow it. Closing cancels the shared context first, so waiting tasks end and can be joined.
 */
#include "internal/chat/engine.h"

#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/chat/record_json.h"
#include "internal/chat/wire.h"
#include "internal/pairingcode/pairingcode.h"
#include "internal/rendezvous/url.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::chat {

using base::Error;
using base::Result;

namespace {

bool IsMember(const Manifest& m, std::string_view id) { return m.Find(id) != nullptr; }

// Counts an absent member list as empty, so callers can compare sizes without testing for it.
size_t MemberCount(const Manifest& m) { return m.Members ? m.Members->size() : 0; }

// Trims white space (as BlankText knows it) at both ends.
std::string TrimBlank(std::string_view s) {
  // Works on whole characters from both ends, so a multi-byte space is removed entirely or not at
  // all. Text made only of blanks leaves start == end and gives an empty string.
  size_t start = 0;
  while (start < s.size()) {
    int32_t cp;
    size_t n = DecodeRune(s, start, &cp);
    if (!BlankText(s.substr(start, n))) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    int32_t cp;
    size_t n = DecodeRune(s, begin, &cp);
    // If the character found at begin does not reach exactly to end, the tail is not one whole
    // character; trimming stops there and keeps the bytes.
    if (begin + n != end || !BlankText(s.substr(begin, n))) break;
    end = begin;
  }
  return std::string(s.substr(start, end - start));
}

// A scheme ("https:", "mailto:") in front of the text.
bool HasScheme(std::string_view s) {
  size_t colon = s.find(':');
  // A colon in first place has no scheme name before it. A leading digit fails too, so "10:30" is
  // not a scheme, while "note: hi" is one and goes on to ParsesAsURL.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Gives nullopt for a cut-off or non-hex escape instead of passing it through. A '+' stays a '+'.
// For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0 because 0 + 2 >= 2,
    // while "%41" has size 3 and passes.
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// Whether text that begins with a scheme reads as a URL at all; text that
// does not is taken for words. With an authority ("https://...") the service
// address parser decides, and the path and fragment must unescape; any other
// form ("mailto:someone") is a URL unless it holds a control character or
// its fragment a broken percent escape. The query is never examined.
bool ParsesAsURL(std::string_view s) {
  // Relies on HasScheme having found a colon; without one, npos + 1 would wrap to 0 and the whole
  // text would be examined.
  const size_t colon = s.find(':');
  if (s.substr(colon + 1).starts_with("//")) {
    Result<rendezvous::URL> url = rendezvous::ParseURL(s);
    return url.ok() && PercentDecode(url->Path) && PercentDecode(url->Fragment);
  }
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  const size_t hash = s.find('#');
  return hash == std::string_view::npos || PercentDecode(s.substr(hash + 1)).has_value();
}

}  // namespace

// ---- lifetime ----

std::unique_ptr<Engine> Engine::NewWithLANStatus(const base::ContextPtr& ctx, Store* store,
                                                 Dial dial, std::shared_ptr<LANSide> lan,
                                                 Error lan_error, EngineOptions options) {
  std::unique_ptr<Engine> e(new Engine());
  e->store_ = store;
  e->dial_ = std::move(dial);
  e->lan_ = std::move(lan);
  // Only a fixed code is kept, not the error's own text; lanStatus shows it when there is no LAN
  // side.
  if (lan_error) e->lan_error_ = std::string(CodeLANUnavailable);
  // Must read options.clock before the next line moves the options away.
  e->clock_ = options.clock ? options.clock : base::WallNow();
  e->options_ = std::move(options);
  // A child context lets Close end this engine's tasks without ending the caller's context, while
  // the end of the caller's context still reaches every task.
  auto [child, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  e->ctx_ = child;
  e->cancel_ = cancel;
  Engine* raw = e.get();
  // Started last, because the new thread uses the fields set above as soon as it runs.
  raw->spawn("chat-reconcile", [raw] { raw->schedule(); });
  return e;
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  // A second caller, even one on another thread, returns only after the first has finished
  // closing.
  std::call_once(closed_, [this] {
    // Cancel before the group refuses new threads: a task spawned inline
    // from then on finds its context ended and only records its end.
    cancel_();
    if (lan_) lan_->Close();
    tasks_.Close();
    base::MutexLock lock(mu_);
    // Comes after the tasks are joined, so none of them can still be dialling with a secret while
    // it is wiped.
    for (auto& [id, in] : invites_) in->secret.Wipe();
  });
}

void Engine::reap() { tasks_.Reap(); }

void Engine::spawn(const char* name, std::function<void()> fn) {
  // After Close the engine's context has ended: the task only records its
  // end, and no thread may outlive the engine.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  // The function sits behind a shared pointer so that it survives a refused Spawn: the lambda
  // given away holds one reference, and this one can still run it inline.
  if (!tasks_.Spawn(name, [task] { (*task)(); })) (*task)();
}

// ---- errors and status ----

void Engine::fail(const Error& err) {
  // Success is ignored rather than recorded, so it does not clear an earlier error code that
  // Snapshot still shows.
  if (!err) return;
  base::MutexLock lock(mu_);
  last_error_ = std::string(Is(err, ErrStorage) ? CodeStorageFailed : CodeConnectionFailed);
}

LANStatus Engine::lanStatus() {
  // Without a LAN side there are two cases: opening it failed, which carries an error code, or it
  // was not asked for, which is "disabled" and carries none.
  if (lan_) return lan_->status();
  LANStatus s;
  if (!lan_error_.empty()) {
    s.Listener = "unavailable";
    s.ListenerError = lan_error_;
  } else {
    s.Listener = "disabled";
  }
  return s;
}

// ---- membership ----

Result<Manifest> Engine::latest(std::string_view conv) {
  // The map is shared and read-only, so just the last manifest of the chain is copied out. A
  // failed read is ErrStorage; an unknown conversation or an empty chain is ErrInvalid.
  Result<std::shared_ptr<const Chains>> chains = store_->SharedManifests();
  if (!chains.ok()) return ErrStorage;
  auto it = (*chains)->find(std::string(conv));
  if (it == (*chains)->end() || it->second.empty()) return ErrInvalid;
  return it->second.back();
}

Error Engine::allowed(std::string_view conv, std::string_view peer, Manifest* latest_out) {
  KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(conv));
  const chat::Flags flags = store_->Flags(conv);
  const std::string& self = store_->Self().ID;
  // Both ends must be in the newest manifest, so removing a member denies that peer from the next
  // call on, whatever older epochs say.
  const bool ok = !flags.paused && !flags.left && IsMember(man, self) && IsMember(man, peer) &&
                  store_->ConnectionAllowed(conv, now());
  // Filled on ErrDenied as well, so a caller can still use the manifest of a refused peer. It
  // stays untouched when latest itself fails. The move must follow the membership tests above,
  // which read man.
  if (latest_out) *latest_out = std::move(man);
  return ok ? Error() : ErrDenied;
}

Result<Manifest> Engine::nextEpoch(const Manifest& last, std::vector<Member> members) {
  // Starts from a copy so that ID, kind, name and owner carry over. Epoch 4 becomes epoch 5 with
  // Previous set to the hash of epoch 4. The result is neither checked nor stored here; that is up
  // to the caller.
  Manifest next = last;
  next.Epoch = last.Epoch + 1;
  next.Previous = last.Hash();
  next.Members = std::move(members);
  // The copied signature covers the old epoch, so it is dropped before the new content is signed.
  next.Signature.reset();
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sig,
                          sign(next.Unsigned(), store_->Identity().Private.view()));
  next.Signature = std::move(sig);
  return next;
}

Error Engine::RemoveMember(std::string_view conv, std::string_view member) {
  // Held from reading the manifest to storing its successor; otherwise two changes could both
  // build on the same epoch and one would not follow the other.
  base::MutexLock ops(ops_);
  KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(conv));
  const std::string& self = store_->Self().ID;
  // Members can be removed only from a group, only by its owner, and the owner cannot be removed.
  if (man.Kind != KindGroup || man.Owner != self || member == man.Owner) return ErrDenied;
  std::vector<Member> kept;
  for (const Member& m : man.Members.value_or(std::vector<Member>{})) {
    if (m.ID != member) kept.push_back(m);
  }
  // An unchanged count means nobody had that ID. Stopping here avoids signing a new epoch that
  // changes nothing.
  if (kept.size() == MemberCount(man)) return ErrInvalid;
  KESTRY_ASSIGN_OR_RETURN(Manifest next, nextEpoch(man, std::move(kept)));
  return store_->PutManifest(next);
}

Result<std::vector<Manifest>> Engine::addMember(std::string_view conv, const Member& member) {
  base::MutexLock ops(ops_);
  KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(conv));
  if (man.Owner != store_->Self().ID) return ErrDenied;
  if (const Member* have = man.Find(member.ID)) {
    // Adding the same member again is harmless and makes no new epoch, so a repeated handshake
    // gets the same chain. The same ID with a different Exchange is refused, so an existing member
    // cannot be replaced this way.
    if (have->Exchange != member.Exchange) return ErrDenied;
  } else {
    std::vector<Member> members = man.Members.value_or(std::vector<Member>{});
    members.push_back(member);
    KESTRY_ASSIGN_OR_RETURN(Manifest next, nextEpoch(man, std::move(members)));
    KESTRY_RETURN_IF_ERROR(store_->PutManifest(next));
  }
  // Read again after the store call, so the returned chain ends with the epoch just added.
  Result<Chains> chains = store_->Manifests();
  if (!chains.ok()) return ErrStorage;
  return (*chains)[std::string(conv)];
}

Result<std::vector<Manifest>> Engine::pendingMember(std::string_view conv, const Member& member) {
  // Builds the chain that adding the member would give, but stores nothing; addMember is the call
  // that makes the change last.
  base::MutexLock ops(ops_);
  Result<Chains> chains = store_->Manifests();
  if (!chains.ok()) return ErrStorage;
  auto it = chains->find(std::string(conv));
  if (it == chains->end() || it->second.empty()) return ErrInvalid;
  std::vector<Manifest> chain = it->second;
  // Refers into chain, so it must not be used after the push_back at the end, which may move the
  // elements.
  const Manifest& man = chain.back();
  if (man.Owner != store_->Self().ID || !validMember(member)) return ErrDenied;
  if (const Member* have = man.Find(member.ID)) {
    if (have->Exchange != member.Exchange) return ErrDenied;
    // Already a member under the same Exchange: the stored chain is the answer, with no epoch
    // added.
    return chain;
  }
  const size_t limit = man.Kind == KindPrivate ? kMaxPrivateMembers : kMaxMembers;
  // Reaching the limit already means there is no room for one more.
  if (MemberCount(man) >= limit) return ErrInvalid;
  std::vector<Member> members = man.Members.value_or(std::vector<Member>{});
  members.push_back(member);
  KESTRY_ASSIGN_OR_RETURN(Manifest next, nextEpoch(man, std::move(members)));
  // This manifest does not pass through the store here, so its validity is tested before it is
  // handed out.
  if (!next.valid()) return ErrInvalid;
  chain.push_back(std::move(next));
  return chain;
}

// ---- messages ----

size_t Engine::messagePacketBound(const Manifest& man, std::string_view body) const {
  // The message is not made yet; a stand-in of the same shape, with every
  // field that varies at its longest, is at least as long as the real one.
  Message m;
  m.ID = std::string(kIDLength, '0');
  m.Conversation = man.ID;
  m.Author = store_->Self().ID;
  // Nineteen digits, the longest a positive 64-bit number can be.
  m.Sequence = INT64_MAX;
  m.Epoch = man.Epoch;
  m.Created = "9999-12-31T23:59:59.999999999Z";
  m.Body = std::string(body);
  std::vector<std::string> targets;
  for (const Member& member : man.Members.value_or(std::vector<Member>{})) {
    // The author is not a target of its own message, so a group of five yields four target IDs.
    if (member.ID != m.Author) targets.push_back(member.ID);
  }
  std::sort(targets.begin(), targets.end());
  m.Targets = std::move(targets);
  m.Signature = base::Bytes(64, 0);
  Packet p = Typed("message");
  p.Message = std::move(m);
  return PacketSize(p);
}

Result<Message> Engine::Send(std::string_view conv, std::string_view body) {
  if (ctx_->IsDone()) return ctx_->Err();
  base::MutexLock ops(ops_);
  KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(conv));
  // A pause does not stop sending here, unlike in allowed: the message is still signed and stored.
  if (store_->Flags(conv).left || !IsMember(man, store_->Self().ID) ||
      !store_->ConnectionAllowed(conv, now())) {
    return ErrDenied;
  }
  // HTML-safe escaping may grow a valid body past what a packet holds; such
  // a message could never reach anyone and would stall every "want" for it.
  if (body.size() <= kMaxBodyBytes && messagePacketBound(man, body) > kMaxPacketBytes) {
    return ErrInvalid;
  }
  return store_->Send(man, body);
}

Result<MessagesPage> Engine::Messages(std::string_view conv, int64_t before) {
  return store_->Messages(conv, before);
}

// ---- snapshot ----

Result<chat::Snapshot> Engine::Snapshot() {
  Result<Chains> chains = store_->Manifests();
  if (!chains.ok()) return ErrStorage;
  Result<std::map<std::string, Profile>> profiles = store_->Profiles();
  if (!profiles.ok()) return ErrStorage;
  // Takes the member by value, so the nickname changes only the copy. A member without a stored
  // profile keeps the name from the manifest.
  auto named = [&](Member m) {
    auto it = profiles->find(m.ID);
    if (it != profiles->end()) m.Name = it->second.Name;
    return m;
  };
  chat::Snapshot snap;
  snap.Self = named(store_->Self());
  snap.LAN = lanStatus();
  const std::string& self = store_->Self().ID;
  for (const auto& [id, chain] : *chains) {
    if (chain.empty()) continue;
    ConversationView v;
    // Assigns only the manifest part of the view; the local fields are filled in one by one below.
    static_cast<Manifest&>(v) = chain.back();
    if (v.Members) {
      for (Member& m : *v.Members) m = named(std::move(m));
    }
    Result<int64_t> activity = store_->Activity(id);
    if (!activity.ok()) return ErrStorage;
    v.activity = *activity;
    const chat::Flags flags = store_->Flags(id);
    v.Paused = flags.paused;
    // Left covers both ways out: self left, or the newest manifest no longer lists self. Either
    // one also forces Archived below.
    v.Left = flags.left || !IsMember(v, self);
    Result<bool> archived = store_->Archived(id);
    if (!archived.ok()) return ErrStorage;
    v.Archived = v.Left || *archived;
    v.Online.push_back(self);
    {
      // Locked only around the lookup in the runs, so no store call happens under `mu_`. A run
      // alone is not enough: a peer still dialling has one but is not online.
      base::MutexLock lock(mu_);
      for (const Member& m : v.Members.value_or(std::vector<Member>{})) {
        auto run = runs_.find(m.ID);
        if (m.ID != self && run != runs_.end() && run->second.online) v.Online.push_back(m.ID);
      }
    }
    KESTRY_ASSIGN_OR_RETURN(chat::ConnectionPolicy policy, store_->ConnectionPolicy(id));
    v.ConnectionExpiresAt = policy.ExpiresAt;
    v.Unread = store_->Unread(id);
    v.ConnectionExpired = !store_->ConnectionAllowed(id, now());
    snap.Conversations.push_back(std::move(v));
  }
  std::sort(snap.Conversations.begin(), snap.Conversations.end(),
            [](const ConversationView& a, const ConversationView& b) {
              // Conversations that were left go last, then the most recent activity comes first.
              // The ID breaks ties, so equal activity gives the same order in every snapshot.
              if (a.Left != b.Left) return !a.Left;
              if (a.activity != b.activity) return a.activity > b.activity;
              return a.ID < b.ID;
            });
  base::MutexLock lock(mu_);
  snap.Error = last_error_;
  return snap;
}

std::string Encode(const LANStatus& status) {
  std::string out = "{";
  record_json::AppendString(out, "listener", status.Listener, /*first=*/true);
  if (status.ListenerFallback) out.append(",\"listenerFallback\":true");
  if (!status.ListenerError.empty()) {
    record_json::AppendString(out, "listenerError", status.ListenerError);
  }
  if (!status.DiscoveryError.empty()) {
    record_json::AppendString(out, "discoveryError", status.DiscoveryError);
  }
  out.push_back('}');
  return out;
}

std::string Encode(const chat::Snapshot& snapshot) {
  auto flag = [](std::string& out, std::string_view key, bool v) {
    record_json::AppendKey(out, key);
    out.append(v ? "true" : "false");
  };
  std::string out = "{";
  record_json::AppendKey(out, "self", /*first=*/true);
  AppendJSON(out, snapshot.Self);
  record_json::AppendKey(out, "conversations");
  out.push_back('[');
  for (size_t i = 0; i < snapshot.Conversations.size(); ++i) {
    const ConversationView& v = snapshot.Conversations[i];
    if (i) out.push_back(',');
    AppendJSON(out, static_cast<const Manifest&>(v));
    // AppendJSON has closed the object; dropping its brace lets the view's fields follow in the
    // same object, and the brace pushed after "unread" closes it again.
    out.pop_back();  // the manifest's members go on
    record_json::AppendInt(out, "connectionExpiresAt", v.ConnectionExpiresAt);
    flag(out, "connectionExpired", v.ConnectionExpired);
    record_json::AppendKey(out, "online");
    out.push_back('[');
    for (size_t j = 0; j < v.Online.size(); ++j) {
      if (j) out.push_back(',');
      base::json::AppendQuoted(out, v.Online[j], /*escape_html=*/true);
    }
    out.push_back(']');
    flag(out, "paused", v.Paused);
    flag(out, "archived", v.Archived);
    flag(out, "left", v.Left);
    record_json::AppendInt(out, "unread", v.Unread);
    out.push_back('}');
  }
  out.push_back(']');
  record_json::AppendString(out, "error", snapshot.Error);
  record_json::AppendKey(out, "lan");
  out.append(Encode(snapshot.LAN));
  out.push_back('}');
  return out;
}

// ---- invitations ----

void Engine::invitePhase(invitation* in, std::string_view phase, std::string_view code) {
  // The view is written by task threads and copied by Invitation, so every phase change goes
  // through this lock.
  base::MutexLock lock(mu_);
  applyPhase(in->view, phase, code);
}

Result<InviteView> Engine::Invite(std::string_view conv, std::string_view kind,
                                  std::string_view name) {
  return InviteWithExpiry(conv, kind, name, kPermanent);
}

Result<InviteView> Engine::InviteWithExpiry(std::string_view conv_in, std::string_view kind,
                                            std::string_view name, std::string_view expiry) {
  // Checked before anything is created, so a bad expiry leaves no new conversation behind.
  if (!connectionExpiry(expiry, now()).ok()) return ErrInvalid;
  if (ctx_->IsDone()) return ctx_->Err();
  std::string conv(conv_in);
  // An empty ID means a new conversation, made here with self as owner and sole member at epoch 1.
  // Only then is the expiry applied; for an existing conversation it is merely checked.
  if (conv.empty()) {
    const Identity& identity = store_->Identity();
    Manifest first;
    first.ID = randomID();
    first.Kind = std::string(kind);
    first.Name = TrimBlank(name);
    if (first.Name.empty()) first.Name = std::string(kDefaultConversationName);
    first.Owner = store_->Self().ID;
    first.Epoch = 1;
    first.Members = std::vector<Member>{store_->Self()};
    KESTRY_ASSIGN_OR_RETURN(base::Bytes sig, sign(first.Unsigned(), identity.Private.view()));
    first.Signature = std::move(sig);
    KESTRY_RETURN_IF_ERROR(store_->CreateConversation(first, expiry, now()));
    conv = first.ID;
  }
  KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(conv));
  const chat::Flags flags = store_->Flags(conv);
  const size_t limit = man.Kind == KindPrivate ? kMaxPrivateMembers : kMaxMembers;
  // These tests also run for a conversation just created, so inviting follows the same rules
  // either way. A full conversation is refused now rather than when somebody joins.
  if (flags.paused || flags.left || man.Owner != store_->Self().ID || MemberCount(man) >= limit) {
    return ErrDenied;
  }
  KESTRY_ASSIGN_OR_RETURN(base::Bytes raw, base::crypto::RandomBytes(kInvitationSecretBytes));
  auto in = std::make_shared<invitation>();
  in->secret = base::SecretBytes(std::move(raw));
  KESTRY_ASSIGN_OR_RETURN(std::string words, shortpairing::GenerateWords());
  in->view.ID = randomID();
  in->view.Conversation = conv;
  // The secret travels in the fragment, which browsers do not send to the server with a request.
  // JoinWithExpiry takes this same shape apart, so the two must change together.
  in->view.Link = options_.invitation_origin + std::string(kInvitationLinkPath) + "#" +
                  std::string(kInvitationFragmentPrefix) + base::Base64UrlEncode(in->secret.view());
  in->view.Words = std::move(words);
  in->view.ExpiresAt = now() + options_.invitation_lifetime;
  // Encodes the link, so it has to follow the assignment above.
  KESTRY_ASSIGN_OR_RETURN(in->view.QR, pairingcode::EncodeFrames(in->view.Link));
  in->view.Phase = std::string(PhaseWaiting);
  KESTRY_ASSIGN_OR_RETURN(InviteView view, registerInvitation(in));
  // Started after registration, because the task reads the context that registerInvitation sets.
  // The view returned is the copy made before the task could change it.
  spawn("chat-offer", [this, in] { offerTask(in); });
  return view;
}

Result<InviteView> Engine::registerInvitation(std::shared_ptr<invitation> in) {
  // Derived from the engine's context, so the invitation ends at its lifetime or at Close,
  // whichever comes first.
  auto [ctx, cancel] = base::WithTimeout(ctx_, options_.invitation_lifetime);
  in->ctx = ctx;
  in->cancel = cancel;
  base::MutexLock lock(mu_);
  // One invitation is held at a time: a new one, made or joined, ends the one before. The old
  // object lives on while its tasks hold a pointer to it.
  for (auto& [id, old] : invites_) {
    old->cancel();
    // A replaced invitation can no longer be redeemed through this engine.
    old->secret.Wipe();
  }
  invites_.clear();
  invites_[in->view.ID] = in;
  return in->view;
}

void Engine::offerTask(std::shared_ptr<invitation> in) {
  const base::ContextPtr ctx = in->ctx;
  // The words exchange runs beside the link, so the other side may use either. It shares the
  // invitation's context, so success over the link ends it too.
  if (ShortDial) {
    spawn("chat-words", [this, in] { (void)words(in->ctx, in.get(), /*creator=*/true); });
  }
  while (!ctx->IsDone()) {
    if (!inviteConnect(ctx, in.get(), /*creator=*/true)) {
      invitePhase(in.get(), PhaseConnected, "");
      in->cancel();
      return;
    }
    // A failure caused by the context ending is not shown as a retry; it falls through to the
    // expired phase.
    if (ctx->IsDone()) break;
    invitePhase(in.get(), PhaseRetrying, CodeConnectionFailed);
    (void)base::SleepFor(*ctx, options_.offer_retry);
  }
  // Reached whenever the context ends, so replacement and Close end in this phase just as the
  // lifetime does.
  invitePhase(in.get(), PhaseExpired, CodeInvitationExpired);
  in->cancel();
}

void Engine::joinTask(std::shared_ptr<invitation> in) {
  const base::ContextPtr ctx = in->ctx;
  bool need_words;
  {
    base::MutexLock lock(mu_);
    // An empty secret marks an invitation entered as words. It is read under the lock because
    // registering another invitation wipes it there.
    need_words = in->secret.empty();
  }
  Error err;
  if (need_words) err = words(ctx, in.get(), /*creator=*/false);
  // Needs the secret, so for words it runs only once that exchange has succeeded. Unlike the
  // creator, the joiner makes a single attempt.
  if (!err) err = inviteConnect(ctx, in.get(), /*creator=*/false);
  if (!err) {
    // The context is asked as well as the error, since a dial cut off by the deadline may report
    // something else. A cancelled context is not a deadline and counts as a failed join.
    invitePhase(in.get(), PhaseConnected, "");
  } else if (Is(ctx->Err(), base::ErrDeadlineExceeded) ||
             Is(err, shortpairing::ErrInvitationExpired)) {
    invitePhase(in.get(), PhaseExpired, CodeInvitationExpired);
  } else {
    invitePhase(in.get(), PhaseFailed, CodeJoinFailed);
  }
  in->cancel();
}

Result<InviteView> Engine::Join(std::string_view input) {
  return JoinWithExpiry(input, kPermanent);
}

Result<InviteView> Engine::JoinWithExpiry(std::string_view input_in, std::string_view expiry) {
  if (!connectionExpiry(expiry, now()).ok()) return ErrInvalid;
  const std::string input = TrimBlank(input_in);
  auto in = std::make_shared<invitation>();
  in->expiry = std::string(expiry);
  // Text that reads as a URL is never tried as words: "mailto:someone" ends in
  // ErrInvitationVersion. Text with a scheme that does not parse falls through to the words below.
  if (HasScheme(input) && ParsesAsURL(input)) {
    Result<rendezvous::URL> url = rendezvous::ParseURL(input);
    Result<rendezvous::URL> origin = rendezvous::ParseURL(options_.invitation_origin);
    if (!url.ok() || !origin.ok()) return ErrInvitationVersion;
    // The link must have exactly the form this engine makes, on the configured host. Another site
    // or path is ErrInvitationVersion, while a damaged secret behind the right prefix is
    // ErrInvalid.
    if (url->Scheme != "https" || url->Host != origin->Host || url->Path != kInvitationLinkPath ||
        url->HasUser || !url->HasFragment) {
      return ErrInvitationVersion;
    }
    std::optional<std::string> fragment = PercentDecode(url->Fragment);
    if (!fragment) return ErrInvalid;
    if (!fragment->starts_with(kInvitationFragmentPrefix)) return ErrInvitationVersion;
    Result<base::Bytes> secret =
        base::Base64UrlDecode(std::string_view(*fragment).substr(kInvitationFragmentPrefix.size()));
    // The decoded fragment holds the secret as text. It is wiped only after decoding, which reads
    // from it through a view.
    base::Wipe(*fragment);
    if (!secret.ok() || secret->size() != kInvitationSecretBytes) {
      if (secret.ok()) base::Wipe(*secret);
      return ErrInvalid;
    }
    in->secret = base::SecretBytes(std::move(*secret));
  } else {
    Result<std::string> words = shortpairing::NormalizeWords(input);
    if (!words.ok()) return ErrInvalid;
    // The secret stays empty, which is how joinTask knows to run the words exchange first.
    in->view.Words = std::move(*words);
  }
  in->view.ID = randomID();
  in->view.Phase = std::string(PhaseConnecting);
  in->view.ExpiresAt = now() + options_.invitation_lifetime;
  KESTRY_ASSIGN_OR_RETURN(InviteView view, registerInvitation(in));
  spawn("chat-join", [this, in] { joinTask(in); });
  return view;
}

Result<InviteView> Engine::Invitation(std::string_view id) {
  base::MutexLock lock(mu_);
  auto it = invites_.find(std::string(id));
  // A replaced invitation is gone from the map, so its ID is as unknown as one that never existed.
  // The tasks leave their entry in place when they end, so the final phase can still be read.
  if (it == invites_.end()) return ErrInvalid;
  return it->second->view;
}

Error Engine::ConfirmWords(std::string_view id, std::string_view code) {
  std::shared_ptr<shortpairing::Session> session;
  {
    base::MutexLock lock(mu_);
    auto it = invites_.find(std::string(id));
    if (it == invites_.end() || !it->second->short_) return ErrInvalid;
    // The session is copied out and called after the lock is released: `mu_` is for short sections
    // only, and the shared pointer keeps the session alive if the invitation is replaced
    // meanwhile.
    session = it->second->short_;
  }
  return session->Confirm(code);
}

// ---- peer records ----

bool peerText(const Member& m) { return base::ValidUTF8(m.ID) && base::ValidUTF8(m.Name); }

// One bad string anywhere, including in a member, rejects the whole manifest. An absent member
// list passes, since only the text is judged here.
bool peerText(const Manifest& m) {
  for (std::string_view s :
       {std::string_view(m.ID), std::string_view(m.Kind), std::string_view(m.Name),
        std::string_view(m.Owner), std::string_view(m.Previous)}) {
    if (!base::ValidUTF8(s)) return false;
  }
  for (const Member& member : m.Members.value_or(std::vector<Member>{})) {
    if (!peerText(member)) return false;
  }
  return true;
}

// The signature is bytes rather than text and is not tested. Absent targets pass like an empty
// list.
bool peerText(const Message& m) {
  for (std::string_view s :
       {std::string_view(m.ID), std::string_view(m.Conversation), std::string_view(m.Author),
        std::string_view(m.Created), std::string_view(m.Body)}) {
    if (!base::ValidUTF8(s)) return false;
  }
  for (const std::string& t : m.Targets.value_or(std::vector<std::string>{})) {
    if (!base::ValidUTF8(t)) return false;
  }
  return true;
}

bool peerText(const Receipt& r) {
  return base::ValidUTF8(r.Message) && base::ValidUTF8(r.Hash) && base::ValidUTF8(r.Member);
}

bool peerText(const Profile& p) {
  return base::ValidUTF8(p.Kind) && base::ValidUTF8(p.Member) && base::ValidUTF8(p.Name);
}

}  // namespace kestry::chat
