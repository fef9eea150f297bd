// Diagnostic bundles between two sessions over the in-memory pair, and
// against a scripted producer. The initiator plays the consumer: it asks for
// the joiner's diagnostics and approves the joiner's bundle; the joiner
// collects, prepares, requests and sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/diagnosticbundle/diagnosticbundle.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_testing.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;
using testsupport::SteppedClock;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
namespace db = protocol::diagnosticbundle;
namespace ps = protocol::peerstream;
using namespace std::chrono_literals;

// A log file in the temporary directory, removed at the end of the test.
using testing::TempLog;

// Drives diagnostic bundles through whole sessions: two joined over an in-memory pair, or one
// facing a scripted peer that writes its own records and frames. Helpers make diagnostics streams
// live, then carry a bundle through prepare, request, approval, open and chunk sends, and tests
// compare the received document with what was sent or announced. The diagnostics clock is stepped
// by hand, while progress on the other side is awaited with Eventually, Pop or Done, so a helper
// goes on only once the peer has caught up. Tests arm a Watchdog because Pop on the background
// context is given no time limit.
constexpr const char* kSafeLine =
    R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN","component":"SESSION","event":"STARTED"})"
    "\n";

// Puts the session's diagnostics clock under the test's control, so stream idle time passes only
// with Advance. Tests declare the clock before the sessions, which makes it the later one to be
// destroyed.
Options Fast(const SteppedClock& clock) {
  Options o = testing::FastOptions(300ms);
  o.timings.DiagnosticClock = clock.Func();
  return o;
}

using testing::WithLog;
using Pair = testing::ConsumerPair;

Pair OpenPair(Options consumer, Options producer) {
  return testing::OpenConsumerPair(std::move(consumer), std::move(producer));
}

// Looks at the pending list once and does not wait. A request arrives asynchronously, so callers
// poll this through Eventually before they approve.
bool HasRequest(Session& s, const base::Bytes& id) {
  for (const auto& r : s.PendingRequests()) {
    if (r.RequestID == id) return true;
  }
  return false;
}

// Returns a copy, so the result stays valid after the list it was found in is gone.
std::optional<fc::Grant> FindGrant(Session& s, const base::Bytes& id) {
  for (auto& g : s.ReceivedGrants()) {
    if (g.GrantID == id) return g;
  }
  return std::nullopt;
}

bool Contains(const std::vector<base::Bytes>& ids, const base::Bytes& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Writes two lower-case digits per byte, high half first: 0x5a gives d[5] and d[10], "5a".
// Authority() lists streams as text, so a raw id has to pass through here before it can be
// compared.
std::string Hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The text counterpart of Contains, for the stream lists that Authority() returns.
bool Listed(const std::vector<std::string>& ids, const base::Bytes& id) {
  return std::find(ids.begin(), ids.end(), Hex(id)) != ids.end();
}

// Both ids are empty when a step of OpenDiagnostic failed, so a caller can check the stream id
// alone.
struct Diagnostic {
  base::Bytes grant;
  base::Bytes stream;
};

// The consumer asks for one of the producer's diagnostics features, the
// producer approves, the consumer opens the stream.
Diagnostic OpenDiagnostic(Pair& p, fc::Feature feature) {
  base::Result<base::Bytes> req = ErrState;
  switch (feature) {
    case fc::DeviceHealthRead:
      req = p.consumer->RequestHealth();
      break;
    case fc::NetworkDiagnosticsRead:
      req = p.consumer->RequestNetwork();
      break;
    case fc::LogTail:
      req = p.consumer->RequestLog(65536);
      break;
    default:
      req = p.consumer->RequestService();
  }
  // The check is EXPECT plus an early return because gtest's ASSERT macros need a function
  // returning void. The same pattern repeats in the helpers below that return a value.
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  // The request has to be pending on the producer's side before it can be approved by id.
  EXPECT_TRUE(Eventually([&] { return HasRequest(*p.producer, *req); }));
  auto grant = p.producer->ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return FindGrant(*p.consumer, *grant).has_value(); }));
  base::Result<base::Bytes> stream = ErrState;
  // Set in the same switch as the open call, so the final wait polls the list of the very feature
  // that was opened. The lambdas refer to `p` and are used only inside this function.
  std::function<std::vector<base::Bytes>()> collectible;
  switch (feature) {
    case fc::DeviceHealthRead:
      stream = p.consumer->OpenHealthStream(*grant);
      collectible = [&] { return p.producer->CollectibleHealthStreams(); };
      break;
    case fc::NetworkDiagnosticsRead:
      stream = p.consumer->OpenNetworkStream(*grant);
      collectible = [&] { return p.producer->CollectibleNetworkStreams(); };
      break;
    case fc::LogTail:
      stream = p.consumer->OpenLogStream(*grant);
      collectible = [&] { return p.producer->CollectibleLogStreams(); };
      break;
    default:
      stream = p.consumer->OpenServiceStream(*grant);
      collectible = [&] { return p.producer->CollectibleServiceStreams(); };
  }
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  if (!stream.ok()) return {};
  // The consumer's open call returning does not show that the producer lists the stream yet.
  // Waiting here lets the tests call Collect at once with the returned id.
  EXPECT_TRUE(Eventually([&] { return Contains(collectible(), *stream); }));
  return {*grant, *stream};
}

// An empty grant tells Transfer, and the tests that check it, that requesting or approving failed.
struct Granted {
  base::Bytes request;
  base::Bytes grant;
};

// The producer requests its prepared bundle; the consumer approves after
// checking that the request announces exactly `d`.
Granted GrantBundle(Pair& p, const db::ResourceDescriptor& d) {
  auto req = p.producer->RequestBundle();
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  // A second request is refused while the first is outstanding. The first one is approved further
  // down, so this also shows that the refusal leaves it intact.
  EXPECT_TRUE(base::Is(p.producer->RequestBundle().error(), ErrState));
  EXPECT_TRUE(Eventually([&] { return HasRequest(*p.consumer, *req); }));
  for (const auto& r : p.consumer->PendingRequests()) {
    if (r.RequestID != *req) continue;
    EXPECT_EQ(r.Feature, fc::DiagnosticBundle);
    // The byte limit and the duration (300000 ms, five minutes) are the same for any bundle and do
    // not shrink with a small document.
    EXPECT_EQ(r.MaxBytes, 81920u);
    EXPECT_EQ(r.RequestedDurationMS, 300000u);
    // Comparing the encoded forms covers the whole descriptor at once, so a difference in any
    // encoded field fails here.
    EXPECT_EQ(r.ResourceDescriptor, *db::MarshalResourceDescriptor(d));
  }
  auto grant = p.consumer->ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] { return FindGrant(*p.producer, *grant).has_value(); }));
  auto g = FindGrant(*p.producer, *grant);
  // The grant has to bring the requested descriptor back unchanged.
  // GrantWithAnAlteredDescriptorEndsTheSession covers the opposite case.
  if (g) {
    EXPECT_EQ(g->ResourceDescriptor, *db::MarshalResourceDescriptor(d));
  }
  return {*req, *grant};
}

// Sends the open bundle stream's chunks until complete; the number sent.
uint32_t SendAll(Session& producer, const base::Bytes& stream) {
  uint32_t sent = 0;
  for (;;) {
    auto complete = producer.SendBundleChunk(stream);
    EXPECT_TRUE(complete.ok()) << complete.error().text();
    // A failed send stops the loop with the count so far, which then misses the chunk count the
    // caller compares it with.
    if (!complete.ok()) return sent;
    ++sent;
    // The second condition bounds the loop should completion never be reported: it gives up after
    // MaxChunks + 1 sends, a count no valid descriptor can match.
    if (*complete || sent > db::MaxChunks) return sent;
  }
}

// Requests, grants, opens and sends the prepared bundle `d`; the document
// the consumer received, after closing the bundle streams again.
base::Bytes Transfer(Pair& p, const db::ResourceDescriptor& d) {
  Granted g = GrantBundle(p, d);
  if (g.grant.empty()) return {};
  auto stream = p.producer->OpenBundleStream(g.grant);
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  if (!stream.ok()) return {};
  EXPECT_EQ(SendAll(*p.producer, *stream), d.ChunkCount);
  // Taking the document out here also frees the single place in the consumer's queue, so that a
  // test can run several transfers in a row.
  auto event = p.consumer->Bundles().Pop(*base::Background());
  EXPECT_TRUE(event.ok());
  if (!event.ok()) return {};
  EXPECT_EQ(event->StreamID, *stream);
  // A base::Error converts to true when it holds an error, so EXPECT_FALSE means that the call
  // succeeded. Without this cancel the bundle stream would still be open when the next bundle is
  // prepared.
  EXPECT_FALSE(p.producer->CancelBundles());
  return event->Document;
}

// Sections count from 1 and entries from 0, so section 1 is at(0). Section 0 would wrap to a huge
// index, which at() rejects. The reference points into `doc`, which has to outlive it.
const db::Entry& EntryOf(const db::Document& doc, uint32_t section) {
  return doc.Entries.at(section - 1);
}

// ---- Sections and their reasons ----

TEST(BundleSession, SectionsCarryTheLatestSentValuesAndSayWhyOthersAreMissing) {
  Watchdog dog(60s);
  SteppedClock clock;
  TempLog log;
  Pair p = OpenPair(Fast(clock), WithLog(Fast(clock), log));
  ASSERT_TRUE(p.consumer && p.producer);
  Diagnostic health_a = OpenDiagnostic(p, fc::DeviceHealthRead);
  Diagnostic health_b = OpenDiagnostic(p, fc::DeviceHealthRead);
  Diagnostic network = OpenDiagnostic(p, fc::NetworkDiagnosticsRead);
  Diagnostic logs = OpenDiagnostic(p, fc::LogTail);
  ASSERT_FALSE(logs.stream.empty());

  // The four sections take one bit each, so valid masks run from 1 to 15. 0 selects nothing and 16
  // is the first bit beyond them.
  for (uint32_t bad : {0u, 16u}) {
    EXPECT_TRUE(base::Is(p.producer->PrepareBundle(bad).error(), ErrState)) << bad;
  }
  // Approved streams that have sent nothing yet: reason 2; service has no
  // approved stream: reason 3. Nothing to request from an unprepared side.
  EXPECT_TRUE(base::Is(p.producer->RequestBundle().error(), ErrState));
  auto first = p.producer->PrepareBundle(15);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // The joiner is the producer here and sends in direction 2. The scripted initiator further down
  // uses direction 1.
  EXPECT_EQ(first->Direction, 2u);
  EXPECT_EQ(first->SectionMask, 15u);
  EXPECT_EQ(first->ChunkBytes, 4096u);
  EXPECT_EQ(first->MaximumSealedBytes, 81920u);
  // One prepared bundle at a time: a second prepare is refused until the first is used, dropped or
  // expired.
  EXPECT_TRUE(base::Is(p.producer->PrepareBundle(15).error(), ErrState));
  // Opening the stream uses up the prepared bundle, which is what lets the next PrepareBundle in
  // this test succeed.
  base::Bytes doc_bytes = Transfer(p, *first);
  auto doc = db::UnmarshalDocument(doc_bytes);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->BundleID, first->BundleID);
  struct Want {
    uint32_t section, status, reason;
  };
  for (Want w : {Want{db::SectionHealth, db::StatusUnavailable, db::ReasonSourceUnavailable},
                 Want{db::SectionNetwork, db::StatusUnavailable, db::ReasonSourceUnavailable},
                 Want{db::SectionLog, db::StatusUnavailable, db::ReasonSourceUnavailable},
                 Want{db::SectionService, db::StatusUnavailable, db::ReasonConsentNotGranted}}) {
    SCOPED_TRACE(w.section);
    EXPECT_EQ(EntryOf(*doc, w.section).Status, w.status);
    EXPECT_EQ(EntryOf(*doc, w.section).Reason, w.reason);
  }

  // Two health streams: the one that sent last supplies the section.
  ASSERT_FALSE(p.producer->CollectHealth(health_a.stream));
  // The order of these two calls matters: B sends after A, so the second bundle has to carry B's
  // snapshot.
  ASSERT_FALSE(p.producer->CollectHealth(health_b.stream));
  ASSERT_FALSE(p.producer->CollectNetwork(network.stream));
  // The two streams' events may arrive in either order.
  auto got_a = p.consumer->Health().Pop(*base::Background());
  auto got_b = p.consumer->Health().Pop(*base::Background());
  auto got_net = p.consumer->Network().Pop(*base::Background());
  ASSERT_TRUE(got_a.ok() && got_b.ok() && got_net.ok());
  // After the swap got_a belongs to stream A and got_b to stream B, whichever came first. The
  // payload check below would otherwise compare against the wrong snapshot.
  if (got_a->StreamID != health_a.stream) std::swap(got_a, got_b);
  ASSERT_EQ(got_a->StreamID, health_a.stream);
  ASSERT_EQ(got_b->StreamID, health_b.stream);
  auto second = p.producer->PrepareBundle(15);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_NE(second->BundleID, first->BundleID);
  doc = db::UnmarshalDocument(Transfer(p, *second));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(EntryOf(*doc, db::SectionHealth).Status, db::StatusIncluded);
  // Comparing with the snapshot the consumer received shows that the bundle repeats what was sent
  // and does not take a new measurement.
  EXPECT_EQ(EntryOf(*doc, db::SectionHealth).Payload,
            *protocol::devicehealth::MarshalSnapshot(got_b->State));
  EXPECT_EQ(EntryOf(*doc, db::SectionNetwork).Payload,
            *protocol::networkdiagnostics::MarshalSnapshot(got_net->State));
  // The log stream is approved but still has sent no event, so its reason stays that of a missing
  // source, unlike the service section, which has no stream.
  EXPECT_EQ(EntryOf(*doc, db::SectionLog).Reason, db::ReasonSourceUnavailable);
  EXPECT_EQ(EntryOf(*doc, db::SectionService).Reason, db::ReasonConsentNotGranted);

  // Stream A sends again and takes over; the unselected sections are
  // omitted.
  clock.Advance(5001ms);
  ASSERT_FALSE(p.producer->CollectHealth(health_a.stream));
  auto got_a2 = p.consumer->Health().Pop(*base::Background());
  ASSERT_TRUE(got_a2.ok());
  auto third = p.producer->PrepareBundle(db::SectionMaskHealth);
  ASSERT_TRUE(third.ok()) << third.error().text();
  doc = db::UnmarshalDocument(Transfer(p, *third));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(EntryOf(*doc, db::SectionHealth).Payload,
            *protocol::devicehealth::MarshalSnapshot(got_a2->State));
  // The id stays the same across both of A's snapshots, which ties the third bundle's payload to
  // stream A.
  EXPECT_EQ(got_a2->State.HealthID, got_a->State.HealthID);
  for (uint32_t section : {db::SectionNetwork, db::SectionLog, db::SectionService}) {
    EXPECT_EQ(EntryOf(*doc, section).Status, db::StatusOmitted);
    EXPECT_EQ(EntryOf(*doc, section).Reason, db::ReasonNotSelected);
  }
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

// ---- A full transfer of sixteen chunks ----

// The log stream's budget holds about 200 events; with a health snapshot
// they make a document that this chunk size cuts into sixteen chunks.
constexpr int kLogEvents = 200;
// Sixteen chunks need a document of 6286 to 6704 bytes, since 15 × 419 = 6285 and 16 × 419 = 6704.
// A change in the event or snapshot encoding can move the length out of that range, and this value
// then has to follow.
constexpr uint32_t kSixteenChunkBytes = 419;

TEST(BundleSession, SixteenChunksReachTheConsumerExactly) {
  Watchdog dog(60s);
  SteppedClock clock;
  TempLog log;
  Options producer_options = WithLog(Fast(clock), log);
  producer_options.timings.BundleChunkBytes = kSixteenChunkBytes;
  Pair p = OpenPair(Fast(clock), producer_options);
  ASSERT_TRUE(p.consumer && p.producer);
  Diagnostic logs = OpenDiagnostic(p, fc::LogTail);
  Diagnostic health = OpenDiagnostic(p, fc::DeviceHealthRead);
  ASSERT_FALSE(health.stream.empty());
  // Every event the producer sends is also what the consumer reads.
  std::vector<base::Bytes> events;
  for (int i = 0; i < kLogEvents; ++i) {
    // Each round appends one line, sends one event and reads one event, so neither side builds up
    // a backlog.
    log.Append(kSafeLine);
    auto sent = p.producer->CollectLog(logs.stream);
    ASSERT_TRUE(sent.ok()) << i << " " << sent.error().text();
    // Success alone is not enough: the value says whether an event went out. If it were false, the
    // Pop below would wait for an event that is not coming.
    ASSERT_TRUE(*sent) << i;
    auto got = p.consumer->Logs().Pop(*base::Background());
    ASSERT_TRUE(got.ok());
    events.push_back(*protocol::logtail::MarshalEvent(got->Event));
    // Over the 200 rounds this adds up to 12 seconds on the diagnostics clock.
    clock.Advance(60ms);
  }
  ASSERT_FALSE(p.producer->CollectHealth(health.stream));
  auto snap = p.consumer->Health().Pop(*base::Background());
  ASSERT_TRUE(snap.ok());

  auto d = p.producer->PrepareBundle(15);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // The checks below rely on exactly sixteen, so a different count stops the test here and prints
  // the document length that caused it.
  ASSERT_EQ(d->ChunkCount, 16u) << d->DocumentLength;
  Granted g = GrantBundle(p, *d);
  ASSERT_FALSE(g.grant.empty());
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // The prepared bundle went into the stream.
  EXPECT_TRUE(base::Is(p.producer->RequestBundle().error(), ErrState));
  EXPECT_TRUE(Eventually([&] { return Listed(p.consumer->Authority().Streams, *stream); }));
  // Refusals: a short id, an unknown id, the consumer's end of the stream.
  EXPECT_TRUE(
      base::Is(p.producer->SendBundleChunk(base::ByteView(*stream).first(15)).error(), ErrState));
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(base::Bytes(16, 9)).error(), ErrState));
  EXPECT_TRUE(base::Is(p.consumer->SendBundleChunk(*stream).error(), ErrState));
  // This id is well formed and live on the producer, but it belongs to a health stream.
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(health.stream).error(), ErrState));
  // All sixteen chunks are still to be sent, which shows that the refused calls above used none
  // up.
  EXPECT_EQ(SendAll(*p.producer, *stream), 16u);
  // The stream is still open, so the answer comes from the finished sender. After the cancel
  // below, the same call gives ErrState instead.
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(*stream).error(), db::ErrSenderComplete));

  auto event = p.consumer->Bundles().Pop(*base::Background());
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->StreamID, *stream);
  ASSERT_EQ(event->Document.size(), d->DocumentLength);
  base::crypto::Digest32 digest = base::crypto::Sha256(event->Document);
  // The digest was announced before the transfer, so a match ties the delivered bytes to the
  // descriptor the consumer approved.
  EXPECT_EQ(base::Bytes(digest.begin(), digest.end()), d->DocumentDigest);
  auto doc = db::UnmarshalDocument(event->Document);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(EntryOf(*doc, db::SectionHealth).Payload,
            *protocol::devicehealth::MarshalSnapshot(snap->State));
  const db::Entry& log_entry = EntryOf(*doc, db::SectionLog);
  EXPECT_EQ(log_entry.Status, db::StatusIncluded);
  EXPECT_EQ(log_entry.ItemCount, uint32_t(kLogEvents));
  // The expected payload is rebuilt from the events the consumer popped, in their order, so a
  // missing, doubled or reordered event fails here.
  EXPECT_EQ(log_entry.Payload, *db::MarshalLogSequence(db::LogSequence{events}));
  EXPECT_EQ(EntryOf(*doc, db::SectionNetwork).Reason, db::ReasonConsentNotGranted);
  EXPECT_EQ(EntryOf(*doc, db::SectionService).Reason, db::ReasonConsentNotGranted);

  // Cancelling closes the bundle stream on both sides; the session goes on.
  EXPECT_FALSE(p.producer->CancelBundles());
  // The producer's own table is checked at once because the cancel takes effect there before it
  // returns. The consumer learns of it later and needs the wait.
  EXPECT_FALSE(Listed(p.producer->Authority().Streams, *stream));
  EXPECT_TRUE(Eventually([&] { return !Listed(p.consumer->Authority().Streams, *stream); }));
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(*stream).error(), ErrState));
  // Cancelling ends the bundle stream only; the diagnostics stream that supplied it stays open.
  EXPECT_TRUE(Listed(p.producer->Authority().Streams, health.stream));
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

// ---- Liveness ----

TEST(BundleSession, ClosingASourceDropsThePreparedBundleAndItsStream) {
  Watchdog dog(60s);
  SteppedClock clock;
  Pair p = OpenPair(Fast(clock), Fast(clock));
  ASSERT_TRUE(p.consumer && p.producer);
  Diagnostic health = OpenDiagnostic(p, fc::DeviceHealthRead);
  ASSERT_FALSE(p.producer->CollectHealth(health.stream));
  ASSERT_TRUE(p.consumer->Health().Pop(*base::Background()).ok());
  ASSERT_TRUE(p.producer->PrepareBundle(db::SectionMaskHealth).ok());
  // The producer revokes the stream's grant: the prepared bundle goes.
  ASSERT_FALSE(p.producer->Revoke(health.grant));
  // Checked without waiting: the prepared bundle has to be gone by the time Revoke returns, or a
  // request could still announce data whose consent was withdrawn.
  EXPECT_TRUE(base::Is(p.producer->RequestBundle().error(), ErrState));
  // With no approved health stream left the section lacks consent.
  auto d = p.producer->PrepareBundle(db::SectionMaskHealth);
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto doc = db::UnmarshalDocument(Transfer(p, *d));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(EntryOf(*doc, db::SectionHealth).Reason, db::ReasonConsentNotGranted);

  // An open bundle stream built from a source closes with it.
  health = OpenDiagnostic(p, fc::DeviceHealthRead);
  ASSERT_FALSE(p.producer->CollectHealth(health.stream));
  ASSERT_TRUE(p.consumer->Health().Pop(*base::Background()).ok());
  d = p.producer->PrepareBundle(db::SectionMaskHealth);
  ASSERT_TRUE(d.ok()) << d.error().text();
  Granted g = GrantBundle(p, *d);
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // The consumer must have seen the stream before the revoke. Otherwise the later wait for its
  // absence could pass only because the stream had not arrived yet.
  ASSERT_TRUE(Eventually([&] { return Listed(p.consumer->Authority().Streams, *stream); }));
  ASSERT_FALSE(p.producer->Revoke(health.grant));
  EXPECT_FALSE(Listed(p.producer->Authority().Streams, *stream));
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(*stream).error(), ErrState));
  EXPECT_TRUE(Eventually([&] { return !Listed(p.consumer->Authority().Streams, *stream); }));
  // No chunk was sent, so closing the stream must not leave a document behind.
  EXPECT_EQ(p.consumer->Bundles().Size(), 0u);
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

// The source closes after the chunk was sealed, while it waits in the
// stream's send path: the chunk is refused, the bundle stream is closed
// (it could never complete) and the session goes on.
TEST(BundleSession, SourceClosingWhileAChunkIsOnItsWayClosesOnlyTheBundleStream) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair(Fast(clock), Fast(clock));
  ASSERT_TRUE(p.consumer && p.producer);
  Diagnostic health = OpenDiagnostic(p, fc::DeviceHealthRead);
  ASSERT_FALSE(p.producer->CollectHealth(health.stream));
  ASSERT_TRUE(p.consumer->Health().Pop(*base::Background()).ok());
  auto d = p.producer->PrepareBundle(db::SectionMaskHealth);
  ASSERT_TRUE(d.ok()) << d.error().text();
  Granted g = GrantBundle(p, *d);
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  std::shared_ptr<testsupport::MemoryStream> producer_end;
  // Finds the producer's end of the channel in the in-memory transport, to hook the send beneath
  // the session.
  for (auto& s : p.peers.joiner->Streams()) {
    if (s->StreamID() == *stream) producer_end = s;
  }
  ASSERT_TRUE(producer_end);
  std::thread revoker;
  producer_end->SetBeforeGuardHook([&] {
    // Revoke closes the channels after releasing the session lock; the
    // bundle channel's close waits for this send to leave its lock.
    revoker = std::thread([&] { EXPECT_FALSE(p.producer->Revoke(health.grant)); });
    // Holds the send until the health stream has left the table, so the guard that runs next is
    // certain to meet a closed source. Without this wait the chunk could get through before the
    // revoke.
    EXPECT_TRUE(
        Eventually([&] { return !Listed(p.producer->Authority().Streams, health.stream); }));
  });
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(*stream).error(), ErrState));
  // The join has to come after the send has returned. Inside the hook it would deadlock, since the
  // revoke waits for this send to finish.
  revoker.join();
  EXPECT_FALSE(Listed(p.producer->Authority().Streams, *stream));
  EXPECT_TRUE(Eventually([&] { return !Listed(p.consumer->Authority().Streams, *stream); }));
  // The refusal has to come before the frame is handed over, so the transport must have counted
  // none.
  EXPECT_EQ(producer_end->SentFrames(), 0u);
  EXPECT_EQ(p.consumer->Bundles().Size(), 0u);
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

TEST(BundleSession, PreparedBundleExpiresAndIdleBundleStreamCloses) {
  Watchdog dog(30s);
  SteppedClock clock;
  Options producer_options = Fast(clock);
  // The stepped clock is not advanced before the bundle expires below, so this lifetime has to run
  // on a different clock from the idle time tested afterwards.
  producer_options.timings.BundleLifetime = 150ms;
  Pair p = OpenPair(Fast(clock), producer_options);
  ASSERT_TRUE(p.consumer && p.producer);
  // No service stream: a bundle without sources.
  auto first = p.producer->PrepareBundle(db::SectionMaskService);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Refused while it is prepared, possible again once it has expired.
  base::Result<db::ResourceDescriptor> again = ErrState;
  // A success ends the polling and leaves its bundle prepared, with the descriptor kept in
  // `again`. Calling PrepareBundle once more after the loop would be refused.
  ASSERT_TRUE(Eventually([&] {
    again = p.producer->PrepareBundle(db::SectionMaskService);
    return again.ok();
  }));
  EXPECT_NE(again->BundleID, first->BundleID);

  // This bundle has the same short lifetime, so nothing slow should be put between here and
  // opening its stream.
  Granted g = GrantBundle(p, *again);
  ASSERT_FALSE(g.grant.empty());
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return Listed(p.consumer->Authority().Streams, *stream); }));
  // No chunk for the idle time: both ends close the stream.
  clock.Advance(30001ms);
  EXPECT_TRUE(Eventually([&] {
    return !Listed(p.producer->Authority().Streams, *stream) &&
           !Listed(p.consumer->Authority().Streams, *stream);
  }));
  EXPECT_TRUE(base::Is(p.producer->SendBundleChunk(*stream).error(), ErrState));
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

// A send limiter slower than the bundle pacer makes chunk sends run out of
// time waiting. Nothing is sealed before the waits are over, so a call that
// fails loses no chunk: the next one sends the same chunk and the document
// arrives whole.
TEST(BundleSession, ChunkThatWaitedTooLongIsSentByTheNextCall) {
  Watchdog dog(60s);
  SteppedClock clock;
  Options producer_options = Fast(clock);
  // Chunk frames of about 220 bytes; the limiter refills one in 300 ms while
  // a call may wait 160 ms, 70 of them for the pacer.
  producer_options.timings.BundleChunkBytes = 64;
  producer_options.timings.BundleSendDeadline = 200ms;
  producer_options.timings.RateBytesPerSecond = 720;
  // Room for one frame but not two. After a first frame of 220 bytes 40 are left, so the next
  // needs 180 more, which takes 250 ms at 720 bytes per second and exceeds the 160 ms a call may
  // wait.
  producer_options.timings.RateBurstBytes = 260;
  Pair p = OpenPair(Fast(clock), producer_options);
  ASSERT_TRUE(p.consumer && p.producer);
  auto d = p.producer->PrepareBundle(db::SectionMaskService);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // The first chunk can go out on the initial burst, so there must be later ones that have to
  // wait.
  ASSERT_GE(d->ChunkCount, 3u);
  Granted g = GrantBundle(p, *d);
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  uint32_t sent = 0, timed_out = 0;
  // The limit of 200 failed calls keeps the loop from running on if no chunk ever gets through.
  while (sent < d->ChunkCount && timed_out < 200) {
    auto complete = p.producer->SendBundleChunk(*stream);
    if (!complete.ok()) {
      // Only running out of time may be retried. Any other error would mean that the stream itself
      // had failed, so the test stops.
      ASSERT_TRUE(base::Is(complete.error(), base::ErrDeadlineExceeded)) << complete.error().text();
      ++timed_out;
      continue;
    }
    ++sent;
    // Completion is reported with the last chunk and not before. Since timed-out calls are not
    // counted, this also shows that they do not advance the sender.
    EXPECT_EQ(*complete, sent == d->ChunkCount);
  }
  EXPECT_EQ(sent, d->ChunkCount);
  // Makes sure the slow path really ran; with no timeout the test would prove nothing about
  // retrying.
  EXPECT_GE(timed_out, 1u);
  auto event = p.consumer->Bundles().Pop(*base::Background());
  ASSERT_TRUE(event.ok());
  base::crypto::Digest32 digest = base::crypto::Sha256(event->Document);
  EXPECT_EQ(base::Bytes(digest.begin(), digest.end()), d->DocumentDigest);
  EXPECT_FALSE(p.consumer->Err());
  EXPECT_FALSE(p.producer->Err());
}

TEST(BundleSession, ConsumerThatLeavesABundleUnreadEndsTheSession) {
  Watchdog dog(60s);
  SteppedClock clock;
  Pair p = OpenPair(Fast(clock), Fast(clock));
  ASSERT_TRUE(p.consumer && p.producer);
  // Transfer is not used here because it pops the document. Both bundles are sent in full while
  // the consumer reads nothing.
  for (int i = 0; i < 2; ++i) {
    auto d = p.producer->PrepareBundle(db::SectionMaskService);
    ASSERT_TRUE(d.ok()) << d.error().text();
    Granted g = GrantBundle(p, *d);
    auto stream = p.producer->OpenBundleStream(g.grant);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_EQ(SendAll(*p.producer, *stream), d->ChunkCount);
  }
  // The first document still waits in the one-place queue.
  ASSERT_TRUE(p.consumer->Done().WaitFor(5s));
  // The second document finds no free place. The session is expected to end with ErrState and not
  // to drop the document silently or block its receiver.
  EXPECT_TRUE(base::Is(p.consumer->Err(), ErrState)) << p.consumer->Err().text();
}

TEST(BundleSession, ConsumerSendingOnTheBundleStreamEndsTheProducer) {
  Watchdog dog(30s);
  SteppedClock clock;
  Pair p = OpenPair(Fast(clock), Fast(clock));
  ASSERT_TRUE(p.consumer && p.producer);
  auto d = p.producer->PrepareBundle(db::SectionMaskService);
  ASSERT_TRUE(d.ok()) << d.error().text();
  Granted g = GrantBundle(p, *d);
  auto stream = p.producer->OpenBundleStream(g.grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  std::shared_ptr<testsupport::MemoryStream> consumer_end;
  // The consumer's end of the channel appears only once the open has reached it, so the search is
  // repeated until it is found.
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : p.peers.initiator->Streams()) {
      if (s->StreamID() == *stream) consumer_end = s;
    }
    return consumer_end != nullptr;
  }));
  // Writes straight to the transport, because the consumer's session would refuse to send on this
  // stream. The callbacks allow everything and run the send at once, so the frame does reach the
  // producer.
  ASSERT_FALSE(consumer_end->SendFrameGuardedAdmitted(
      *base::Background(), base::Bytes(64, 1), [] { return base::Error(); },
      [](const SendOperation& send) { return send(); }, [] { return base::Error(); }));
  // The grant leaves the consumer's direction no bytes at all.
  ASSERT_TRUE(p.producer->Done().WaitFor(5s));
  // Either check may catch the frame first, the byte budget or the rule on who may send, so both
  // errors are accepted.
  EXPECT_TRUE(base::Is(p.producer->Err(), featureledger::ErrBudget) ||
              base::Is(p.producer->Err(), ErrState))
      << p.producer->Err().text();
}

// ---- Against a scripted producer ----

// The scripted initiator prepares a bundle of its own, asks the session for
// permission, opens the stream and sends chunks as the case says.
struct ScriptedProducer {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  std::unique_ptr<testsupport::ScriptedPeer> peer;
  std::unique_ptr<Session> session;
  diagnosticbundle::Result bundle;
  base::Bytes grant, stream = base::Bytes(16, 0x5a);
  std::shared_ptr<StreamLink> channel;
  db::Context context;
  base::SecretBytes key;
};

void StartScriptedProducer(ScriptedProducer& s, const SteppedClock& clock) {
  s.peers = testsupport::NewPeerPair({});
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = testsupport::ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1);
  ASSERT_TRUE(made.ok());
  s.peer = std::move(*made);
  // Opening runs on its own thread because it needs records that this thread sends as the peer. If
  // an ASSERT returns early, the future's destructor still waits for the open call to finish.
  auto opening = std::async(std::launch::async, [&] {
    return OpenWithOptions(base::Background(), s.peers.joiner, s.keying.joiner, "joiner",
                           Fast(clock));
  });
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());
  ASSERT_FALSE(
      s.peer->Send(*ctx, *fc::MarshalAdvertisement(1, {fc::Message, fc::DiagnosticBundle})));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  s.session = std::move(*opened);

  diagnosticbundle::Fixtures f;
  f.BundleID = base::Bytes(16, 0x31);
  f.BundleGeneration = 1;
  // The script plays the initiator, hence direction 1. The key context and the chunk context below
  // have to use the same direction.
  f.Direction = 1;
  f.SectionMask = db::AllSectionsMask;
  f.ChunkBytes = 64;
  // With all four sections unavailable the bundle needs no diagnostics streams, yet its document
  // still fills several chunks of 64 bytes.
  f.HealthUnavailableReason = f.NetworkUnavailableReason = f.LogUnavailableReason =
      f.ServiceUnavailableReason = db::ReasonConsentNotGranted;
  auto assembled = diagnosticbundle::AssembleWithContext(ctx.get(), f);
  ASSERT_TRUE(assembled.ok()) << assembled.error().text();
  s.bundle = std::move(*assembled);
  // The rule-breaking cases need chunks 0 and 1 with more still to follow, so that neither can
  // complete the document.
  ASSERT_GE(s.bundle.Descriptor.ChunkCount, 3u);

  const base::Bytes request_id(16, 0x21);
  auto descriptor = db::MarshalResourceDescriptor(s.bundle.Descriptor);
  ASSERT_TRUE(descriptor.ok());
  // The script asks with the same duration and byte limit that GrantBundle expects of a real
  // producer.
  ASSERT_FALSE(
      s.peer->Send(*ctx, *fc::MarshalRequest(fc::Request{1, request_id, fc::DiagnosticBundle,
                                                         *descriptor, 300000, 1, 81920})));
  ASSERT_TRUE(Eventually([&] { return HasRequest(*s.session, request_id); }));
  auto grant = s.session->ApproveRequest(request_id);
  ASSERT_TRUE(grant.ok()) << grant.error().text();
  s.grant = *grant;
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());  // the grant record
  ASSERT_FALSE(s.peer->Send(
      *ctx, *ps::Marshal(ps::Control{101, 1, s.grant, s.stream, fc::DiagnosticBundle, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  auto ctl = ps::Unmarshal(*accept);
  ASSERT_TRUE(ctl.ok());
  // The script opens the channel only after the session has answered its control record with this
  // kind.
  ASSERT_EQ(ctl->Kind, 102u);
  auto channel = s.peers.initiator->OpenStreamChannel(*ctx, s.stream);
  ASSERT_TRUE(channel.ok()) << channel.error().text();
  s.channel = *channel;

  // The stream's own key: the session root key, salted with the attempt
  // id, over the stream-direction key context.
  protocol::keycontext::Context kc;
  kc.Scope = protocol::keycontext::ScopeStreamDirection;
  kc.Generation = 1;
  kc.Feature = fc::DiagnosticBundle;
  kc.GrantID = s.grant;
  kc.StreamID = s.stream;
  kc.Direction = 1;
  auto info = protocol::keycontext::Marshal(kc);
  ASSERT_TRUE(info.ok());
  // The buffer gets its size first, since the key derivation fills the space it is given.
  s.key = base::SecretBytes(64);
  ASSERT_FALSE(base::crypto::HkdfSha512(s.keying.root, s.keying.attempt, *info,
                                        base::MutableByteView(s.key.data(), s.key.size())));
  const db::ResourceDescriptor& d = s.bundle.Descriptor;
  // The initialiser is positional, so its order has to follow the fields of db::Context. The
  // bundle's values come from the descriptor that was requested and approved, so the chunks match
  // the grant.
  s.context = db::Context{1,
                          s.grant,
                          s.stream,
                          1,
                          d.BundleID,
                          d.BundleGeneration,
                          d.SectionMask,
                          d.DocumentDigest,
                          d.DocumentLength,
                          d.ChunkBytes,
                          d.ChunkCount,
                          81920};
}

// Seals any chunk on demand, with no memory of earlier ones, which is what lets a case skip or
// repeat an index. `index` must be below ChunkCount, or `start` passes the end of the document and
// `end - start` wraps.
base::Bytes Chunk(const ScriptedProducer& s, uint32_t index) {
  const size_t start = size_t(index) * s.context.ChunkBytes;
  // The last chunk may be short: with 64-byte chunks and a document of 200 bytes, chunk 3 starts
  // at 192 and ends at 200, giving 8 bytes.
  const size_t end = std::min<size_t>(start + s.context.ChunkBytes, s.bundle.Document.size());
  auto frame = db::SealChunk(s.key.view(), s.context, index,
                             base::ByteView(s.bundle.Document).subspan(start, end - start));
  EXPECT_TRUE(frame.ok()) << frame.error().text();
  return frame.ok() ? *frame : base::Bytes{};
}

// Goes to the channel directly, with callbacks that allow everything, so no sending rule is
// applied on this side and the session alone has to judge the frame.
base::Error SendFrame(ScriptedProducer& s, base::ByteView frame) {
  return s.channel->SendFrameGuardedAdmitted(
      *base::Background(), frame, [] { return base::Error(); },
      [](const SendOperation& send) { return send(); }, [] { return base::Error(); });
}

TEST(ScriptedBundle, ProducerThatKeepsTheRulesIsDeliveredExactly) {
  Watchdog dog(30s);
  SteppedClock clock;
  ScriptedProducer s;
  StartScriptedProducer(s, clock);
  ASSERT_TRUE(s.session && s.channel);
  // Sends the chunks in index order and ends with the last one, which completes the document.
  for (uint32_t i = 0; i < s.context.ChunkCount; ++i) ASSERT_FALSE(SendFrame(s, Chunk(s, i)));
  auto event = s.session->Bundles().Pop(*base::Background());
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->StreamID, s.stream);
  EXPECT_EQ(event->Document, s.bundle.Document);
  EXPECT_FALSE(s.session->Err());
  // The consumer never sends on the bundle stream.
  EXPECT_TRUE(base::Is(s.session->SendBundleChunk(s.stream).error(), ErrState));
}

TEST(ScriptedBundle, ProducerBreakingTheRulesEndsTheSession) {
  struct Case {
    const char* name;
    std::function<std::vector<base::Bytes>(const ScriptedProducer&)> frames;
    std::string want;
  };
  // `want` is searched for inside the error text. The last case gives only the common prefix, so
  // it does not fix which check notices the changed byte.
  const std::vector<Case> cases = {
      {"chunk skipped",
       [](const ScriptedProducer& s) { return std::vector<base::Bytes>{Chunk(s, 1)}; },
       "DIAGNOSTIC_BUNDLE_CHUNK_GAP"},
      {"chunk replayed",
       [](const ScriptedProducer& s) {
         // The first copy is valid and gets accepted, so the error has to come from the second.
         return std::vector<base::Bytes>{Chunk(s, 0), Chunk(s, 0)};
       },
       "DIAGNOSTIC_BUNDLE_CHUNK_REPLAYED"},
      {"chunk with a changed byte",
       [](const ScriptedProducer& s) {
         base::Bytes c = Chunk(s, 0);
         // Flips one bit of the last byte, leaving the length and the rest of the frame as they
         // were sealed.
         c.back() ^= 1;
         return std::vector<base::Bytes>{c};
       },
       "DIAGNOSTIC_BUNDLE_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(30s);
    SteppedClock clock;
    ScriptedProducer s;
    StartScriptedProducer(s, clock);
    ASSERT_TRUE(s.session && s.channel);
    // A send may fail because the session has already ended over an earlier frame. The outcome is
    // judged by the session's error, so the send's own result is dropped.
    for (const auto& frame : c.frames(s)) SendFrame(s, frame).IgnoreError();
    ASSERT_TRUE(s.session->Done().WaitFor(5s));
    EXPECT_NE(s.session->Err().text().find(c.want), std::string::npos) << s.session->Err().text();
    // Even where chunk 0 was accepted, the unfinished document must not reach the queue.
    EXPECT_EQ(s.session->Bundles().Size(), 0u);
  }
}

// A scripted consumer grants the session's bundle request with a
// descriptor that differs from the requested one in one byte: the grant
// breaks the protocol and ends the session.
TEST(ScriptedBundle, GrantWithAnAlteredDescriptorEndsTheSession) {
  Watchdog dog(30s);
  SteppedClock clock;
  auto peers = testsupport::NewPeerPair({});
  auto keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = testsupport::ScriptedPeer::New(*ctx, peers.initiator, keying, 1);
  ASSERT_TRUE(made.ok());
  auto peer = std::move(*made);
  auto opening = std::async(std::launch::async, [&] {
    return OpenWithOptions(base::Background(), peers.joiner, keying.joiner, "joiner", Fast(clock));
  });
  ASSERT_TRUE(peer->Receive(*ctx).ok());
  ASSERT_FALSE(peer->Send(*ctx, *fc::MarshalAdvertisement(1, {fc::Message, fc::DiagnosticBundle})));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Refers to the session owned by `opened`, which has to stay alive until the end of the test.
  Session& session = **opened;

  auto d = session.PrepareBundle(db::SectionMaskService);
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto req = session.RequestBundle();
  ASSERT_TRUE(req.ok()) << req.error().text();
  auto record = peer->Receive(*ctx);
  ASSERT_TRUE(record.ok());
  auto request = fc::UnmarshalRequest(*record);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->RequestID, *req);
  // The record read by the peer has to carry the descriptor PrepareBundle returned, which makes it
  // a sound base for the altered copy.
  EXPECT_EQ(request->ResourceDescriptor, *db::MarshalResourceDescriptor(*d));
  db::ResourceDescriptor changed = *d;
  // Changes one bit of the bundle id and then encodes the descriptor again. It stays well formed,
  // so only a comparison with the requested descriptor can reveal the change.
  changed.BundleID[0] ^= 1;
  const base::Bytes altered = *db::MarshalResourceDescriptor(changed);
  const base::Bytes grant_id(16, 0x44);
  ASSERT_FALSE(peer->Send(*ctx, *fc::MarshalGrant(fc::Grant{1, *req, grant_id, fc::DiagnosticBundle,
                                                            altered, 300000, 1, 81920})));
  ASSERT_TRUE(session.Done().WaitFor(5s));
  EXPECT_TRUE(session.Err());
  // The id from the rejected grant must not open a stream afterwards.
  EXPECT_TRUE(base::Is(session.OpenBundleStream(grant_id).error(), ErrState));
}

}  // namespace
}  // namespace kestry::peersession
