// Device health, network diagnostics, service status and log tail: the
// requester asks the peer to produce, the producer collects and seals one
// local value per call, held to the descriptor's interval by the stream's
// pacers, and the consumer opens and publishes what arrives.
//
// The three snapshot features share one stream set-up, one collect path and
// one publish path, told apart by their traits; the log tail produces from a
// log catalog through its adapter instead of collecting a snapshot. Both end
// in the same paced, guarded send.
#include "internal/peersession/diagnostics/diagnostics.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/devicehealth/devicehealth.h"
#include "internal/networkdiagnostics/networkdiagnostics.h"
#include "internal/peersession/bundle/bundle.h"
#include "internal/peersession/family.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_internal.h"
#include "internal/servicestatus/servicestatus.h"

namespace kestry::peersession::diagnostics {

using std::chrono::milliseconds;

namespace {

// Receive bound of every health, network, service and log stream channel:
// the longest frame of these records, and the frames that may wait unread.
constexpr int64_t kDiagnosticFrameBytes = 1024;
// With the frame bound above, one stream can hold at most 4 x 1024 = 4096 unread bytes.
constexpr int64_t kDiagnosticQueuedFrames = 4;
// One bound serves all four record packages, so a package whose frame limit changes stops the
// build here instead of having its legal frames refused by the channel.
static_assert(kDiagnosticFrameBytes == int64_t(dh::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(nd::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(ss::MaxFrameBytes) &&
              kDiagnosticFrameBytes == int64_t(lt::MaxFrameBytes));

// The drop callback for log events wherever one is discarded unread: in a failed publish, when its
// stream closes, and when the family is cleaned up.
void WipeLogEvent(LogEvent& e) {
  base::Wipe(e.StreamID);
  base::Wipe(e.Event.TailID);
}

// The types a snapshot feature's records come in.
template <typename DescriptorT, typename ContextT, typename ReceiverContextT, typename SenderT,
          typename ReceiverT, typename SnapshotT>
struct SnapshotTypes {
  using Descriptor = DescriptorT;
  using Context = ContextT;
  using ReceiverContext = ReceiverContextT;
  using Sender = SenderT;
  using Receiver = ReceiverT;
  using Snapshot = SnapshotT;
  using Event = StateEvent<SnapshotT>;
  using Producer = SenderT;
  // A snapshot replaces what was kept of the stream before.
  static constexpr bool kNewestOnly = true;
  // Gives senders and the log adapter the same closing call, so FeatureEnds::Close need not know
  // which of the two it holds.
  static void CloseProducer(SenderT& sender) { sender.Close(); }
};

// What tells the snapshot features apart: their records and codecs, the
// fields their frames are bound to beyond the common ones, and where their
// events go.
struct HealthTraits : SnapshotTypes<dh::ResourceDescriptor, dh::Context, dh::ReceiverContext,
                                    dh::Sender, dh::Receiver, dh::Snapshot> {
  // collectSnapshot compares this with the feature of the stream's grant before the ends are cast
  // to FeatureEnds of these traits. A wrong value would let that cast reach an object of another
  // type.
  static constexpr fc::Feature kFeature = fc::DeviceHealthRead;
  static constexpr auto Unmarshal = &dh::UnmarshalResourceDescriptor;
  static constexpr auto NewReceiver = &dh::NewReceiverWithClock;
  static constexpr auto Marshal = &dh::MarshalSnapshot;
  static constexpr auto WipeValue = &dh::WipeSnapshot;
  // What a collect that comes too early returns. Each package has its own error value, so a caller
  // compares against the one of the feature it asked for.
  static const base::Error& IntervalRefusal() { return dh::ErrIntervalNotElapsed; }
  static const base::Error& ConsumerTimeout() { return ErrHealthConsumerTimeout; }
  // Adds the health fields to a context whose common fields are already filled. Both sides read
  // them from the same granted descriptor, so the sender's and the receiver's contexts agree.
  static void Bind(const Descriptor& d, Context& c) {
    c.HealthID = d.HealthID;
    c.HealthGeneration = d.HealthGeneration;
    c.FieldSet = d.FieldSet;
  }
  static auto NewSender(base::ByteView key, const Context& c, const PacerClock& clock) {
    return dh::NewSenderWithClock(key, c, clock);
  }
  static base::Queue<Event>& Queue(DiagnosticsFamily& f) { return f.health; }
  // Does nothing for a health event, but the publish, removal and drain helpers all take a drop
  // function, so the traits must supply one.
  static void Drop(Event&) {}
};

struct NetworkTraits : SnapshotTypes<nd::ResourceDescriptor, nd::Context, nd::ReceiverContext,
                                     nd::Sender, nd::Receiver, nd::Snapshot> {
  static constexpr fc::Feature kFeature = fc::NetworkDiagnosticsRead;
  static constexpr auto Unmarshal = &nd::UnmarshalResourceDescriptor;
  static constexpr auto NewReceiver = &nd::NewReceiverWithClock;
  static constexpr auto Marshal = &nd::MarshalSnapshot;
  static constexpr auto WipeValue = &nd::WipeSnapshot;
  static const base::Error& IntervalRefusal() { return nd::ErrIntervalNotElapsed; }
  static const base::Error& ConsumerTimeout() { return ErrNetworkConsumerTimeout; }
  static void Bind(const Descriptor& d, Context& c) {
    c.DiagnosticsID = d.DiagnosticsID;
    c.DiagnosticsGeneration = d.DiagnosticsGeneration;
    c.OperationSet = d.OperationSet;
  }
  // The network and service senders take one argument more than the health sender. Wrapping the
  // call gives buildSnapshotStreamLocked one shape for all three.
  static auto NewSender(base::ByteView key, const Context& c, const PacerClock& clock) {
    return nd::NewSenderWithClockAndRevision(key, c, clock, 1);
  }
  static base::Queue<Event>& Queue(DiagnosticsFamily& f) { return f.network; }
  static void Drop(Event&) {}
};

struct ServiceTraits : SnapshotTypes<ss::ResourceDescriptor, ss::Context, ss::ReceiverContext,
                                     ss::Sender, ss::Receiver, ss::Snapshot> {
  static constexpr fc::Feature kFeature = fc::ServiceStatusRead;
  static constexpr auto Unmarshal = &ss::UnmarshalResourceDescriptor;
  static constexpr auto NewReceiver = &ss::NewReceiverWithClock;
  static constexpr auto Marshal = &ss::MarshalSnapshot;
  static constexpr auto WipeValue = &ss::WipeSnapshot;
  static const base::Error& IntervalRefusal() { return ss::ErrIntervalNotElapsed; }
  static const base::Error& ConsumerTimeout() { return ErrServiceConsumerTimeout; }
  // Besides the ids, the service context carries the sealed-byte limit, which ValidService
  // requires to equal the MaxBytes of the request.
  static void Bind(const Descriptor& d, Context& c) {
    c.StatusID = d.StatusID;
    c.StatusGeneration = d.StatusGeneration;
    c.ServiceIdentifier = d.ServiceIdentifier;
    c.FieldSet = d.FieldSet;
    c.MaximumSealedBytes = d.MaximumSealedBytes;
  }
  static auto NewSender(base::ByteView key, const Context& c, const PacerClock& clock) {
    return ss::NewSenderWithClockAndRevision(key, c, clock, 1);
  }
  static base::Queue<Event>& Queue(DiagnosticsFamily& f) { return f.service; }
  static void Drop(Event& e) {
    base::Wipe(e.StreamID);
    base::Wipe(e.State.StatusID);
  }
};

// The log tail's records and events; its producer is the log adapter.
struct LogTraits {
  using Producer = logtail::Adapter;
  using Receiver = lt::Receiver;
  // A log event joins what was kept of the stream before.
  static constexpr bool kNewestOnly = false;
  static constexpr auto Marshal = &lt::MarshalEvent;
  static constexpr auto WipeValue = &lt::WipeEvent;
  static base::Queue<LogEvent>& Queue(DiagnosticsFamily& f) { return f.logs; }
  static void Drop(LogEvent& e) { WipeLogEvent(e); }
  // The adapter's Close can report an error, but a closing stream has no caller to hand it to.
  // Where there is one, as in collectLogOn, the error is joined to the result instead.
  static void CloseProducer(logtail::Adapter& adapter) { adapter.Close().IgnoreError(); }
};

}  // namespace

// The ends of one diagnostics stream of the feature `Traits` describes.
template <typename Traits>
class FeatureEnds : public DiagnosticEnds {
 public:
  // Null on the consuming side. Producer() and the stream test in CollectLog both read the side
  // from this pointer.
  std::unique_ptr<typename Traits::Producer> producer;  // producing side only
  // Built on both sides. On the producing side it lets Capture open a frame that this side sealed
  // itself.
  std::unique_ptr<typename Traits::Receiver> receiver;

  bool Producer() const override { return producer != nullptr; }
  // Turns a sealed frame back into its plain encoded record: open, marshal, wipe. `newest_only` is
  // written only once the frame has opened, so a caller must not read it after an error from the
  // receiver.
  base::Result<base::Bytes> Capture(base::ByteView frame, bool* newest_only) override {
    if (!receiver) return ErrState;
    auto value = receiver->Receive(frame);
    if (!value.ok()) return value.error();
    *newest_only = Traits::kNewestOnly;
    auto encoded = Traits::Marshal(*value);
    // Runs before the result is looked at, so the decoded value is wiped whether or not
    // marshalling worked.
    Traits::WipeValue(*value);
    return encoded;
  }
  // Closes the producer, then the receiver, and then takes this stream's unread events back out of
  // the family's shared queue, passing each to the traits' Drop. Events of other streams stay
  // queued.
  void Close(DiagnosticsFamily& family, const base::Bytes& stream_id) override {
    if (producer) Traits::CloseProducer(*producer);
    if (receiver) {
      receiver->Close();
      RemoveStreamEvents(Traits::Queue(family), stream_id, &Traits::Drop);
    }
  }
};

// Named for the stream record, which reaches the log adapter through it.
class LogEnds final : public FeatureEnds<LogTraits> {};

// ---- Stream set-up and close ----

void DiagnosticsFamily::buildPacingLocked(DiagnosticStream& d, bool producer,
                                          uint32_t interval_ms) {
  // The same descriptor interval drives both pacers, so the consumer expects frames at the pace
  // the producer is held to.
  const milliseconds interval(interval_ms);
  // Made on both sides. Other methods here take its presence to mean that the stream is paced,
  // while the producer pacer below exists on the producing side only and so also tells which side
  // this is.
  d.receive_pacer = std::make_unique<ReceivePacer>(s_.life_, s_.timings_.DiagnosticClock, interval);
  if (producer) {
    d.producer_pacer =
        std::make_unique<ProducerPacer>(s_.life_, s_.timings_.DiagnosticClock, interval);
  }
  // Starts the idle period at set-up, so a stream that has not carried a frame yet is measured
  // from its creation.
  d.activity.Touch(s_.diagnosticNow());
}

// Picks the builder by the granted feature. The traits chosen here fix the real type of the
// stream's ends, and later casts rely on the same pairing of feature and traits. Any other feature
// is refused with ErrState.
base::Error DiagnosticsFamily::BuildStreamLocked(const StreamPtr& st) {
  s_.mu_.AssertHeld();
  switch (st->grant->grant.Feature) {
    case fc::DeviceHealthRead:
      return buildSnapshotStreamLocked<HealthTraits>(st);
    case fc::NetworkDiagnosticsRead:
      return buildSnapshotStreamLocked<NetworkTraits>(st);
    case fc::ServiceStatusRead:
      return buildSnapshotStreamLocked<ServiceTraits>(st);
    case fc::LogTail:
      return buildLogStreamLocked(st);
    default:
      return ErrState;
  }
}

// Builds the receiver, then on the producing side the sender, then limits the channel. The receive
// hook and the stream's state are set only after the last step that can fail, so a failed build
// leaves a stream that Owns does not recognise.
template <typename Traits>
base::Error DiagnosticsFamily::buildSnapshotStreamLocked(const StreamPtr& st) {
  KESTRY_ASSIGN_OR_RETURN(typename Traits::Descriptor d,
                          Traits::Unmarshal(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, s_.featureRootKeyLocked(st->grant->grant));
  typename Traits::Context c;
  c.Generation = s_.generation_;
  c.GrantID = st->grant->grant.GrantID;
  c.LaneID = st->id;
  // The producer's direction on both sides, not this side's own. Sealing and opening use the same
  // context, and a frame would not match if each side entered its own direction.
  c.Direction = d.ProducerDirection;
  c.MinimumIntervalMS = d.MinimumIntervalMS;
  c.MaximumSnapshots = d.MaximumSnapshots;
  Traits::Bind(d, c);
  const PacerClock clock = s_.timings_.DiagnosticClock;
  typename Traits::ReceiverContext rc;
  rc.Context = c;
  rc.ProducerDirection = d.ProducerDirection;
  auto ends = std::make_unique<FeatureEnds<Traits>>();
  KESTRY_ASSIGN_OR_RETURN(ends->receiver, Traits::NewReceiver(key.view(), rc, clock));
  // The descriptor names the producing direction, so the same code run at both ends makes a sender
  // at exactly one of them.
  const bool producer = d.ProducerDirection == s_.direction_;
  if (producer) {
    auto made = Traits::NewSender(key.view(), c, clock);
    if (!made.ok()) {
      // The state through which StreamClosingLocked would close the receiver is not attached yet,
      // so every failure from here on must close by hand what has been built.
      ends->receiver->Close();
      return made.error();
    }
    ends->producer = std::move(*made);
  }
  // The stream's channel carries frames of at most 1024 bytes either way and
  // holds at most 4 unread: the Peer closes it on anything beyond that.
  if (base::Error err =
          s_.peer_->LimitStreamReceive(st->id, kDiagnosticFrameBytes, kDiagnosticQueuedFrames)) {
    ends->receiver->Close();
    if (ends->producer) ends->producer->Close();
    return err;
  }
  // The receiver is reached through the record the loop hands in, which owns
  // it for as long as the loop runs.
  st->feature_receive = [](Session&, const std::shared_ptr<Stream>& s, base::ByteView frame,
                           PublishStep* out) -> base::Error {
    // The cast holds because this lambda is made per traits type, in the same function that
    // created the ends with that type. The frame is opened here, while queueing and activity wait
    // for the step handed back in `out`.
    auto got = static_cast<FeatureEnds<Traits>&>(*StateOf(*s).ends).receiver->Receive(frame);
    if (!got.ok()) return got.error();
    *out = [s, snap = std::move(*got)](Session& self, bool* quiet) mutable {
      // A snapshot that opened counts as activity even if publishing it then fails. The log tail
      // differs: its step touches the activity only after a publish without error.
      StateOf(*s).activity.Touch(self.diagnosticNow());
      return self.publish<typename Traits::Event>(s, Traits::Queue(Of(self)),
                                                  typename Traits::Event{s->id, std::move(snap)},
                                                  Traits::ConsumerTimeout(), quiet, &Traits::Drop);
    };
    return base::Error();
  };
  auto diagnostic = std::make_shared<DiagnosticStream>();
  diagnostic->ends = std::move(ends);
  buildPacingLocked(*diagnostic, producer, d.MinimumIntervalMS);
  // One collect per interval, starting full.
  const milliseconds interval(d.MinimumIntervalMS);
  // Tokens per second: an interval of 5000 ms gives 0.2, and 1000 ms gives 1. An interval of 0
  // would divide by zero, so it becomes an infinite rate, which means no limit.
  const double rate = interval.count() > 0 ? 1000.0 / double(interval.count())
                                           : std::numeric_limits<double>::infinity();
  diagnostic->collect_rate =
      std::make_unique<base::TokenBucket>(rate, 1, s_.timings_.DiagnosticClock);
  // Attaching the state is what makes Owns true, so it comes last, when the ends and both pacers
  // are ready for the methods that read them.
  st->state = std::move(diagnostic);
  return base::Error();
}

// A stream whose build failed has no state and nothing to close. The state stays attached
// afterwards, so a receive loop or a send still holding the record finds closed objects, not null
// pointers.
void DiagnosticsFamily::StreamClosingLocked(const StreamPtr& st, CloseList&) {
  s_.mu_.AssertHeld();
  if (!Owns(*st)) return;
  DiagnosticStream& d = StateOf(*st);
  if (d.producer_pacer) d.producer_pacer->Close();
  if (d.receive_pacer) d.receive_pacer->Close();
  if (d.ends) d.ends->Close(*this, st->id);
}

// Reads the same diagnostic clock as the Touch calls. A time from another clock would make the
// idle span meaningless.
bool DiagnosticsFamily::IdleLocked(const Stream& st) {
  s_.mu_.AssertHeld();
  return Owns(st) && StateOf(st).receive_pacer &&
         StateOf(st).activity.IdleAt(s_.diagnosticNow(), s_.timings_.DiagnosticIdle);
}

// ---- Receiving ----

bool DiagnosticsFamily::FrameAllowed(const Stream& st, size_t bytes) {
  // A longer frame never gets here past the channel's receive bound; the
  // length test is a second guard.
  if (!Owns(st) || !StateOf(st).receive_pacer) return true;
  // The producing side only sends, so even a one-byte frame arriving there is refused. On the
  // consuming side 1024 bytes pass and 1025 do not; the health limit can stand for all four
  // packages because of the static_assert above.
  return !StateOf(st).producer_pacer && bytes <= dh::MaxFrameBytes;
}

// Runs `open` inside the receive pacer, which gets a test of whether the stream is still live. The
// test holds its own reference to the record, so the record outlives any wait. A stream without a
// pacer is opened directly.
base::Error DiagnosticsFamily::ReceiveFrame(const StreamPtr& st,
                                            const std::function<base::Error()>& open) {
  ReceivePacer* pacer = Owns(*st) ? StateOf(*st).receive_pacer.get() : nullptr;
  if (!pacer) return open();
  return pacer->Receive([this, st](PacerTime) { return s_.streamLive(st); }, open);
}

// Tells a receiver's idle and duration limits from other errors. Each snapshot package has its own
// error values, so all three sets are compared without looking at the stream's feature.
bool DiagnosticsFamily::ReceiveLimit(const Stream& st, const base::Error& err) {
  if (!Owns(st) || !StateOf(st).receive_pacer) return false;
  return base::Is(err, dh::ErrIdleTimeout) || base::Is(err, dh::ErrDurationExceeded) ||
         base::Is(err, nd::ErrIdleTimeout) || base::Is(err, nd::ErrDurationExceeded) ||
         base::Is(err, ss::ErrIdleTimeout) || base::Is(err, ss::ErrDurationExceeded);
}

// ---- Requests ----

base::Result<base::Bytes> DiagnosticsFamily::RequestHealth() {
  dh::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.HealthID, base::crypto::RandomBytes(dh::IDBytes));
  d.HealthGeneration = 1;
  // Names the peer as producer: 3 - 1 is 2 and 3 - 2 is 1, so the result is the other of the two
  // directions.
  d.ProducerDirection = 3 - s_.direction_;
  d.FieldSet = dh::FieldSetV1;
  // At one snapshot every 5 seconds, the 12 allowed below last about a minute.
  d.MinimumIntervalMS = 5000;
  d.MaximumSnapshots = 12;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, dh::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::DeviceHealthRead, descriptor, 65536);
}

base::Result<base::Bytes> DiagnosticsFamily::RequestNetwork() {
  nd::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.DiagnosticsID, base::crypto::RandomBytes(kIDBytes));
  d.DiagnosticsGeneration = 1;
  d.ProducerDirection = 3 - s_.direction_;
  d.OperationSet = nd::OperationCurrentSessionPath;
  // A faster pace than health: 120 snapshots, one a second, last about two minutes.
  d.MinimumIntervalMS = 1000;
  d.MaximumSnapshots = 120;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, nd::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::NetworkDiagnosticsRead, descriptor, 524288);
}

base::Result<base::Bytes> DiagnosticsFamily::RequestService() {
  ss::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.StatusID, base::crypto::RandomBytes(kIDBytes));
  d.StatusGeneration = 1;
  d.ProducerDirection = 3 - s_.direction_;
  d.ServiceIdentifier = ss::ServiceKestryRuntime;
  d.FieldSet = ss::FieldSetV1;
  d.MinimumIntervalMS = 1000;
  d.MaximumSnapshots = 300;
  // Must stay equal to the byte count passed to requestFeature below, because ValidService turns
  // down a request in which the two differ.
  d.MaximumSealedBytes = 262144;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, ss::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::ServiceStatusRead, descriptor, 262144);
}

// Owns is tested before `fits`, because `fits` reads the state through StateOf, which does not
// check it. Beyond that, the stream needs its channel, the acceptance and an active ledger entry
// at `now`.
bool DiagnosticsFamily::producingLocked(const Stream& st, Time now, bool (*fits)(const Stream&)) {
  return Owns(st) && fits(st) && st.channel && st.accepted && st.grant->ledger->Active(st.id, now);
}

// Gives a send its context, which ends at the send deadline or at the grant's expiry, whichever is
// earlier. With a 5 second deadline and 3 seconds of grant left it ends after 3, provided
// GrantTail is no more than that; a grant with less than GrantTail left is refused. The caller
// owns the cancel function in the pair.
base::Result<DiagnosticsFamily::SendWindow> DiagnosticsFamily::sendWindow(const Stream& st,
                                                                          Time start) {
  if (st.grant->expires - start < s_.timings_.GrantTail) return ErrState;
  return base::WithDeadline(s_.life_,
                            std::min(st.grant->expires, start + s_.timings_.SendDeadline));
}

// The ids are copies taken under `mu_`, and a stream may close before the caller uses its id, so
// the collect calls look it up again. The interval is not checked here: a listed stream can still
// be refused as too early.
std::vector<base::Bytes> DiagnosticsFamily::Collectible(fc::Feature feature) {
  base::MutexLock lock(s_.mu_);
  std::vector<base::Bytes> out;
  if (!s_.available()) return out;
  const Time now = Now();
  for (auto& [id, st] : s_.streams_) {
    if (st->grant->grant.Feature == feature && producingLocked(*st, now, [](const Stream& s) {
          return bool(StateOf(s).producer_pacer);
        })) {
      out.push_back(id);
    }
  }
  return out;
}

// ---- Collecting and sending ----

base::Error DiagnosticsFamily::CollectHealth(base::ByteView stream_id) {
  return collectSnapshot<HealthTraits>(stream_id, [](const base::Context* ctx, dh::Sender& sender) {
    devicehealth::Adapter adapter = devicehealth::NewAdapter();
    return adapter.CollectAndSeal(ctx, sender);
  });
}

base::Error DiagnosticsFamily::CollectNetwork(base::ByteView stream_id) {
  return collectSnapshot<NetworkTraits>(stream_id,
                                        [this](const base::Context* ctx, nd::Sender& sender) {
                                          // The adapter gets only a raw pointer, so the source is
                                          // declared first and thereby outlives it.
                                          auto source = s_.peer_->NewPathSource();
                                          networkdiagnostics::Adapter adapter(source.get());
                                          return adapter.CollectAndSeal(ctx, sender);
                                        });
}

base::Error DiagnosticsFamily::CollectService(base::ByteView stream_id) {
  return collectSnapshot<ServiceTraits>(
      stream_id, [this](const base::Context* ctx, ss::Sender& sender) -> base::Result<base::Bytes> {
        servicestatus::Adapter adapter = servicestatus::NewAdapter();
        auto sealed = adapter.CollectAndSeal(ctx, &sender);
        // A source that could not be cleaned up ends the session as well.
        if (!sealed.ok() && base::Is(sealed.error(), servicestatus::ErrCleanupFailed)) {
          s_.fail(sealed.error());
        }
        return sealed;
      });
}

template <typename Traits>
base::Error DiagnosticsFamily::collectSnapshot(base::ByteView stream_id,
                                               const CollectFunc<Traits>& collect) {
  // A second operation is refused at once instead of waiting for the first. The guard on the next
  // line adopts the lock taken here and releases it on every return.
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  // Owns must come first in the test, since StateOf casts without checking. Asking for a producer
  // pacer keeps the consuming side from collecting.
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, s_.sendStream(stream_id, [](const Stream& s) {
    return Owns(s) && s.grant->grant.Feature == Traits::kFeature && StateOf(s).producer_pacer;
  }));
  // The false marks a failure that need not end the session, such as a refused interval. Failures
  // after sealing have already gone through sendFailure with true in sendDiagnosticFrame.
  return s_.sendFailure(st, collectSnapshotOn<Traits>(st, collect), false);
}

template <typename Traits>
base::Error DiagnosticsFamily::collectSnapshotOn(const StreamPtr& st,
                                                 const CollectFunc<Traits>& collect) {
  DiagnosticStream& d = StateOf(*st);
  // Nothing is collected or sealed before the producer pacer would let the
  // frame go out at once: a frame sealed early would wait for the pacer past
  // the send deadline. (The pacer's lock comes before mu_.)
  if (!d.producer_pacer->ReadyNow() || !d.collect_rate->Allow(1)) {
    // The pacer is asked first, so a call it turns away does not spend the bucket's single token.
    return Traits::IntervalRefusal();
  }
  // The token taken above is not given back if this or the collection fails, so a failing source
  // is also tried no more than once per interval.
  KESTRY_ASSIGN_OR_RETURN(SendWindow window, sendWindow(*st, Now()));
  const base::ContextPtr& ctx = window.first;
  CancelOnExit cancel_on_exit{window.second};
  // The feature check above makes these the stream's snapshot ends. A
  // refused collection or seal leaves the session as it was.
  auto& ends = static_cast<FeatureEnds<Traits>&>(*d.ends);
  // The producer is not null here: the stream was chosen for its producer pacer, and
  // buildPacingLocked makes that only when a sender was built.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes sealed, collect(ctx.get(), *ends.producer));
  WipeOnExit wipe{sealed};
  return sendDiagnosticFrame(*ctx, st, sealed);
}

// Takes a sealed frame through the limits in order: the grant's byte budget, the session's send
// rate, then the guarded send inside the stream's own pacer. Both the snapshot and the log path
// end here.
base::Error DiagnosticsFamily::sendDiagnosticFrame(const base::Context& ctx, const StreamPtr& st,
                                                   base::ByteView sealed) {
  // The frame is sealed already: one that cannot go out leaves a gap the
  // consumer refuses, so failing here fails the session, unless the stream
  // has closed under the send.
  auto reservation =
      st->grant->ledger->Reserve(st->id, s_.direction_, int64_t(sealed.size()), Now());
  if (!reservation.ok()) return s_.sendFailure(st, reservation.error(), true);
  // Without this, a rate wait that runs into the deadline would leave the frame's bytes reserved
  // in the grant's ledger.
  ReleaseOnExit release{*reservation};
  if (base::Error err = s_.send_rate_.Wait(ctx, int64_t(sealed.size()))) {
    return s_.sendFailure(st, err, true);
  }
  return s_.guardedSend(
      ctx, st, sealed, *reservation,
      [&]() {
        s_.mu_.AssertHeld();  // guardedSend runs it under mu_
        // A sent frame counts as activity. The producing side receives no frames on this stream,
        // so it would otherwise look idle while it is sending.
        StateOf(*st).activity.Touch(s_.diagnosticNow());
        // What went out may go into a bundle later; a capture failure fails
        // the send.
        return bundle::BundleFamily::Of(s_).CaptureLocked(st, sealed);
      },
      [&](const std::function<base::Error()>& send) {
        // guardedSend passes its actual send in as `send`. Running it inside the pacer holds the
        // frame to the interval and lets the pacer ask again whether the stream is still live.
        return StateOf(*st).producer_pacer->Send(
            ctx, [this, st](PacerTime) { return s_.streamLive(st); }, send);
      });
}

// ---- Log tail ----

base::Error DiagnosticsFamily::buildLogStreamLocked(const StreamPtr& st) {
  KESTRY_ASSIGN_OR_RETURN(lt::ResourceDescriptor d,
                          lt::UnmarshalResourceDescriptor(st->grant->grant.ResourceDescriptor));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes key, s_.featureRootKeyLocked(st->grant->grant));
  // Filled in place, because the receiver and the producing adapter are both made from this one
  // record and so are bound to identical fields.
  lt::ReceiverContext rc;
  rc.Context.Generation = s_.generation_;
  rc.Context.GrantID = st->grant->grant.GrantID;
  rc.Context.LaneID = st->id;
  rc.Context.Direction = d.ProducerDirection;
  rc.Context.TailID = d.TailID;
  rc.Context.TailGeneration = d.TailGeneration;
  rc.Context.SourceIdentifier = d.SourceIdentifier;
  rc.Context.FieldSet = d.FieldSet;
  rc.Context.MinimumIntervalMS = d.MinimumIntervalMS;
  rc.Context.MaximumEvents = d.MaximumEvents;
  rc.Context.MaximumSealedBytes = d.MaximumSealedBytes;
  // Not taken from the descriptor: both sides enter the same constant, which keeps their contexts
  // equal.
  rc.Context.SourceGeneration = 1;
  rc.ProducerDirection = d.ProducerDirection;
  KESTRY_ASSIGN_OR_RETURN(auto receiver,
                          lt::NewReceiverWithClock(key.view(), rc, s_.timings_.DiagnosticClock));
  const bool producer = d.ProducerDirection == s_.direction_;
  auto ends = std::make_unique<LogEnds>();
  if (producer) {
    if (!s_.log_catalog_) {
      // The receiver stays a local variable until the last step that can fail has passed, so each
      // failure path closes it directly and not through `ends`.
      receiver->Close();
      return logtail::ErrSourceUnavailable;
    }
    // The source gets the descriptor's own limits, so it works to the same interval, event count
    // and byte total that the receiver's context is built with.
    logtail::Options o;
    o.TailID = d.TailID;
    o.TailGeneration = d.TailGeneration;
    o.ProducerDirection = s_.direction_;
    o.MinimumEventInterval = milliseconds(d.MinimumIntervalMS);
    o.MaximumEventCount = d.MaximumEvents;
    o.MaximumTotalSealedBytes = d.MaximumSealedBytes;
    auto source = logtail::NewSourceWithOptions(s_.log_catalog_, 1, o);
    if (!source.ok()) {
      receiver->Close();
      return source.error();
    }
    auto adapter =
        logtail::NewAdapterWithClock(*source, key.view(), rc, s_.timings_.DiagnosticClock);
    if (!adapter.ok()) {
      receiver->Close();
      // With no adapter made, nothing else will close the source, so it is closed here. Once the
      // adapter exists, only the adapter is closed. Join keeps the close error alongside the first
      // one.
      base::Error close_err = *source ? (*source)->Close() : base::Error();
      return base::Join(adapter.error(), close_err);
    }
    ends->producer = std::move(*adapter);
  }
  if (base::Error err =
          s_.peer_->LimitStreamReceive(st->id, kDiagnosticFrameBytes, kDiagnosticQueuedFrames)) {
    receiver->Close();
    if (!ends->producer) return err;
    base::Error close_err = ends->producer->Close();
    return base::Join(err, close_err);
  }
  ends->receiver = std::move(receiver);
  // The receiver is reached through the record the loop hands in, which owns
  // it for as long as the loop runs.
  st->feature_receive = [](Session&, const std::shared_ptr<Stream>& s, base::ByteView frame,
                           PublishStep* out) -> base::Error {
    auto got = StateOf(*s).log->receiver->Receive(frame);
    if (!got.ok()) return got.error();
    *out = [s, event = std::move(*got)](Session& self, bool* quiet) mutable {
      base::Error err = self.publish<LogEvent>(s, Of(self).logs, LogEvent{s->id, std::move(event)},
                                               ErrLogConsumerTimeout, quiet, &WipeLogEvent);
      // An event that could not be published leaves the idle period running.
      if (!err) StateOf(*s).activity.Touch(self.diagnosticNow());
      return err;
    };
    return base::Error();
  };
  auto diagnostic = std::make_shared<DiagnosticStream>();
  // Taken before the move below empties `ends`. The object itself does not move, so the pointer
  // stays valid as long as the stream's state owns it. It also gives the log path a typed way to
  // the ends without a cast.
  diagnostic->log = ends.get();
  diagnostic->ends = std::move(ends);
  buildPacingLocked(*diagnostic, producer, d.MinimumIntervalMS);
  st->state = std::move(diagnostic);
  return base::Error();
}

base::Result<base::Bytes> DiagnosticsFamily::RequestLog(uint32_t max_bytes) {
  // Accepts 1 to 65536; 65536 itself passes and 65537 is refused before anything is sent.
  if (max_bytes == 0 || max_bytes > 65536) return ErrState;
  lt::ResourceDescriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.TailID, base::crypto::RandomBytes(kIDBytes));
  d.TailGeneration = 1;
  d.ProducerDirection = 3 - s_.direction_;
  d.SourceIdentifier = lt::SourceKestryRuntime;
  d.FieldSet = lt::FieldSetStructuredSafe;
  d.MinimumIntervalMS = 50;
  // Whichever limit comes first ends the tail: with 65536 bytes granted, 64 frames of the full
  // 1024 bytes use up the budget long before 256 events.
  d.MaximumEvents = 256;
  d.MaximumSealedBytes = max_bytes;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes descriptor, lt::MarshalResourceDescriptor(d));
  return s_.requestFeature(fc::LogTail, descriptor, max_bytes);
}

// True means an event was sent, false that none was and the caller may try again later, and an
// error that the call was refused or failed.
base::Result<bool> DiagnosticsFamily::CollectLog(base::ByteView stream_id) {
  if (!s_.operation_.try_lock()) return ErrState;
  base::MutexLock op(s_.operation_, std::adopt_lock);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<Stream> st, s_.sendStream(stream_id, [](const Stream& s) {
    return Owns(s) && StateOf(s).log && StateOf(s).log->producer;
  }));
  auto sent = collectLogOn(st);
  if (!sent.ok()) return s_.sendFailure(st, sent.error(), false);
  // Nothing sent from a stream that has ended meanwhile is that refusal
  // too, not "nothing new".
  if (!*sent && s_.sendRetired(st)) return ErrState;
  return sent;
}

base::Result<bool> DiagnosticsFamily::collectLogOn(const StreamPtr& st) {
  DiagnosticStream& d = StateOf(*st);
  // Once a source error has stopped the log, each later call returns here, before it could reach
  // the adapter, which was closed at that time.
  if (base::Error stopped = d.LogStopped()) return stopped;
  logtail::Adapter& producer = *d.log->producer;
  // The frame must not be sealed before the pacer lets it out at once.
  if (!d.producer_pacer->ReadyNow()) return false;
  // One reading of the clock serves both the send window and the ledger, so the two judge the
  // grant at the same moment.
  const Time start = Now();
  KESTRY_ASSIGN_OR_RETURN(SendWindow window, sendWindow(*st, start));
  const base::ContextPtr& ctx = window.first;
  CancelOnExit cancel_on_exit{window.second};
  // The budget must hold a frame of the largest size before anything is
  // sealed: a sealed event that cannot be sent would be lost. Not fitting is
  // a refusal; the session goes on.
  KESTRY_ASSIGN_OR_RETURN(
      featureledger::Reservation probe,
      st->grant->ledger->Reserve(st->id, s_.direction_, int64_t(lt::MaxFrameBytes), start));
  // Returns the probe on every path that sends nothing, such as a source with no new event.
  ReleaseOnExit release_probe{probe};
  auto collected = producer.CollectAndSeal(ctx.get());
  if (!collected.ok()) {
    const base::Error err = collected.error();
    // Pressure and every other local source condition (a file gone during
    // rotation, an over-long line, a sender limit) end this stream's
    // production only. (A record that has left the table meanwhile is
    // never looked up again, so marking it changes nothing.)
    d.StopLog(base::Is(err, logtail::ErrAdapterPressure), err);
    // Production on this stream is over, so the adapter is closed now and not left until the
    // stream closes.
    base::Error close_err = producer.Close();
    return base::Join(err, close_err);
  }
  // The pair's second half says whether there was an event at all; without one there is no frame
  // to send and nothing has gone wrong.
  if (!collected->second) return false;
  // A reference, so that the wipe below clears the collected buffer itself and not a copy of it.
  base::Bytes& sealed = collected->first;
  WipeOnExit wipe{sealed};
  // The probe must go before the real reservation, or both would count against the budget. With
  // 1500 bytes left, a 1024-byte probe still held would make a 600-byte frame fail, and a sealed
  // frame that fails ends the session.
  probe.Release();
  if (base::Error err = sendDiagnosticFrame(*ctx, st, sealed)) return err;
  return true;
}

// ---- The family's registration ----

namespace {

// Checks only that the descriptor parses. The log and service checks below also compare a byte
// limit that those descriptors carry.
bool ValidHealth(const fc::Request& r) {
  return dh::UnmarshalResourceDescriptor(r.ResourceDescriptor).ok();
}
bool ValidNetwork(const fc::Request& r) {
  return nd::UnmarshalResourceDescriptor(r.ResourceDescriptor).ok();
}
// The byte limit appears both in the descriptor and in the request, and the two must agree: 32768
// in one and 65536 in the other is refused, so the sender's limit and the grant's cannot drift
// apart.
bool ValidLog(const fc::Request& r) {
  auto x = lt::UnmarshalResourceDescriptor(r.ResourceDescriptor);
  return x.ok() && x->MaximumSealedBytes == r.MaxBytes;
}
bool ValidService(const fc::Request& r) {
  auto x = ss::UnmarshalResourceDescriptor(r.ResourceDescriptor);
  return x.ok() && x->MaximumSealedBytes == r.MaxBytes;
}

}  // namespace

// Refuses a log request that this side could not serve, instead of letting it fail later in
// buildLogStreamLocked, which makes the same test. When the peer is the producer, this side needs
// no catalog.
base::Error DiagnosticsFamily::ApproveLocked(const fc::Request& request) {
  if (request.Feature != fc::LogTail) return base::Error();
  auto d = lt::UnmarshalResourceDescriptor(request.ResourceDescriptor);
  if (!d.ok()) return d.error();
  if (d->ProducerDirection == s_.direction_ && !s_.log_catalog_) {
    return logtail::ErrSourceUnavailable;
  }
  return base::Error();
}

// Each queue is drained through its feature's Drop before it closes, so the ids in unread service
// and log events are wiped.
void DiagnosticsFamily::Cleanup() {
  DrainAndClose(health, &HealthTraits::Drop);
  DrainAndClose(network, &NetworkTraits::Drop);
  DrainAndClose(service, &ServiceTraits::Drop);
  DrainAndClose(logs, &LogTraits::Drop);
}

FamilyRegistration DiagnosticsFamily::Registration() {
  FamilyRegistration r;
  // The first figure of each rule matches the byte count its request method passes, or for the log
  // tail the most RequestLog accepts. Change the two together.
  r.features = {
      FeatureRule{fc::DeviceHealthRead, 65536, 60000, false, &ValidHealth},
      FeatureRule{fc::NetworkDiagnosticsRead, 524288, 300000, false, &ValidNetwork},
      FeatureRule{fc::LogTail, 65536, 300000, false, &ValidLog},
      FeatureRule{fc::ServiceStatusRead, 262144, 300000, false, &ValidService},
  };
  r.make = [](Session& session) -> std::unique_ptr<Family> {
    return std::make_unique<DiagnosticsFamily>(session);
  };
  return r;
}

// The cast relies on Registration, which lists the health feature under the maker that builds this
// class. Any of the four features would lead to the same family.
DiagnosticsFamily& DiagnosticsFamily::Of(Session& session) {
  return static_cast<DiagnosticsFamily&>(*session.familyFor(fc::DeviceHealthRead));
}

// The feature alone is not enough: a stream of this family whose build has not finished has no
// state yet. Callers test this before StateOf.
bool DiagnosticsFamily::Owns(const Stream& stream) {
  if (!stream.state) return false;
  switch (stream.grant->grant.Feature) {
    case fc::DeviceHealthRead:
    case fc::NetworkDiagnosticsRead:
    case fc::ServiceStatusRead:
    case fc::LogTail:
      return true;
    default:
      return false;
  }
}

// An unchecked cast that also dereferences the state, so Owns must hold for the stream; without it
// the pointer may be null or of another family's type.
DiagnosticStream& DiagnosticsFamily::StateOf(const Stream& stream) {
  return static_cast<DiagnosticStream&>(*stream.state);
}

}  // namespace kestry::peersession::diagnostics

namespace kestry::peersession {

using diagnostics::DiagnosticsFamily;

base::Result<base::Bytes> Session::RequestHealth() {
  return DiagnosticsFamily::Of(*this).RequestHealth();
}
base::Result<base::Bytes> Session::RequestNetwork() {
  return DiagnosticsFamily::Of(*this).RequestNetwork();
}
base::Result<base::Bytes> Session::RequestService() {
  return DiagnosticsFamily::Of(*this).RequestService();
}
base::Result<base::Bytes> Session::RequestLog(uint32_t max_bytes) {
  return DiagnosticsFamily::Of(*this).RequestLog(max_bytes);
}
// The open calls skip the family and go to the session's common opener, with the feature constant
// as the only difference between them.
base::Result<base::Bytes> Session::OpenHealthStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::DeviceHealthRead);
}
base::Result<base::Bytes> Session::OpenNetworkStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::NetworkDiagnosticsRead);
}
base::Result<base::Bytes> Session::OpenServiceStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::ServiceStatusRead);
}
base::Result<base::Bytes> Session::OpenLogStream(base::ByteView grant_id) {
  return openFeatureStream(grant_id, fc::LogTail);
}
base::Error Session::CollectHealth(base::ByteView stream_id) {
  return DiagnosticsFamily::Of(*this).CollectHealth(stream_id);
}
base::Error Session::CollectNetwork(base::ByteView stream_id) {
  return DiagnosticsFamily::Of(*this).CollectNetwork(stream_id);
}
base::Error Session::CollectService(base::ByteView stream_id) {
  return DiagnosticsFamily::Of(*this).CollectService(stream_id);
}
base::Result<bool> Session::CollectLog(base::ByteView stream_id) {
  return DiagnosticsFamily::Of(*this).CollectLog(stream_id);
}
std::vector<base::Bytes> Session::CollectibleHealthStreams() {
  return DiagnosticsFamily::Of(*this).Collectible(fc::DeviceHealthRead);
}
std::vector<base::Bytes> Session::CollectibleNetworkStreams() {
  return DiagnosticsFamily::Of(*this).Collectible(fc::NetworkDiagnosticsRead);
}
std::vector<base::Bytes> Session::CollectibleServiceStreams() {
  return DiagnosticsFamily::Of(*this).Collectible(fc::ServiceStatusRead);
}
std::vector<base::Bytes> Session::CollectibleLogStreams() {
  return DiagnosticsFamily::Of(*this).Collectible(fc::LogTail);
}
// These return the family's own queues by reference, and Cleanup drains and closes them, so a
// reader must expect its queue to close when the session is cleaned up.
base::Queue<HealthEvent>& Session::Health() { return DiagnosticsFamily::Of(*this).health; }
base::Queue<NetworkEvent>& Session::Network() { return DiagnosticsFamily::Of(*this).network; }
base::Queue<ServiceEvent>& Session::Service() { return DiagnosticsFamily::Of(*this).service; }
base::Queue<LogEvent>& Session::Logs() { return DiagnosticsFamily::Of(*this).logs; }

}  // namespace kestry::peersession
