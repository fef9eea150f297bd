// Document, whiteboard, annotation and playback streams between two
// sessions over the in-memory pair, and against a scripted peer for the
// rules whose breach ends the session.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_testing.h"
#include "internal/protocol/featureframe/featureframe.h"
#include "internal/protocol/peerstream/peerstream.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using testsupport::Eventually;
using testsupport::SteppedClock;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
namespace ps = protocol::peerstream;
namespace doc = protocol::document;
namespace wb = protocol::whiteboard;
namespace an = protocol::annotation;
namespace pb = protocol::playback;
using namespace std::chrono_literals;
using base::Bytes;
using testsupport::KeyingPair;
using testsupport::PeerPair;
using testsupport::ScriptedPeer;

// ---- Fixture (the same shape as the core session tests) ----

using testing::FastOptions;

// Runs collaboration streams in two settings: two sessions joined in memory, and one session
// facing a scripted peer that can send what a session would refuse to send. In both, a request is
// approved into a grant, a stream is opened under that grant, and edits or frames then travel over
// the stream's channel. The helpers keep this order because each step needs the identifier the one
// before it produced. The tests separate refusals that stay local, with no frame sent and the
// session alive, from breaches that close a stream or end the session. Cases about rates or idle
// time use a diagnostics clock that is moved by hand.
Options SteppedOptions(const SteppedClock& clock) {
  Options o = FastOptions();
  o.timings.DiagnosticClock = clock.Func();
  return o;
}

using Pair = testing::SessionPair;

Pair OpenPair(Options a = FastOptions(), Options b = FastOptions()) {
  return testing::OpenSessionPair(std::move(a), std::move(b));
}

// The next event of `queue`, waiting at most 3 s.
template <typename Event>
std::optional<Event> Next(base::Queue<Event>& queue) {
  auto got = queue.PopUntil(*base::Background(), std::chrono::steady_clock::now() + 3s);
  // A failed pop, the deadline included, becomes nullopt, so a caller needs just one ASSERT on the
  // result.
  if (!got.ok()) return std::nullopt;
  return std::move(*got);
}

// Takes every event of `queue` until the session (or, at the latest, the
// destructor) closes it.
template <typename Event>
class Drain {
 public:
  // The thread starts in the initializer list and reads queue_ at once, so queue_ has to stay
  // declared before thread_.
  explicit Drain(base::Queue<Event>& queue)
      : queue_(queue), thread_([this] {
          // Events are popped and thrown away until a pop fails, which is how closing the queue
          // stops the thread.
          while (queue_.Pop(*base::Background()).ok()) {
          }
        }) {}
  ~Drain() {
    // The close has to come before the join: the thread's Pop has no deadline, so with the queue
    // still open the join could wait forever.
    queue_.Close();
    thread_.join();
  }

 private:
  base::Queue<Event>& queue_;
  std::thread thread_;
};

Bytes Random16() { return *base::crypto::RandomBytes(16); }

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Requests `request` on `from`, approves it on `to`, waits for the grant.
base::Bytes Approve(Session& from, Session& to, const base::Result<Bytes>& request,
                    fc::Feature feature) {
  EXPECT_TRUE(request.ok()) << request.error().text();
  // EXPECT lets the function run on, so a failed request has to leave here; the caller then holds
  // an empty grant.
  if (!request.ok()) return {};
  // Waits for exactly one pending request, so `to` must have no other one open when this is
  // called. The entry at index 0 is then the one just made.
  EXPECT_TRUE(Eventually([&] { return to.PendingRequests().size() == 1; }));
  auto pending = to.PendingRequests();
  EXPECT_EQ(pending.at(0).Feature, feature);
  auto grant = to.ApproveRequest(*request);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  // The grant travels to `from` on its own time, and a stream can be opened under it only once it
  // has arrived. The count of one means this helper suits the first grant a session receives.
  EXPECT_TRUE(Eventually([&] { return from.ReceivedGrants().size() == 1; }));
  return *grant;
}

// The in-memory channel of the newest stream on one end.
std::shared_ptr<testsupport::MemoryStream> Channel(
    const std::shared_ptr<testsupport::MemoryPeer>& p) {
  auto streams = p->Streams();
  // Null stands for no stream yet, since back() on an empty vector is undefined.
  return streams.empty() ? nullptr : streams.back();
}

// Puts bytes on the channel exactly as given. The first and last callbacks report no error and the
// middle one runs the send straight away, so nothing here seals, limits or checks the frame.
base::Error SendRawFrame(peersession::StreamLink& link, base::ByteView frame) {
  return link.SendFrameGuardedAdmitted(
      *base::Background(), frame, [] { return base::Error(); },
      [](const SendOperation& send) { return send(); }, [] { return base::Error(); });
}

// Builds an insert at a byte offset that moves the text one version on: Insert(32, 0, "Z") has
// base 32 and next version 33. The base has to equal the replica's current version or the edit is
// refused as a conflict.
doc::Operation Insert(uint32_t version, uint32_t offset, std::string_view text) {
  doc::Operation op;
  // Whatever the caller puts here is replaced by the stream's values.
  op.DocumentID = Bytes(16, 0xEE);
  op.DocumentGeneration = 9;
  op.Revision = 777;
  op.Kind = doc::Insert;
  op.BaseVersion = version;
  op.NextVersion = version + 1;
  op.OffsetUTF8Bytes = offset;
  op.TextBytes = ToBytes(text);
  return op;
}

// Versions here belong to the object, not to the board. Base 0 creates a stroke and leaves it at
// version 1, so a second Put with base 0 for the same object is a conflict. Each stroke has one
// point, which makes the point total equal the stroke count.
wb::Operation Put(uint8_t object, uint32_t base_version, uint32_t x) {
  wb::Operation op;
  op.BoardID = Bytes(16, 0xEE);
  op.Revision = 555;
  op.Kind = wb::PutStroke;
  op.ObjectID = Bytes(16, object);
  op.BaseVersion = base_version;
  op.NextVersion = base_version + 1;
  op.RGBA = 0xff0000ff;
  op.Width = 3;
  op.Points = {{x, x + 1}};
  return op;
}

an::Event Ink(uint32_t kind, uint8_t stroke, std::vector<an::Point> points = {}) {
  an::Event e;
  e.SurfaceID = Bytes(16, 0xEE);
  e.SurfaceGeneration = 42;
  e.Sequence = 999;
  e.Kind = kind;
  e.StrokeID = Bytes(16, stroke);
  // The begin event already carries a point, so a begin followed by an append of two points yields
  // a stroke of three.
  if (kind == an::BeginStroke) {
    e.Width = 2;
    e.RGBA = 0x00ff00ff;
    e.Point = {10, 20};
  }
  e.Points = std::move(points);
  return e;
}

// ---- Document ----

TEST(CollabDocument, WriterEditsReachThePeerWithSnapshotsEvery32) {
  Watchdog dog(60s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  auto req = p.initiator->RequestDocument();
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(Eventually([&] { return p.joiner->PendingRequests().size() == 1; }));
  {
    auto r = p.joiner->PendingRequests().at(0);
    EXPECT_EQ(r.MaxBytes, 65536u);
    EXPECT_EQ(r.RequestedDurationMS, 60000u);
    auto d = doc::UnmarshalResourceDescriptor(r.ResourceDescriptor);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->DocumentGeneration, 1u);
    EXPECT_EQ(d->WriterDirection, 1u);  // the requester writes
    EXPECT_EQ(d->SnapshotInterval, 32u);
  }
  Bytes grant = Approve(*p.initiator, *p.joiner, req, fc::CollabDocument);
  ASSERT_EQ(grant.size(), 16u);
  // A document grant does not open a whiteboard stream, and the refused attempt leaves the grant
  // usable for the open that follows.
  EXPECT_TRUE(base::Is(p.initiator->OpenWhiteboardStream(grant).error(), ErrState));
  auto stream = p.initiator->OpenDocumentStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // The joiner must have the stream in its table first; otherwise its refusal below could come
  // from an unknown stream instead of from being the reading side.
  ASSERT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  auto wire = Channel(p.peers.initiator);
  ASSERT_TRUE(wire);

  // Refusals: the reading side, a short id, an unknown id.
  EXPECT_TRUE(base::Is(p.joiner->SendDocument(*stream, Insert(0, 0, "x")), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->SendDocument(Bytes(15, 1), Insert(0, 0, "x")), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->SendDocument(Random16(), Insert(0, 0, "x")), ErrState));

  std::string text;
  for (uint32_t i = 0; i < 32; ++i) {
    // Letters wrap after z, so i = 26 gives a again.
    const std::string letter(1, char('a' + i % 26));
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means the send succeeded.
    // The offset is the current length, which makes each insert an append.
    ASSERT_FALSE(p.initiator->SendDocument(*stream, Insert(i, uint32_t(text.size()), letter)));
    text += letter;
    // The writer's own event is already queued when SendDocument returns, hence TryPop without a
    // wait. It has to be taken in each round, because a full queue makes a later send fail.
    auto own = p.initiator->Documents().TryPop();
    ASSERT_TRUE(own);
    // Revisions count from 1 and versions from 0: the first edit (i = 0) spends revision 1 and
    // leaves NextRevision at 2 and the version at 1.
    EXPECT_EQ(own->State.NextRevision, i + 2);
    auto seen = Next(p.joiner->Documents());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->StreamID, *stream);
    EXPECT_EQ(seen->State.DocumentVersion, i + 1);
    EXPECT_EQ(seen->State.NextRevision, i + 2);
    EXPECT_EQ(seen->State.TextBytes, ToBytes(text));
    // Six edits are in by now, so the text is at version 6 and an insert based on version 0
    // conflicts. The frame count staying at 6 shows that the refusal came before the send.
    if (i == 5) {
      // Refused by the replica with no snapshot due: nothing is sealed.
      EXPECT_TRUE(
          base::Is(p.initiator->SendDocument(*stream, Insert(0, 0, "q")), doc::ErrVersionConflict));
      EXPECT_EQ(wire->SentFrames(), 6u);
    }
  }
  EXPECT_EQ(wire->SentFrames(), 32u);

  // Edits the replica would refuse come back before anything is sealed,
  // even with a snapshot due: no frame, no revision spent, session alive.
  struct Refused {
    doc::Operation op;
    // An empty error here means that some failure is expected without naming which one.
    base::Error want;
  };
  // The text is 32 bytes long at version 32. The rows break one thing each: a stale base, an
  // offset past the end, and a control byte in otherwise valid inserts.
  std::vector<Refused> refused = {
      {Insert(5, 0, "z"), doc::ErrVersionConflict},
      {Insert(32, 999, "z"), base::Error()},  // offset beyond the text
      {Insert(32, 0, "\x01"), doc::ErrInsertTextInvalid},
  };
  for (const Refused& r : refused) {
    base::Error err = p.initiator->SendDocument(*stream, r.op);
    ASSERT_TRUE(err);
    // ErrState would mean that the session turned the call away before the edit was judged; these
    // refusals have to come from the document rules.
    EXPECT_FALSE(base::Is(err, ErrState)) << err.text();
    if (r.want) {
      EXPECT_TRUE(base::Is(err, r.want)) << err.text();
    }
  }
  // A snapshot is due after 32 edits, so a count still at 32 also shows that a refused edit does
  // not push the snapshot out ahead of itself.
  EXPECT_EQ(wire->SentFrames(), 32u);
  EXPECT_EQ(p.initiator->Documents().Size(), 0u);
  EXPECT_FALSE(p.initiator->Err());

  // The 33rd edit: a snapshot of the writer's text goes first.
  ASSERT_FALSE(p.initiator->SendDocument(*stream, Insert(32, 0, "Z")));
  // One call sends two frames: the snapshot is the 33rd and the edit the 34th.
  EXPECT_EQ(wire->SentFrames(), 34u);
  // Writer and reader must publish the same two states. The snapshot spends revision 33 but no
  // version, so the version stays at 32 and NextRevision becomes 34; the edit then takes revision
  // 34 and moves the version to 33.
  for (Session* s : {p.joiner.get(), p.initiator.get()}) {
    auto snap = Next(s->Documents());
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->State.MutationsSinceSnapshot, 0u);
    EXPECT_EQ(snap->State.DocumentVersion, 32u);
    EXPECT_EQ(snap->State.NextRevision, 34u);
    EXPECT_EQ(snap->State.TextBytes, ToBytes(text));
    auto edit = Next(s->Documents());
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->State.MutationsSinceSnapshot, 1u);
    EXPECT_EQ(edit->State.DocumentVersion, 33u);
    EXPECT_EQ(edit->State.NextRevision, 35u);
    EXPECT_EQ(edit->State.TextBytes, ToBytes("Z" + text));
  }
  // A delete, then an explicit snapshot goes out alone.
  doc::Operation del;
  del.Kind = doc::Delete;
  del.BaseVersion = 33;
  del.NextVersion = 34;
  del.OffsetUTF8Bytes = 0;
  del.DeleteByteLength = 1;
  ASSERT_FALSE(p.initiator->SendDocument(*stream, del));
  doc::Operation snap;
  snap.Kind = doc::Snapshot;
  // A snapshot names the version the text already has, 34, instead of a base and a next version.
  snap.DocumentVersion = 34;
  snap.TextBytes = ToBytes(text);
  ASSERT_FALSE(p.initiator->SendDocument(*stream, snap));
  EXPECT_EQ(wire->SentFrames(), 36u);
  auto after_delete = Next(p.joiner->Documents());
  ASSERT_TRUE(after_delete);
  EXPECT_EQ(after_delete->State.TextBytes, ToBytes(text));
  auto after_snapshot = Next(p.joiner->Documents());
  ASSERT_TRUE(after_snapshot);
  EXPECT_EQ(after_snapshot->State.MutationsSinceSnapshot, 0u);
  // The revisions add up as 32 edits, a snapshot at 33, the Z at 34, the delete at 35 and this
  // snapshot at 36, so the next is 37.
  EXPECT_EQ(after_snapshot->State.NextRevision, 37u);
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

TEST(CollabDocument, UnreadWriterQueueTimesOutAndClosingKeepsQueuedEvents) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // The reading side is kept empty so that only the writer's own queue can fill up.
  Drain<DocumentEvent> reader(p.joiner->Documents());
  Bytes grant =
      Approve(*p.initiator, *p.joiner, p.initiator->RequestDocument(), fc::CollabDocument);
  auto stream = p.initiator->OpenDocumentStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  // Eight events are as many as the writer's queue holds, and nobody takes them here.
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_FALSE(p.initiator->SendDocument(*stream, Insert(i, i, "k")));
  }
  // The ninth frame goes out; only its local event finds no room.
  base::Error err = p.initiator->SendDocument(*stream, Insert(8, 8, "k"));
  EXPECT_EQ(err.text(), "V2_DOCUMENT_CONSUMER_TIMEOUT");
  EXPECT_EQ(Channel(p.peers.initiator)->SentFrames(), 9u);
  // The error belongs to this one call; the writing session goes on.
  EXPECT_FALSE(p.initiator->Err());
  ASSERT_TRUE(p.initiator->Documents().TryPop());
  // The base is 9 although the call before it returned an error: that edit was sent and applied,
  // so a caller must not send it again.
  ASSERT_FALSE(p.initiator->SendDocument(*stream, Insert(9, 9, "k")));
  // Seven events were left after the pop, and this edit's event makes eight again.
  EXPECT_EQ(p.initiator->Documents().Size(), 8u);
  // Revocation closes the stream on both ends; the writer's queued events
  // stay for its consumer.
  ASSERT_FALSE(p.joiner->Revoke(grant));
  ASSERT_TRUE(Eventually([&] { return p.initiator->Authority().Streams.empty(); }));
  EXPECT_EQ(p.initiator->Documents().Size(), 8u);
  // Base 10 and offset 10 fit the text after ten inserts, so the refusal comes from the closed
  // stream and not from the edit.
  EXPECT_TRUE(base::Is(p.initiator->SendDocument(*stream, Insert(10, 10, "k")), ErrState));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());
}

// ---- Whiteboard ----

TEST(CollabWhiteboard, StrokesReplicateWithSnapshotsAndRefusedEditsStayLocal) {
  Watchdog dog(60s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // This time the joiner requests and writes.
  auto req = p.joiner->RequestWhiteboard();
  ASSERT_TRUE(req.ok());
  ASSERT_TRUE(Eventually([&] { return p.initiator->PendingRequests().size() == 1; }));
  {
    auto d =
        wb::UnmarshalResourceDescriptor(p.initiator->PendingRequests().at(0).ResourceDescriptor);
    ASSERT_TRUE(d.ok());
    // The requester becomes the writer, and here that is the joiner: direction 2, where the
    // document test with the initiator writing sees 1.
    EXPECT_EQ(d->WriterDirection, 2u);
    EXPECT_EQ(d->SnapshotInterval, 32u);
    EXPECT_EQ(d->BoardGeneration, 1u);
  }
  Bytes grant = Approve(*p.joiner, *p.initiator, req, fc::CollabWhiteboard);
  auto stream = p.joiner->OpenWhiteboardStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.initiator->Authority().Streams.size() == 1; }));
  auto wire = Channel(p.peers.joiner);
  EXPECT_TRUE(base::Is(p.initiator->SendWhiteboard(*stream, Put(1, 0, 1)), ErrState));

  for (uint32_t i = 0; i < 32; ++i) {
    // Each round creates a new object, so the base version stays 0 while the board's revision
    // climbs.
    ASSERT_FALSE(p.joiner->SendWhiteboard(*stream, Put(uint8_t(i + 1), 0, i)));
    ASSERT_TRUE(p.joiner->Whiteboards().TryPop());
    auto seen = Next(p.initiator->Whiteboards());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->State.Strokes.size(), i + 1);
    EXPECT_EQ(seen->State.NextRevision, i + 2);
    // Strokes 1 to 4 exist and stroke 1 is at version 1, so base 0 is stale for it. The refused
    // stroke adds no frame to the four already sent.
    if (i == 3) {
      EXPECT_TRUE(
          base::Is(p.joiner->SendWhiteboard(*stream, Put(1, 0, 9)), wb::ErrObjectVersionConflict));
      EXPECT_EQ(wire->SentFrames(), 4u);
    }
  }
  // Refused by the replica: a version that is not the object's, and a
  // delete of an object that does not exist.
  wb::Operation unknown_delete;
  unknown_delete.Kind = wb::DeleteObject;
  unknown_delete.ObjectID = Bytes(16, 0x99);
  unknown_delete.BaseVersion = 1;
  unknown_delete.NextVersion = 2;
  // A missing object and a wrong version get the same error. The 32 strokes have made a snapshot
  // due, so the unchanged frame count below shows that the refusal comes before the snapshot too.
  for (const wb::Operation& op : {Put(1, 0, 7), unknown_delete}) {
    EXPECT_TRUE(base::Is(p.joiner->SendWhiteboard(*stream, op), wb::ErrObjectVersionConflict));
  }
  EXPECT_EQ(wire->SentFrames(), 32u);
  EXPECT_FALSE(p.joiner->Err());

  // The 33rd: snapshot first, then the delete of stroke 1 (version 1).
  wb::Operation del;
  del.Kind = wb::DeleteObject;
  del.ObjectID = Bytes(16, 1);
  del.BaseVersion = 1;
  del.NextVersion = 2;
  ASSERT_FALSE(p.joiner->SendWhiteboard(*stream, del));
  EXPECT_EQ(wire->SentFrames(), 34u);
  auto snap = Next(p.initiator->Whiteboards());
  ASSERT_TRUE(snap);
  // The snapshot took revision 33 and holds the 32 strokes of one point each, stroke 1 included,
  // because it is made before the delete is applied.
  EXPECT_EQ(snap->State.MutationsSinceSnapshot, 0u);
  EXPECT_EQ(snap->State.Strokes.size(), 32u);
  EXPECT_EQ(snap->State.TotalPoints, 32u);
  auto deleted = Next(p.initiator->Whiteboards());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->State.Strokes.size(), 31u);
  EXPECT_EQ(deleted->State.Strokes.front().ObjectID, Bytes(16, 2));  // drawing order
  // The delete spent revision 34, right after the snapshot.
  EXPECT_EQ(deleted->State.NextRevision, 35u);
  EXPECT_FALSE(p.initiator->Err());
}

TEST(CollabWhiteboard, UnreadReaderQueueEndsTheReadingSession) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  // The writer's own events are drained, which leaves the joiner's queue as the one that fills.
  Drain<WhiteboardEvent> own(p.initiator->Whiteboards());
  Bytes grant =
      Approve(*p.initiator, *p.joiner, p.initiator->RequestWhiteboard(), fc::CollabWhiteboard);
  auto stream = p.initiator->OpenWhiteboardStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  // Eight events fill the joiner's queue and the ninth finds no room. The writer's sends still
  // succeed, since the trouble arises at the other end after the frame has left.
  for (uint32_t i = 0; i < 9; ++i) {
    base::Error err = p.initiator->SendWhiteboard(*stream, Put(uint8_t(i + 1), 0, i));
    ASSERT_FALSE(err) << i << " " << err.text();
  }
  // Err is read after Done, when the reason for the end is settled. A reader that does not keep up
  // loses its session, while a writer in the same position merely gets an error from its send.
  ASSERT_TRUE(p.joiner->Done().WaitFor(5s));
  EXPECT_EQ(p.joiner->Err().text(), "V2_WHITEBOARD_CONSUMER_TIMEOUT");
}

// ---- Annotation ----

TEST(CollabAnnotation, BothEndsDrawAndEachSeesOnlyThePeersInk) {
  Watchdog dog(30s);
  Pair p = OpenPair();
  ASSERT_TRUE(p.initiator && p.joiner);
  const Bytes surface = Random16();
  // The byte limit has to lie between 1 and 65536: 0 and 65537 are refused, and the request below
  // passes with 65536.
  EXPECT_TRUE(base::Is(p.initiator->RequestAnnotation(surface, 1, 0).error(), ErrState));
  EXPECT_TRUE(base::Is(p.initiator->RequestAnnotation(surface, 1, 65537).error(), ErrState));
  // The limit is valid here, so the short surface id is what gets refused, with the annotation
  // protocol's own error.
  EXPECT_TRUE(base::Is(p.initiator->RequestAnnotation(Bytes(15, 1), 1, 4096).error(),
                       an::ErrSurfaceIDInvalid));
  EXPECT_TRUE(p.joiner->PendingRequests().empty());
  Bytes grant = Approve(*p.initiator, *p.joiner, p.initiator->RequestAnnotation(surface, 1, 65536),
                        fc::CollabAnnotation);
  auto stream = p.initiator->OpenAnnotationStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_TRUE(Eventually([&] { return p.joiner->Authority().Streams.size() == 1; }));
  auto initiator_wire = Channel(p.peers.initiator);

  // Both ends write on one stream. The sequences of the two directions are separate, so the order
  // in which these sends interleave does not matter to either reader.
  ASSERT_FALSE(p.initiator->SendAnnotation(*stream, Ink(an::BeginStroke, 0xA)));
  ASSERT_FALSE(p.joiner->SendAnnotation(*stream, Ink(an::BeginStroke, 0xB)));
  ASSERT_FALSE(p.initiator->SendAnnotation(*stream, Ink(an::AppendPoints, 0xA, {{1, 1}, {2, 2}})));
  ASSERT_FALSE(p.joiner->SendAnnotation(*stream, Ink(an::EndStroke, 0xB)));
  // Ink the mirror would refuse stays local and spends no sequence.
  EXPECT_TRUE(base::Is(p.initiator->SendAnnotation(*stream, Ink(an::AppendPoints, 0xC, {{5, 5}})),
                       an::ErrStrokeNotActive));
  EXPECT_TRUE(base::Is(p.initiator->SendAnnotation(*stream, Ink(an::BeginStroke, 0xA)),
                       an::ErrStrokeIDReused));
  EXPECT_EQ(initiator_wire->SentFrames(), 2u);
  ASSERT_FALSE(p.initiator->SendAnnotation(*stream, Ink(an::EndStroke, 0xA)));
  // This stroke stays open. Its event is the one left unread for the close at the end of the test.
  ASSERT_FALSE(p.initiator->SendAnnotation(*stream, Ink(an::BeginStroke, 0xD)));

  // The joiner saw the initiator's four events in order.
  ASSERT_TRUE(Eventually([&] { return p.joiner->Annotations().Size() == 4; }));
  for (uint32_t i = 0; i < 3; ++i) {
    auto e = p.joiner->Annotations().TryPop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StreamID, *stream);
    // The first event takes sequence 1 and leaves 2 as the next. The two refused events fall
    // between the second and third, and the run 2, 3, 4 has no gap for them.
    EXPECT_EQ(e->State.NextSequence, i + 2);
    // The third event ends the stroke, which moves it from Active to Completed with three points:
    // the one from its begin and the two appended.
    if (i == 2) {
      ASSERT_EQ(e->State.Completed.size(), 1u);
      EXPECT_EQ(e->State.Completed[0].StrokeID, Bytes(16, 0xA));
      EXPECT_EQ(e->State.Completed[0].Points.size(), 3u);
      EXPECT_TRUE(e->State.Active.empty());
    }
  }
  // The initiator saw only the joiner's stroke.
  ASSERT_TRUE(Eventually([&] { return p.initiator->Annotations().Size() == 2; }));
  auto first = p.initiator->Annotations().TryPop();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->State.Active.size(), 1u);
  EXPECT_EQ(first->State.Active[0].StrokeID, Bytes(16, 0xB));
  EXPECT_FALSE(p.initiator->Err());
  EXPECT_FALSE(p.joiner->Err());

  // Closing the stream takes its waiting events off both queues.
  EXPECT_EQ(p.joiner->Annotations().Size(), 1u);
  EXPECT_EQ(p.initiator->Annotations().Size(), 1u);
  ASSERT_FALSE(p.joiner->Revoke(grant));
  // The revoking side's queue is empty as soon as Revoke returns, so there is no wait here. The
  // other side learns of the close over the wire and is polled. Document events, by contrast, stay
  // queued after a revocation.
  EXPECT_EQ(p.joiner->Annotations().Size(), 0u);
  ASSERT_TRUE(Eventually([&] { return p.initiator->Authority().Streams.empty(); }));
  EXPECT_EQ(p.initiator->Annotations().Size(), 0u);
  EXPECT_FALSE(p.initiator->Err());
}

// ---- Against a scripted peer ----

// A joiner session and a scripted initiator that advertised `features`.
struct Scripted {
  // Members are destroyed in reverse order, so the session and the scripted peer go before the
  // in-memory pair they talk over.
  PeerPair peers;
  KeyingPair keying;
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<Session> session;
  // The two identifiers are filled in by PeerOpens or SessionOpens and stay empty until one of
  // them has run.
  Bytes grant;
  Bytes stream;
  std::shared_ptr<StreamLink> remote;  // the scripted end of the stream
};

void Start(Scripted& s, Options o, std::vector<fc::Feature> features) {
  s.peers = testsupport::NewPeerPair({});
  s.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto made = ScriptedPeer::New(*ctx, s.peers.initiator, s.keying, 1);
  ASSERT_TRUE(made.ok());
  s.peer = std::move(*made);
  // Opening waits for the peer's advertisement, and this thread plays the peer. Run inline, the
  // call would wait for a record that is sent a few lines below, so it gets a thread of its own.
  auto opening = std::async(std::launch::async, [&s, o] {
    return OpenWithOptions(base::Background(), s.peers.joiner, s.keying.joiner, "joiner", o);
  });
  ASSERT_TRUE(s.peer->Receive(*ctx).ok());  // the session's advertisement
  ASSERT_FALSE(s.peer->Send(*ctx, *fc::MarshalAdvertisement(1, features)));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  s.session = std::move(*opened);
}

// The scripted peer requests `feature`, the session approves, and the
// scripted peer opens a stream under the grant.
void PeerOpens(Scripted& s, fc::Feature feature, const Bytes& descriptor, uint32_t max_bytes) {
  // The steps are a request, its approval, the grant record, a control of kind 101 that announces
  // the stream, the session's answer of kind 102, and then the channel. A failed step leaves
  // s.remote unset, which is what callers check.
  auto ctx = base::Background();
  const Bytes rid = Random16();
  ASSERT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalRequest(fc::Request{1, rid, feature, descriptor, 60000, 1, max_bytes})));
  ASSERT_TRUE(Eventually([&] { return s.session->PendingRequests().size() == 1; }));
  // Approval goes by the request id that the scripted peer chose above; the grant id is the
  // session's choice.
  auto gid = s.session->ApproveRequest(rid);
  ASSERT_TRUE(gid.ok()) << gid.error().text();
  s.grant = *gid;
  auto grant_rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(grant_rec.ok());
  // The grant on the wire has to carry the same id that ApproveRequest returned locally.
  ASSERT_EQ(fc::UnmarshalGrant(*grant_rec)->GrantID, s.grant);
  s.stream = Random16();
  ASSERT_FALSE(
      s.peer->Send(*ctx, *ps::Marshal(ps::Control{101, 1, s.grant, s.stream, feature, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  ASSERT_EQ(ps::Unmarshal(*accept)->Kind, 102u);
  // The channel is opened after the answer, so the session has already agreed to this stream id.
  auto channel = s.peers.initiator->OpenStreamChannel(*ctx, s.stream);
  ASSERT_TRUE(channel.ok());
  s.remote = *channel;
  // The session adds the stream on its own thread; waiting for the table entry ensures that the
  // frames a test sends next find the stream.
  ASSERT_TRUE(Eventually([&] { return s.session->Authority().Streams.size() == 1; }));
}

// The session requests through `request`, the scripted peer grants, and the
// session opens a stream through `open`.
void SessionOpens(Scripted& s, const std::function<base::Result<Bytes>()>& request,
                  const std::function<base::Result<Bytes>(const Bytes&)>& open,
                  uint32_t valid_ms = 60000) {
  // Mirrors PeerOpens with the roles swapped: the session asks and announces, and this thread
  // grants and answers.
  auto ctx = base::Background();
  ASSERT_TRUE(request().ok());
  auto rec = s.peer->Receive(*ctx);
  ASSERT_TRUE(rec.ok());
  auto r = fc::UnmarshalRequest(*rec);
  ASSERT_TRUE(r.ok());
  // The peer makes up the grant id and repeats the request's feature, descriptor and byte limit.
  // The validity comes from the caller, so that a test can have a short-lived grant.
  s.grant = Random16();
  ASSERT_FALSE(s.peer->Send(
      *ctx, *fc::MarshalGrant(fc::Grant{1, r->RequestID, s.grant, r->Feature, r->ResourceDescriptor,
                                        valid_ms, 1, r->MaxBytes})));
  ASSERT_TRUE(Eventually([&] { return s.session->ReceivedGrants().size() == 1; }));
  // Opening does not finish until the 102 answer below, so it runs on another thread while this
  // one reads the announcement and replies.
  auto opener = std::async(std::launch::async, [&] { return open(s.grant); });
  auto announce = s.peer->Receive(*ctx);
  ASSERT_TRUE(announce.ok());
  auto c = ps::Unmarshal(*announce);
  ASSERT_TRUE(c.ok());
  // The stream id was picked by the session, so the answer copies it from the announcement.
  ASSERT_FALSE(s.peer->Send(*ctx, *ps::Marshal(ps::Control{102, 1, s.grant, c->StreamID, 0, 0})));
  auto stream = opener.get();
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  s.stream = *stream;
  // Polling keeps the first stream that turns up; after that the condition holds because s.remote
  // is set.
  ASSERT_TRUE(Eventually([&] {
    auto got = s.peers.initiator->TryAcceptStream();
    if (got.ok() && *got) s.remote = *got;
    return s.remote != nullptr;
  }));
}

pb::ResourceDescriptor PlaybackDescriptor(uint32_t controller, uint32_t interval = 32) {
  return pb::ResourceDescriptor{Random16(), 1, Bytes(32, 0x4d), 60000, controller, interval};
}

// The peer's playback controller. This build's playback Sender seals
// nothing, so the controller checks its key and context with it and seals
// with the protocol's frame steps, as a controller on the wire would.
class Controller {
 public:
  Controller(const KeyingPair& keying, const Bytes& grant, const Bytes& stream,
             const pb::ResourceDescriptor& d) {
    // The key depends on the grant and the feature, not on the stream id. Two controllers built
    // for different streams of one grant therefore derive the same key, and the stream enters
    // through the context below.
    auto key = DeriveFeatureRootKey(keying.root, keying.attempt, keying.generation,
                                    fc::CollabPlayback, grant);
    // A constructor cannot use ASSERT, so a failed derivation is recorded and the key is left
    // empty.
    EXPECT_TRUE(key.ok());
    if (key.ok()) key_ = std::move(*key);
    rc_.Context = pb::Context{keying.generation,     grant,        stream,
                              d.ControllerDirection, d.PlaybackID, d.PlaybackGeneration,
                              d.MediaSHA256,         d.DurationMS};
    rc_.ControllerDirection = d.ControllerDirection;
    rc_.SnapshotInterval = d.SnapshotInterval;
    auto sender = pb::NewSender(key_.view(), rc_, 1);
    EXPECT_TRUE(sender.ok()) << sender.error().text();
    if (sender.ok()) sender_ = std::move(*sender);
  }

  // The next state change, from the current version.
  Bytes Set(pb::State state) {
    // Both counters move when the operation is built, whether or not the frame is sent. The first
    // call gives revision 1 with version 0 going to 1, the second revision 2 with version 1 going
    // to 2; dropping a result thus leaves a gap on purpose.
    pb::Operation op{rc_.Context.PlaybackID,
                     rc_.Context.PlaybackGeneration,
                     next_++,
                     pb::SetState,
                     version_,
                     version_ + 1,
                     0,
                     state};
    ++version_;
    return Seal(op);
  }
  Bytes Seal(const pb::Operation& op) {
    // Works from the operation as given and leaves the counters alone, so a test can seal a
    // revision or version that Set would not produce.
    const Bytes plaintext = *pb::MarshalOperation(op, rc_.Context.DurationMS);
    const base::crypto::Digest32 digest = base::crypto::Sha256(plaintext);
    pb::Header h{rc_.Context.Generation,
                 rc_.Context.GrantID,
                 rc_.Context.LaneID,
                 rc_.Context.Direction,
                 op.PlaybackID,
                 op.PlaybackGeneration,
                 rc_.Context.MediaSHA256,
                 op.Revision,
                 op.Kind,
                 Bytes(digest.begin(), digest.end()),
                 uint32_t(plaintext.size() + 16)};
    // The encoded header does double duty: it is authenticated along with the frame, and the
    // frame's key is derived from it. A header that differs in one field thus leads to another key
    // as well.
    const Bytes aad = *pb::MarshalAAD(h);
    return *protocol::featureframe::SealFrame(*pb::Derive(key_.view(), aad), aad, plaintext);
  }
  uint32_t next() const { return next_; }
  uint32_t version() const { return version_; }
  const pb::ReceiverContext& context() const { return rc_; }
  // Affects the frames sealed from now on, as Seal reads key_ on each call; the check made in the
  // constructor is not repeated.
  void UseKey(base::SecretBytes key) { key_ = std::move(key); }

 private:
  base::SecretBytes key_;
  pb::ReceiverContext rc_;
  std::unique_ptr<pb::Sender> sender_;
  // The revision the next Set will spend, from 1; version_ below is the base for that change and
  // starts at 0.
  uint32_t next_ = 1;
  uint32_t version_ = 0;
};

// The scripted tests advertise the whole list, so a refusal in them does not come from a missing
// feature.
const std::vector<fc::Feature> kAllCollab = {fc::Message, fc::CollabAnnotation,
                                             fc::CollabWhiteboard, fc::CollabDocument,
                                             fc::CollabPlayback};

TEST(CollabPlayback, ControllerStatesArriveNewestKeptAndIdleStreamsClose) {
  Watchdog dog(30s);
  // Declared before `s` so that it outlives the session that reads it.
  SteppedClock clock;
  Scripted s;
  Start(s, SteppedOptions(clock), kAllCollab);
  ASSERT_TRUE(s.session);
  // Direction 1 is the scripted initiator, so the session follows as a reader.
  const pb::ResourceDescriptor d = PlaybackDescriptor(1);
  PeerOpens(s, fc::CollabPlayback, *pb::MarshalResourceDescriptor(d), 65536);
  ASSERT_TRUE(s.remote);
  Controller controller(s.keying, s.grant, s.stream, d);
  auto state = [](uint32_t i) {
    // The position grows with i and odd values play while even ones pause, so the states differ
    // from one another: state(10) is Paused at 1000.
    return pb::State{i % 2 ? pb::Playing : pb::Paused, i * 100, 1000};
  };
  // Eight states fill the queue exactly, before the two that have to displace something.
  for (uint32_t i = 1; i <= 8; ++i) ASSERT_FALSE(SendRawFrame(*s.remote, controller.Set(state(i))));
  ASSERT_TRUE(Eventually([&] { return s.session->Playbacks().Size() == 8; }));
  // Nobody reads: two more states push the oldest ones out instead of
  // stalling the stream.
  for (uint32_t i = 9; i <= 10; ++i)
    ASSERT_FALSE(SendRawFrame(*s.remote, controller.Set(state(i))));
  auto local = Channel(s.peers.joiner);
  ASSERT_TRUE(local);
  // Frame 10 taken off the channel means frame 9 has been published.
  ASSERT_TRUE(Eventually(
      [&] { return s.session->Playbacks().Size() == 8 && local->IncomingFrames().Size() == 0; }));
  std::vector<pb::StateSnapshot> seen;
  // Frame 10 may still be on its way into the queue at this point, so the loop runs until its
  // state, with NextRevision 11, is seen instead of counting to eight.
  while (seen.empty() || seen.back().NextRevision != 11) {
    auto e = Next(s.session->Playbacks());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StreamID, s.stream);
    seen.push_back(e->State);
  }
  // The first state would show NextRevision 2. Publishing frame 9 dropped it, and frame 10 may
  // have dropped the second as well, so the front is 3 or more.
  EXPECT_GE(seen.front().NextRevision, 3u);  // the first state was dropped
  for (size_t i = 1; i < seen.size(); ++i) {
    // Events are dropped from the old end alone, so what remains has no gaps.
    EXPECT_EQ(seen[i].NextRevision, seen[i - 1].NextRevision + 1);
  }
  EXPECT_EQ(seen.back().PlaybackVersion, 10u);
  EXPECT_EQ(seen.back().State, state(10));
  EXPECT_FALSE(s.session->Err());

  // A frame keeps the stream alive; 30 s without one closes it.
  ASSERT_FALSE(SendRawFrame(*s.remote, controller.Set(state(11))));
  // The event has to be seen before the clock moves; otherwise the frame could be counted at the
  // later time.
  ASSERT_TRUE(Next(s.session->Playbacks()));
  clock.Advance(29s);
  ASSERT_FALSE(SendRawFrame(*s.remote, controller.Set(state(12))));
  ASSERT_TRUE(Next(s.session->Playbacks()));
  // By now 58 s have passed since state 11 but 29 s since state 12, so the stream must still be
  // there. The further second makes it 30 and closes it.
  clock.Advance(29s);
  EXPECT_EQ(s.session->Authority().Streams.size(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return s.session->Authority().Streams.empty(); }));
  EXPECT_TRUE(Eventually([&] { return s.remote->IncomingFrames().IsClosed(); }));
  EXPECT_FALSE(s.session->Err());
}

TEST(CollabPlayback, OversizedFrameClosesOnlyTheStreamAndTheGrantKeyCarriesOver) {
  Watchdog dog(30s);
  Scripted s;
  Start(s, FastOptions(), kAllCollab);
  ASSERT_TRUE(s.session);
  const pb::ResourceDescriptor d = PlaybackDescriptor(1);
  PeerOpens(s, fc::CollabPlayback, *pb::MarshalResourceDescriptor(d), 65536);
  ASSERT_TRUE(s.remote);
  {
    Controller controller(s.keying, s.grant, s.stream, d);
    ASSERT_FALSE(SendRawFrame(*s.remote, controller.Set({pb::Playing, 5, 1000})));
    ASSERT_TRUE(Next(s.session->Playbacks()));
  }
  // A playback frame of 1025 bytes costs the stream and leaves the session and the grant in place,
  // unlike an oversized annotation frame, which ends the session.
  ASSERT_FALSE(SendRawFrame(*s.remote, Bytes(1025, 0x42)));
  ASSERT_TRUE(Eventually([&] { return s.session->Authority().Streams.empty(); }));
  EXPECT_TRUE(Eventually([&] { return s.remote->IncomingFrames().IsClosed(); }));
  EXPECT_FALSE(s.session->Err());

  // A second stream under the same grant shares its key.
  auto ctx = base::Background();
  const Bytes second = Random16();
  ASSERT_FALSE(s.peer->Send(
      *ctx, *ps::Marshal(ps::Control{101, 1, s.grant, second, fc::CollabPlayback, 0})));
  auto accept = s.peer->Receive(*ctx);
  ASSERT_TRUE(accept.ok());
  ASSERT_EQ(ps::Unmarshal(*accept)->Kind, 102u);
  auto channel = s.peers.initiator->OpenStreamChannel(*ctx, second);
  ASSERT_TRUE(channel.ok());
  // A new controller starts over at revision 1 and version 0, which fits because the new stream
  // begins with a fresh replica.
  Controller controller(s.keying, s.grant, second, d);
  ASSERT_FALSE(SendRawFrame(**channel, controller.Set({pb::Paused, 7, 2000})));
  auto e = Next(s.session->Playbacks());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->StreamID, second);
  EXPECT_EQ(e->State.State, (pb::State{pb::Paused, 7, 2000}));
  EXPECT_FALSE(s.session->Err());
}

// Each row: what the peer's playback stream carries; every one ends the
// session with `want`.
TEST(CollabPlayback, PeerBreakingTheStreamRulesEndsTheSession) {
  struct Case {
    const char* name;
    uint32_t controller;  // 2 names the session itself
    // Frames are built when the row runs, since they depend on the grant, stream and keys made for
    // that row.
    std::function<std::vector<Bytes>(Controller&, const KeyingPair&)> frames;
    std::string want;
  };
  const pb::State play{pb::Playing, 1, 1000};
  std::vector<Case> cases = {
      {"frame to the controller side", 2,
       [&](Controller& c, const KeyingPair&) { return std::vector<Bytes>{c.Set(play)}; },
       "V2_SESSION_STATE_INVALID"},
      {"frame beyond the rate", 1,
       [&](Controller& c, const KeyingPair&) {
         std::vector<Bytes> out;
         // The 61 changes follow one another correctly, so the replica has no ground to refuse
         // them and the rate limit is what ends the session.
         for (int i = 0; i < 61; ++i) out.push_back(c.Set(play));
         return out;
       },
       "V2_SESSION_STATE_INVALID"},
      {"replayed revision", 1,
       [&](Controller& c, const KeyingPair&) {
         // The very same sealed bytes go out twice, so the second copy repeats revision 1 with an
         // intact seal.
         Bytes f = c.Set(play);
         return std::vector<Bytes>{f, f};
       },
       "PLAYBACK_REVISION_REPLAYED"},
      {"skipped revision", 1,
       [&](Controller& c, const KeyingPair&) {
         // The first frame is built and thrown away; what goes out has revision 2 while the
         // replica still waits for 1.
         c.Set(play);
         return std::vector<Bytes>{c.Set(play)};
       },
       "PLAYBACK_REVISION_GAP"},
      {"stale base version", 1,
       [&](Controller& c, const KeyingPair&) {
         const pb::ReceiverContext& rc = c.context();
         // Revision 1 is the one expected, but the change claims to go from version 4 to 5 on a
         // replica at 0. With the revision right, the version check is the one that answers.
         return std::vector<Bytes>{
             c.Seal(pb::Operation{rc.Context.PlaybackID, 1, 1, pb::SetState, 4, 5, 0, play})};
       },
       "PLAYBACK_VERSION_CONFLICT"},
      {"key of another grant", 1,
       [&](Controller& c, const KeyingPair& k) {
         // Only the grant id in the derivation differs. The header still names the real grant, so
         // the frame looks right until it is opened.
         c.UseKey(*DeriveFeatureRootKey(k.root, k.attempt, k.generation, fc::CollabPlayback,
                                        Bytes(16, 0x77)));
         return std::vector<Bytes>{c.Set(play)};
       },
       "PLAYBACK_AUTHENTICATION_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so the time limit applies to one row and not to the table.
    Watchdog dog(20s);
    SteppedClock clock;  // the rate bucket does not refill by itself
    Scripted s;
    Start(s, SteppedOptions(clock), kAllCollab);
    ASSERT_TRUE(s.session);
    // An interval of 128 is more than the 61 states of the longest row, so no snapshot falls due
    // and the row's own breach decides the result.
    const pb::ResourceDescriptor d = PlaybackDescriptor(c.controller, 128);
    PeerOpens(s, fc::CollabPlayback, *pb::MarshalResourceDescriptor(d), 65536);
    ASSERT_TRUE(s.remote);
    Controller controller(s.keying, s.grant, s.stream, d);
    for (const Bytes& f : c.frames(controller, s.keying)) {
      // An error is no failure here; the remaining frames are pointless once the stream is gone,
      // and the verdict is read from the session below.
      if (SendRawFrame(*s.remote, f)) break;  // the session may have closed it already
    }
    ASSERT_TRUE(s.session->Done().WaitFor(5s));
    EXPECT_EQ(s.session->Err().text(), c.want);
  }
}

// ---- Scripted document and annotation rules ----

TEST(CollabScripted, FrameToTheDocumentWriterEndsTheSession) {
  Watchdog dog(20s);
  Scripted s;
  Start(s, FastOptions(), kAllCollab);
  ASSERT_TRUE(s.session);
  Session* session = s.session.get();
  SessionOpens(
      s, [&] { return session->RequestDocument(); },
      [&](const Bytes& g) { return session->OpenDocumentStream(g); });
  ASSERT_TRUE(s.remote);
  ASSERT_FALSE(session->SendDocument(s.stream, Insert(0, 0, "hi")));
  // The session's own frame has arrived, so the stream is known to work in its proper direction
  // before the breach.
  ASSERT_TRUE(Eventually([&] { return s.remote->IncomingFrames().Size() == 1; }));
  // The bytes are not a sealed frame, yet the result is ErrState: a writer refuses the frame for
  // its direction.
  ASSERT_FALSE(SendRawFrame(*s.remote, Bytes(100, 1)));
  ASSERT_TRUE(session->Done().WaitFor(5s));
  EXPECT_TRUE(base::Is(session->Err(), ErrState)) << session->Err().text();
}

TEST(CollabScripted, EditsNearTheGrantsEndAreRefused) {
  Watchdog dog(20s);
  Options o = FastOptions();
  // The grant is valid for 1000 ms and its last 600 ms refuse edits, which leaves roughly 400 ms
  // in which an edit still reaches the replica.
  o.timings.GrantTail = 600ms;
  o.timings.Tick = 60000ms;  // keep the grant in the table until it is over
  Scripted s;
  Start(s, o, kAllCollab);
  ASSERT_TRUE(s.session);
  Session* session = s.session.get();
  SessionOpens(
      s, [&] { return session->RequestDocument(); },
      [&](const Bytes& g) { return session->OpenDocumentStream(g); }, 1000);
  ASSERT_TRUE(s.remote);
  // Before the tail the replica answers; within it the session refuses
  // before looking at the edit.
  EXPECT_TRUE(
      base::Is(session->SendDocument(s.stream, Insert(3, 0, "x")), doc::ErrVersionConflict));
  EXPECT_TRUE(Eventually(
      [&] { return base::Is(session->SendDocument(s.stream, Insert(3, 0, "x")), ErrState); }));
  // This edit would fit the document, so its refusal is due to the time alone.
  EXPECT_TRUE(base::Is(session->SendDocument(s.stream, Insert(0, 0, "x")), ErrState));
  EXPECT_EQ(s.remote->IncomingFrames().Size(), 0u);
  EXPECT_FALSE(session->Err());
}

TEST(CollabScripted, DocumentFramesBeyondTheRateEndTheReadingSession) {
  Watchdog dog(20s);
  SteppedClock clock;
  Scripted s;
  Start(s, SteppedOptions(clock), kAllCollab);
  ASSERT_TRUE(s.session);
  // Without a reader the event queue would fill after eight edits, and the session could end for
  // that reason instead of the rate.
  Drain<DocumentEvent> reader(s.session->Documents());
  // The scripted initiator writes (direction 1), and the interval of 128 keeps the 61 edits below
  // from needing a snapshot.
  const doc::ResourceDescriptor d{Random16(), 1, 1, 128};
  PeerOpens(s, fc::CollabDocument, *doc::MarshalResourceDescriptor(d), 65536);
  ASSERT_TRUE(s.remote);
  doc::ReceiverContext rc;
  // These values have to agree with the descriptor and with the grant and stream from PeerOpens,
  // or the frames would not open at the session.
  rc.Context = protocol::featureframe::Context{1, s.grant, s.stream, 1};
  rc.DocumentID = d.DocumentID;
  rc.DocumentGeneration = 1;
  rc.WriterDirection = 1;
  rc.SnapshotInterval = 128;
  // The document sender takes the root key as it is, whereas the playback controller above derives
  // a feature key first.
  auto writer = doc::NewSender(s.keying.root, rc, 1);
  ASSERT_TRUE(writer.ok());
  // The edits are in order and the clock stands still, so the bucket gets no refill and the rate
  // is what breaks.
  for (uint32_t i = 0; i < 61; ++i) {
    auto frame = (*writer)->Seal(Insert(i, i, "r"));
    ASSERT_TRUE(frame.ok());
    // The session may already have closed the channel, in which case the remaining edits are not
    // needed.
    if (SendRawFrame(*s.remote, *frame)) break;
  }
  ASSERT_TRUE(s.session->Done().WaitFor(5s));
  EXPECT_TRUE(base::Is(s.session->Err(), ErrState)) << s.session->Err().text();
}

TEST(CollabScripted, AnnotationFrameOver512BytesEndsTheSession) {
  Watchdog dog(20s);
  Scripted s;
  Start(s, FastOptions(), kAllCollab);
  ASSERT_TRUE(s.session);
  PeerOpens(s, fc::CollabAnnotation,
            *an::MarshalSurfaceDescriptor(an::SurfaceDescriptor{Random16(), 1}), 4096);
  ASSERT_TRUE(s.remote);
  // The frame is far below the 4096 bytes requested for the grant, so the limit on a single frame
  // is what it breaks. ErrState below, and not an authentication error, fits a refusal by size.
  ASSERT_FALSE(SendRawFrame(*s.remote, Bytes(513, 1)));
  ASSERT_TRUE(s.session->Done().WaitFor(5s));
  EXPECT_TRUE(base::Is(s.session->Err(), ErrState)) << s.session->Err().text();
}

}  // namespace
}  // namespace kestry::peersession
