// Peer Session v2: feature-level authority over one direct connection.
//
// Both ends open a session once the payload channel is open; each advertises
// its features, then either side requests a feature, the other approves
// (issuing a grant with its own byte and stream ledger) or denies, and the
// requester opens a stream under the grant and sends on it.
//
//   KESTRY_ASSIGN_OR_RETURN(auto s, peersession::OpenWithOptions(ctx, link, claim,
//                                                                "initiator", {}));
//   KESTRY_ASSIGN_OR_RETURN(auto req, s->RequestMessage(16384));
//   ... the peer approves; the grant shows in ReceivedGrants() ...
//   KESTRY_ASSIGN_OR_RETURN(auto stream, s->OpenMessageStream(grant_id));
//   KESTRY_RETURN_IF_ERROR(s->SendMessage(stream, "hello"));
//   s->Close();
//
// Files: session.cpp (opening, teardown, control records, requests and
// grants), session_streams.cpp (the stream table, channels, the guarded send,
// the receive loop, messages), family.h (the feature-family interface) and
// families.cpp (the registrations), and the families: diagnostics/ (health,
// network, service, log tail), collab/ (document, whiteboard, annotation,
// playback), cursor/ (shared-cursor lanes) and bundle/ (diagnostic
// bundles), each one object in its own folder that keeps its records' state
// in the record's `state`, its event queues and its sends. The session
// finds a record's family by the feature of its grant and runs the family's
// hooks where the stream table changes. Each family's header says which
// thread calls what. What a family decides together with the stream table or
// the grants (whether an event may still be queued, a bundle's sources, a
// lane's channel) stays under `mu_`; what is the family's alone (activity,
// sequences, pacing, production stops) is behind the family's own leaf
// locks or belongs to one thread.
//
// Words: a stream is one reliable stream channel under a grant; a lane is one
// unordered datagram channel of a shared-cursor grant, opened with the
// lane-control records. Both are entries of the one stream table and count
// against its capacity. The protocol contexts name the id of the stream or
// lane a frame is bound to `LaneID`, whatever its kind.
//
// Threads:
// - The caller's threads run the public operations. Those that must not
//   overlap take the operation try-lock; a second one fails at once with
//   ErrState. Close (and the destructor) may not run on a session thread.
// - The control reader decodes the peer's control records and applies them
//   to the tables under `mu_`; the answers go out from the same thread once
//   `mu_` is released.
// - The stream acceptor takes the peer's stream channels and lanes and runs
//   the housekeeping tick (expiry, idle sweeps, joining finished receivers).
// - One receiver per stream or lane opens the peer's frames, hands them to
//   the feature and pushes the events onto the queues the caller reads.
// - The clean-up thread waits for the end of the session, closes every
//   stream, joins all of the above, wipes the keys and closes the queues.
// Every session thread is started and joined by the session itself, so none
// outlives it; callbacks kept in a stream record are handed the session at
// each call instead of holding a pointer to it, and callbacks given to a
// link, a pacer or a ledger run only within the call that passes them.
//
// Locks, outermost first: the operation try-lock (user operations that must
// not overlap), a diagnostics stream's pacer locks (a pacer waits with its
// lock held and asks whether its stream is live under `mu_`), a stream
// channel's own send lock, `mu_` (every table, and the table-coupled fields
// of the families' state), `send_mu_` (control-record sealing and sending,
// never taken under `mu_`), `outbox_mu_`, a grant ledger's lock.
// `threads_mu_`, the queues' own locks and the families' own locks (a
// stream's activity, a lane's sequence, a log stream's production stop, and
// the protocol objects and rate buckets a family keeps) are leaves: taken
// alone or under `mu_`, never with another lock taken under them, so `mu_`
// is never taken under a family lock.
// Nothing under `mu_` sends on the control channel or waits for it: the
// answers the dispatcher decides under `mu_` are queued in the outbox and
// sent, in the order they were decided, once `mu_` is released; every
// control send empties the outbox first, so records leave in the order the
// table changes behind them were made.
// Stream channels are closed only after `mu_` is released, so a guarded send
// holding its channel's send lock and waiting for `mu_` never deadlocks with
// a close; the guard's table check keeps anything from being admitted after
// a stream left the table.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/token_bucket.h"
#include "internal/controlcrypto/controlcrypto.h"
#include "internal/featureledger/featureledger.h"
#include "internal/logtail/logtail.h"
#include "internal/messagerecord/messagerecord.h"
#include "internal/peersession/link.h"
#include "internal/peersession/pacer.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/playback/playback.h"
#include "internal/protocol/servicestatus/servicestatus.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::peersession {

// Every refused operation, and the failure of a session whose peer broke the
// protocol.
inline const base::Error ErrState = base::Error::New("V2_SESSION_STATE_INVALID");
// The session's own: the WebRTC peer's control channel makes the same text,
// and the session stands apart from the peer. codecheck: distinct
inline const base::Error ErrControlClosed = base::Error::New("V2_CONTROL_CLOSED");
inline const base::Error ErrControlPayloadInvalid = base::Error::New("CONTROL_PAYLOAD_INVALID");
inline const base::Error ErrControlKindInvalid = base::Error::New("CONTROL_KIND_INVALID");
inline const base::Error ErrMessageConsumerTimeout =
    base::Error::New("V2_MESSAGE_CONSUMER_TIMEOUT");
inline const base::Error ErrHealthConsumerTimeout = base::Error::New("V2_HEALTH_CONSUMER_TIMEOUT");
inline const base::Error ErrNetworkConsumerTimeout =
    base::Error::New("V2_NETWORK_CONSUMER_TIMEOUT");
inline const base::Error ErrServiceConsumerTimeout =
    base::Error::New("V2_SERVICE_CONSUMER_TIMEOUT");
inline const base::Error ErrLogConsumerTimeout = base::Error::New("V2_LOG_CONSUMER_TIMEOUT");
inline const base::Error ErrDocumentConsumerTimeout =
    base::Error::New("V2_DOCUMENT_CONSUMER_TIMEOUT");
inline const base::Error ErrWhiteboardConsumerTimeout =
    base::Error::New("V2_WHITEBOARD_CONSUMER_TIMEOUT");
inline const base::Error ErrAnnotationConsumerTimeout =
    base::Error::New("V2_ANNOTATION_CONSUMER_TIMEOUT");
inline const base::Error ErrPlaybackConsumerTimeout =
    base::Error::New("V2_PLAYBACK_CONSUMER_TIMEOUT");
// A cursor sample above the lane's send rate (refused, the session goes on),
// and a peer sending above the lane's receive rate (ends the session).
inline const base::Error ErrCursorEventRateExceeded =
    base::Error::New("CURSOR_EVENT_RATE_EXCEEDED");
inline const base::Error ErrCursorReceiveRateExceeded =
    base::Error::New("CURSOR_RECEIVE_RATE_EXCEEDED");

// Every wait the session makes. Tests shrink them.
struct Timings {
  std::chrono::milliseconds OpenTimeout{10000};
  std::chrono::milliseconds Lifetime{30 * 60 * 1000};
  std::chrono::milliseconds Tick{250};
  std::chrono::milliseconds RequestWait{30000};
  std::chrono::milliseconds SendDeadline{2000};
  std::chrono::milliseconds PublishTimeout{2000};
  std::chrono::milliseconds StreamOpenWait{10000};
  // Local operations that would start this close to a grant's end are
  // refused: the peer's copy may already have expired.
  std::chrono::milliseconds GrantTail{1000};
  // A diagnostics stream without a collect (producer) or an accepted frame
  // (consumer) for this long is closed by the sweep.
  std::chrono::milliseconds DiagnosticIdle{30000};
  // A prepared diagnostic bundle is dropped this long after its preparation.
  std::chrono::milliseconds BundleLifetime{30000};
  // Bound of one bundle chunk's send, pacing included.
  std::chrono::milliseconds BundleSendDeadline{5000};
  // Chunk size of prepared bundles (1 to 4096). Tests shrink it to get long
  // chunk runs out of small documents.
  uint32_t BundleChunkBytes = 4096;
  // The clock of the diagnostics senders, receivers, pacers and interval
  // buckets; empty means the steady clock. Tests step it instead of waiting
  // out the descriptor intervals.
  PacerClock DiagnosticClock;
  // A cursor lane's opener waits this long for the acceptance and, after
  // it, for the lane's datagram channel to open.
  std::chrono::milliseconds LaneOpenWait{2000};
  // A cursor lane without a sent or accepted sample for this long (counted
  // from its creation) is closed by the sweep.
  std::chrono::milliseconds LaneIdle{15000};
  // The clock of the cursor lanes' rate buckets and activity; empty means
  // the steady clock.
  PacerClock CursorClock;
  // Session send and receive limiters.
  double RateBytesPerSecond = 262144;
  int64_t RateBurstBytes = 65536;
};

struct Options {
  std::shared_ptr<const logtail::Catalog> LogCatalog;
  Timings timings;
  // For tests: runs on the caller's thread whenever a send operation (a
  // message, collaboration, cursor, diagnostics or bundle send) has found
  // its stream or lane, before anything is reserved, sealed or sent, so a
  // test can end the stream in between.
  std::function<void(base::ByteView stream_id)> SendLookupHook;
};

struct Message {
  base::Bytes StreamID;
  std::string Text;
};

// One value the peer produced on a stream, as this side's replica or
// receiver holds it once the frame was accepted.
template <typename T>
struct StateEvent {
  base::Bytes StreamID;
  T State;
};

using HealthEvent = StateEvent<protocol::devicehealth::Snapshot>;
using NetworkEvent = StateEvent<protocol::networkdiagnostics::Snapshot>;
using ServiceEvent = StateEvent<protocol::servicestatus::Snapshot>;
using DocumentEvent = StateEvent<protocol::document::StateSnapshot>;
using WhiteboardEvent = StateEvent<protocol::whiteboard::StateSnapshot>;
using AnnotationEvent = StateEvent<protocol::annotation::Snapshot>;
using PlaybackEvent = StateEvent<protocol::playback::StateSnapshot>;

struct LogEvent {
  base::Bytes StreamID;
  protocol::logtail::Event Event;
};

struct BundleEvent {
  base::Bytes StreamID;
  base::Bytes Document;  // the whole validated bundle document
};

struct CursorEvent {
  base::Bytes LaneID;
  protocol::sharedcursor::Payload Sample;  // the accepted sample as it was sealed
};

// Ids as 32 lowercase hex digits, each list sorted.
struct AuthoritySnapshot {
  std::vector<std::string> Pending;
  std::vector<std::string> Received;
  std::vector<std::string> Issued;
  std::vector<std::string> Streams;
};

// The features this side advertises, ascending; shared cursor (1538) only
// with datagram channels.
std::vector<protocol::featurecap::Feature> AdvertisedFeatures(bool datagram_channels);

// The 64-byte key shared by both sides for one grant's diagnostics
// streams: HKDF-SHA-512 over the session root key, salted with the attempt
// id, with the grant's key-context record as info.
base::Result<base::SecretBytes> DeriveFeatureRootKey(base::ByteView root_key,
                                                     base::ByteView attempt_id, uint32_t generation,
                                                     protocol::featurecap::Feature feature,
                                                     base::ByteView grant_id);

// Whether a request is one this system would send or accept.
bool ValidFeatureRequest(const protocol::featurecap::Request& request);

// A feature family and the base of its per-record state (family.h).
class Family;
struct FamilyState;
namespace bundle {
class BundleFamily;
}
namespace collab {
class CollabFamily;
}
namespace cursor {
class CursorFamily;
}
namespace diagnostics {
class DiagnosticsFamily;
}

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The recorded failure; after teardown joined with the close errors.
  base::Error Err();
  // Ends the session, waits for teardown, returns Err. Idempotent. Not from
  // the session's own threads.
  base::Error Close();
  // Set once teardown has finished.
  const base::Event& Done() const { return done_; }
  bool LogSourceConfigured() const { return log_catalog_ != nullptr; }

  base::Result<base::Bytes> RequestMessage(uint32_t max_bytes);
  base::Result<base::Bytes> ApproveRequest(base::ByteView request_id);
  base::Error Deny(base::ByteView request_id);
  base::Error Revoke(base::ByteView grant_id);
  std::vector<protocol::featurecap::Request> PendingRequests();
  std::vector<protocol::featurecap::Grant> ReceivedGrants();
  AuthoritySnapshot Authority();

  base::Result<base::Bytes> OpenMessageStream(base::ByteView grant_id);
  base::Error SendMessage(base::ByteView stream_id, std::string_view text);

  // Device health: the peer produces on the streams this side requests.
  base::Result<base::Bytes> RequestHealth();
  base::Result<base::Bytes> OpenHealthStream(base::ByteView grant_id);
  // Collects one local snapshot and sends it on a stream this side produces.
  base::Error CollectHealth(base::ByteView stream_id);
  std::vector<base::Bytes> CollectibleHealthStreams();
  // Network diagnostics and service status work the same way.
  base::Result<base::Bytes> RequestNetwork();
  base::Result<base::Bytes> OpenNetworkStream(base::ByteView grant_id);
  base::Error CollectNetwork(base::ByteView stream_id);
  std::vector<base::Bytes> CollectibleNetworkStreams();
  base::Result<base::Bytes> RequestService();
  base::Result<base::Bytes> OpenServiceStream(base::ByteView grant_id);
  base::Error CollectService(base::ByteView stream_id);
  std::vector<base::Bytes> CollectibleServiceStreams();
  // Log tail: the requester picks the byte budget (1 to 65536); the peer
  // produces from its log catalog.
  base::Result<base::Bytes> RequestLog(uint32_t max_bytes);
  base::Result<base::Bytes> OpenLogStream(base::ByteView grant_id);
  // Sends at most one new log event; false without error when nothing new
  // was found.
  base::Result<bool> CollectLog(base::ByteView stream_id);
  std::vector<base::Bytes> CollectibleLogStreams();

  // ---- Diagnostic bundle (bundle/bundle.cpp) ----
  // Section mask 1 to 15: bit 0 health, 1 network, 2 logs, 3 service.
  base::Result<protocol::diagnosticbundle::ResourceDescriptor> PrepareBundle(uint32_t section_mask);
  base::Result<base::Bytes> RequestBundle();
  base::Result<base::Bytes> OpenBundleStream(base::ByteView grant_id);
  // True once the last chunk has gone out.
  base::Result<bool> SendBundleChunk(base::ByteView stream_id);
  base::Error CancelBundles();
  base::Queue<BundleEvent>& Bundles();
  // ---- end diagnostic bundle ----

  // ---- Collaboration streams (collab/collab.cpp) ----
  base::Result<base::Bytes> RequestDocument();
  base::Result<base::Bytes> RequestWhiteboard();
  base::Result<base::Bytes> RequestAnnotation(base::ByteView surface_id,
                                              uint32_t surface_generation, uint32_t max_bytes);
  base::Result<base::Bytes> OpenDocumentStream(base::ByteView grant_id);
  base::Result<base::Bytes> OpenWhiteboardStream(base::ByteView grant_id);
  base::Result<base::Bytes> OpenAnnotationStream(base::ByteView grant_id);
  base::Error SendDocument(base::ByteView stream_id, protocol::document::Operation op);
  base::Error SendWhiteboard(base::ByteView stream_id, protocol::whiteboard::Operation op);
  base::Error SendAnnotation(base::ByteView stream_id, protocol::annotation::Event event);
  base::Queue<DocumentEvent>& Documents();
  base::Queue<WhiteboardEvent>& Whiteboards();
  base::Queue<AnnotationEvent>& Annotations();
  // Playback frames received from the peer's controller, newest kept.
  base::Queue<PlaybackEvent>& Playbacks();
  // ---- end collaboration streams ----

  // ---- Shared-cursor lanes (cursor/cursor.cpp) ----
  base::Result<base::Bytes> RequestCursor(uint32_t max_bytes);
  base::Result<base::Bytes> OpenCursorLane(base::ByteView grant_id);
  // False without error when the datagram was dropped for back-pressure.
  base::Result<bool> SendCursor(base::ByteView lane_id, uint32_t x, uint32_t y,
                                uint32_t visibility);
  // The newest unread sample only.
  base::Queue<CursorEvent>& Cursors();
  // ---- end shared-cursor lanes ----

  // Received messages; closed by teardown.
  base::Queue<Message>& Messages() { return messages_; }
  // Received device-health snapshots; closed by teardown.
  base::Queue<HealthEvent>& Health();
  base::Queue<NetworkEvent>& Network();
  base::Queue<ServiceEvent>& Service();
  base::Queue<LogEvent>& Logs();

 private:
  friend base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                                std::shared_ptr<PeerLink> peer,
                                                                ClaimKeyingFunc claim,
                                                                std::string_view role,
                                                                Options options);
  // The feature families reach the tables and the send paths under the
  // session's lock rules.
  friend class Family;
  friend class bundle::BundleFamily;
  friend class collab::CollabFamily;
  friend class cursor::CursorFamily;
  friend class diagnostics::DiagnosticsFamily;

  using Time = std::chrono::steady_clock::time_point;
  struct Pending {
    protocol::featurecap::Request request;
    Time deadline;
  };
  struct Granted {
    protocol::featurecap::Grant grant;
    std::shared_ptr<featureledger::Ledger> ledger;
    Time expires;
  };
  struct Stream;
  // Delivers one opened event (on the stream's receive thread, without
  // `mu_`); sets `*quiet` when the stream is gone.
  using PublishStep = std::function<base::Error(Session& self, bool* quiet)>;
  // Opens one frame of a feature stream on its receive thread (for
  // diagnostics once the receive pacer has let it through); on success sets
  // the publish step the receive loop runs after the ledger commit. Stored in
  // the record, so it is handed the session at each call instead of keeping
  // a pointer to it.
  using FeatureReceive =
      std::function<base::Error(Session& self, const std::shared_ptr<Stream>& stream,
                                base::ByteView frame, PublishStep* publish)>;
  struct Stream {
    base::Bytes id;
    std::shared_ptr<Granted> grant;
    bool incoming = false;
    bool accepted = false;
    // The stream's channel; for a lane, the handle that closes its datagram
    // channel.
    std::shared_ptr<StreamLink> channel;
    base::Event ready;
    // Set when the record leaves the table.
    base::Event closed;
    // A lane: its channel slot only closes its datagram channel, and it ends
    // by lane-control records, never by stream records.
    bool lane = false;
    // Message streams only.
    std::unique_ptr<messagerecord::Owner> sender;
    std::unique_ptr<messagerecord::Owner> receiver;
    // Every stream but a message stream (and a lane).
    FeatureReceive feature_receive;
    // The state of the family of the record's feature, where the family
    // keeps it here.
    std::shared_ptr<FamilyState> state;
  };
  struct SeenEntry {
    Time inserted;
    Time expires;
  };
  using SeenSet = std::map<base::Bytes, SeenEntry>;
  // Channels closed after `mu_` is released.
  using CloseList = std::vector<std::shared_ptr<StreamLink>>;

  explicit Session(Options options);

  // The family that carries `feature`; null for messages (the session's
  // own) and for features this system does not carry. The table is made
  // with the session and never changes, so it is read without a lock.
  Family* familyFor(protocol::featurecap::Feature feature) const;

  bool available() const;
  void fail(const base::Error& err);
  // Sends the queued answers, then `plaintext`. Never called with `mu_` held.
  base::Error sendControl(base::ByteView plaintext);
  // Queues a control record decided under `mu_`; `flushControl` (or the next
  // sendControl) sends it after `mu_` is released.
  void queueControlLocked(base::Bytes plaintext) REQUIRES(mu_);
  base::Error flushControl();
  // Both with `send_mu_` held.
  base::Error drainOutboxLocked() REQUIRES(send_mu_);
  base::Error sealAndSendLocked(base::ByteView plaintext) REQUIRES(send_mu_);
  base::Result<base::Bytes> requestFeature(protocol::featurecap::Feature feature,
                                           base::ByteView descriptor, uint32_t max_bytes);
  base::Result<base::Bytes> openFeatureStream(base::ByteView grant_id,
                                              protocol::featurecap::Feature feature);
  using MakeOutgoing = std::function<base::Result<std::shared_ptr<Stream>>(
      const std::shared_ptr<Granted>& grant, Time now)>;
  // This side's record of a stream or lane it is about to announce under
  // the peer's unexpired grant `grant_id` for `feature` (refused within the
  // grant's last GrantTail); `make` runs under `mu_` after the prune.
  base::Result<std::shared_ptr<Stream>> newOutgoing(base::ByteView grant_id,
                                                    protocol::featurecap::Feature feature,
                                                    const MakeOutgoing& make);

  // All of these run with `mu_` held.
  base::Error dispatchLocked(base::ByteView plaintext, CloseList& closes) REQUIRES(mu_);
  base::Error dispatchStreamLocked(base::ByteView plaintext, CloseList& closes) REQUIRES(mu_);
  base::Result<std::shared_ptr<Stream>> newStreamLocked(base::ByteView id,
                                                        const std::shared_ptr<Granted>& grant,
                                                        bool incoming, Time now) REQUIRES(mu_);
  void closeStreamLocked(const std::shared_ptr<Stream>& stream, CloseList& closes) REQUIRES(mu_);
  // Removes expired requests and grants (closing their streams) and expired
  // replay entries; run before every capacity check.
  void pruneLocked(Time now, CloseList& closes) REQUIRES(mu_);
  void startReceiverLocked(const std::shared_ptr<Stream>& stream) REQUIRES(mu_);
  // Runs `send` (the channel's guarded send), possibly through a pacer.
  using SendVia = std::function<base::Error(const std::function<base::Error()>& send)>;
  // The guarded send every stream feature shares: authorizes against the
  // grant's ledger, hands `frame` over only while `stream` is still this
  // side's record (then runs `on_sent_locked` under `mu_`), charges
  // `reservation`, and sorts a failure into a refusal (ErrState: this side
  // closed the stream meanwhile) or a failure of the session.
  base::Error guardedSend(const base::Context& ctx, const std::shared_ptr<Stream>& stream,
                          base::ByteView frame, featureledger::Reservation& reservation,
                          const std::function<base::Error()>& on_sent_locked = {},
                          const SendVia& via = {});
  // The shared front and back of every send operation. `sendStream` finds
  // the stream `stream_id` names: the session available, the record
  // accepted with its channel, `fits` (the family's and this side's sending
  // end, under `mu_`), its grant active with more than GrantTail left;
  // ErrState otherwise. `sendFailure` sorts what goes wrong after that: on a
  // retired stream every failure is the refusal of a stream that is not
  // there (ErrState) and the session goes on; any other failure is `err`
  // itself, which fails the session when `fatal`.
  using SendFits = std::function<bool(const Stream& stream)>;
  base::Result<std::shared_ptr<Stream>> sendStream(base::ByteView stream_id, const SendFits& fits);
  base::Error sendFailure(const std::shared_ptr<Stream>& stream, base::Error err, bool fatal);
  // Whether sends on `stream` are over: it left the table (or was
  // replaced), its grant was revoked or has run out, or its channel closed
  // under it (the issuer closes a stream's channel when it revokes the
  // grant, and the revoke itself may still be on its way). Under `mu_`.
  bool sendRetiredLocked(const Stream& stream, Time now) REQUIRES(mu_);
  // The same with the session available, taking `mu_`.
  bool sendRetired(const std::shared_ptr<Stream>& stream);
  // Starts a session thread; Close joins it, the tick joins it earlier
  // once it has finished. Takes threads_mu_.
  void startWorker(std::function<void()> body);
  void joinFinishedWorkers();
  // Shared by the families' streams (session_streams.cpp).
  // The 64-byte key of one grant's feature streams.
  base::Result<base::SecretBytes> featureRootKeyLocked(const protocol::featurecap::Grant& grant)
      REQUIRES(mu_);
  // Now on the diagnostics clock.
  PacerTime diagnosticNow() const;
  // Whether `stream` is still this side's current record with an active
  // grant. Takes mu_.
  bool streamLive(const std::shared_ptr<Stream>& stream);

  static bool hasSeen(SeenSet& set, Time now, const base::Bytes& id);
  static void rememberSeen(SeenSet& set, Time expires, Time now, const base::Bytes& id);
  // Closes the channels; the joined close errors.
  static base::Error closeChannels(CloseList& closes);

  void controlLoop();
  void streamLoop();
  void tick(Time now);
  void acceptChannel(std::shared_ptr<StreamLink> channel);
  void receiveStream(std::shared_ptr<Stream> stream);
  // Ok: delivered. ErrState with `*quiet` set: the stream left this side's
  // table or its grant ended; the loop stops without failing.
  base::Error publishMessage(const std::shared_ptr<Stream>& stream, Message event, bool* quiet);
  // The bounded publish shared by every event queue.
  template <typename Event>
  base::Error publish(const std::shared_ptr<Stream>& stream, base::Queue<Event>& queue, Event event,
                      const base::Error& timeout, bool* quiet, void (*drop)(Event&));
  void cleanup();

  const Timings timings_;
  const std::shared_ptr<const logtail::Catalog> log_catalog_;
  const std::function<void(base::ByteView)> send_lookup_hook_;

  std::shared_ptr<PeerLink> peer_;
  std::shared_ptr<ControlLink> control_;
  std::unique_ptr<controlcrypto::Owner> sender_;
  std::unique_ptr<controlcrypto::Owner> receiver_;
  uint32_t generation_ = 1;
  uint32_t direction_ = 1;

  base::ContextPtr life_;
  base::CancelFunc cancel_;

  base::Mutex operation_;  // try-lock only
  base::Mutex mu_;
  base::Mutex send_mu_;
  base::Mutex outbox_mu_;
  std::deque<base::Bytes> outbox_ GUARDED_BY(outbox_mu_);

  base::SecretBytes root_ GUARDED_BY(mu_);
  base::SecretBytes attempt_ GUARDED_BY(mu_);
  base::Error failure_ GUARDED_BY(mu_);
  std::map<base::Bytes, Pending> incoming_ GUARDED_BY(mu_);
  std::map<base::Bytes, Pending> outgoing_ GUARDED_BY(mu_);
  std::map<base::Bytes, std::shared_ptr<Granted>> issued_ GUARDED_BY(mu_);
  std::map<base::Bytes, std::shared_ptr<Granted>> received_ GUARDED_BY(mu_);
  std::vector<protocol::featurecap::Feature> remote_features_ GUARDED_BY(mu_);
  bool negotiated_ GUARDED_BY(mu_) = false;
  SeenSet seen_streams_ GUARDED_BY(mu_);
  SeenSet seen_incoming_ GUARDED_BY(mu_);
  SeenSet seen_outgoing_ GUARDED_BY(mu_);
  // Ids this side dropped by expiry, revocation or close: late records that
  // name them are ignored instead of ending the session.
  SeenSet retired_ GUARDED_BY(mu_);
  std::map<base::Bytes, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);

  base::Event ready_;
  base::Event done_;
  base::Queue<Message> messages_{16};
  // Every family, in registration order, and the same keyed by feature.
  std::vector<std::unique_ptr<Family>> families_;
  std::map<protocol::featurecap::Feature, Family*> by_feature_;
  // The families by the control-record kinds they take, and the one whose
  // records are lanes (null if none is).
  std::map<uint32_t, Family*> by_kind_;
  Family* lane_family_ = nullptr;
  base::TokenBucket send_rate_;
  base::TokenBucket receive_rate_;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  base::Mutex threads_mu_;
  std::vector<Worker> workers_ GUARDED_BY(threads_mu_);
  std::thread cleanup_thread_;
  std::once_flag join_once_;
};

// Opens a session over a direct connection whose payload channel handed over
// its v2 keying through `claim`. Blocks until the peer's advertisement is
// accepted, the session fails, or the open time-out passes.
base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                       std::shared_ptr<PeerLink> peer,
                                                       ClaimKeyingFunc claim, std::string_view role,
                                                       Options options);

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_H_
