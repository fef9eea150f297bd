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
// Locks, outermost first: the operation try-lock (user operations that must
// not overlap; a second one fails at once with ErrState), a stream
// channel's own send lock, `mu_` (every table), `send_mu_` (control-record
// sealing and sending, may be taken under `mu_`), a grant ledger's lock.
// Stream channels are closed only after `mu_` is released, so a guarded send
// holding its channel's send lock and waiting for `mu_` never deadlocks with
// a close; the guard's table check keeps anything from being admitted after
// a stream left the table.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "internal/base/token_bucket.h"
#include "internal/controlcrypto/controlcrypto.h"
#include "internal/featureledger/featureledger.h"
#include "internal/logtail/logtail.h"
#include "internal/messagerecord/messagerecord.h"
#include "internal/peersession/link.h"
#include "internal/protocol/featurecap/capability.h"

namespace kestry::peersession {

// Every refused operation, and the failure of a session whose peer broke the
// protocol.
inline const base::Error ErrState = base::Error::New("V2_SESSION_STATE_INVALID");
inline const base::Error ErrControlClosed = base::Error::New("V2_CONTROL_CLOSED");
inline const base::Error ErrControlPayloadInvalid = base::Error::New("CONTROL_PAYLOAD_INVALID");
inline const base::Error ErrControlKindInvalid = base::Error::New("CONTROL_KIND_INVALID");
inline const base::Error ErrMessageConsumerTimeout =
    base::Error::New("V2_MESSAGE_CONSUMER_TIMEOUT");

// Every wait the session makes. Tests shrink them.
struct Timings {
  std::chrono::milliseconds OpenTimeout{10000};
  std::chrono::milliseconds Lifetime{30 * 60 * 1000};
  std::chrono::milliseconds Tick{250};
  std::chrono::milliseconds RequestWait{30000};
  std::chrono::milliseconds SendDeadline{2000};
  std::chrono::milliseconds PublishTimeout{2000};
  std::chrono::milliseconds PublishPoll{10};
  std::chrono::milliseconds StreamOpenWait{10000};
  // Local operations that would start this close to a grant's end are
  // refused: the peer's copy may already have expired.
  std::chrono::milliseconds GrantTail{1000};
  // Session send and receive limiters.
  double RateBytesPerSecond = 262144;
  int64_t RateBurstBytes = 65536;
};

struct Options {
  std::shared_ptr<const logtail::Catalog> LogCatalog;
  Timings timings;
};

struct Message {
  base::Bytes StreamID;
  std::string Text;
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

// Whether a request is one this system would send or accept.
bool ValidFeatureRequest(const protocol::featurecap::Request& request);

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

  // Received messages; closed by teardown.
  base::Queue<Message>& Messages() { return messages_; }

 private:
  friend base::Result<std::unique_ptr<Session>> OpenWithOptions(const base::ContextPtr& ctx,
                                                                std::shared_ptr<PeerLink> peer,
                                                                ClaimKeyingFunc claim,
                                                                std::string_view role,
                                                                Options options);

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
  struct Stream {
    base::Bytes id;
    std::shared_ptr<Granted> grant;
    bool incoming = false;
    bool accepted = false;
    std::shared_ptr<StreamLink> channel;
    base::Event ready;
    std::unique_ptr<messagerecord::Owner> sender;
    std::unique_ptr<messagerecord::Owner> receiver;
  };
  struct SeenEntry {
    Time inserted;
    Time expires;
  };
  using SeenSet = std::map<base::Bytes, SeenEntry>;
  // Channels closed after `mu_` is released.
  using CloseList = std::vector<std::shared_ptr<StreamLink>>;

  explicit Session(Options options);

  bool available() const;
  void fail(const base::Error& err);
  base::Error sendControl(base::ByteView plaintext);
  base::Result<base::Bytes> requestFeature(protocol::featurecap::Feature feature,
                                           base::ByteView descriptor, uint32_t max_bytes);
  base::Result<base::Bytes> openFeatureStream(base::ByteView grant_id,
                                              protocol::featurecap::Feature feature);

  // All of these run with `mu_` held.
  base::Error dispatchLocked(base::ByteView plaintext, CloseList& closes);
  base::Error dispatchStreamLocked(base::ByteView plaintext, CloseList& closes);
  base::Result<std::shared_ptr<Stream>> newStreamLocked(base::ByteView id,
                                                        const std::shared_ptr<Granted>& grant,
                                                        bool incoming, Time now);
  void closeStreamLocked(const std::shared_ptr<Stream>& stream, CloseList& closes);
  // Removes expired requests and grants (closing their streams) and expired
  // replay entries; run before every capacity check.
  void pruneLocked(Time now, CloseList& closes);
  void startReceiverLocked(const std::shared_ptr<Stream>& stream);

  static bool hasSeen(SeenSet& set, Time now, const base::Bytes& id);
  static void rememberSeen(SeenSet& set, Time expires, Time now, const base::Bytes& id);
  // Closes the channels; the joined close errors.
  static base::Error closeChannels(CloseList& closes);

  void controlLoop();
  void streamLoop();
  void tick(Time now);
  void acceptChannel(std::shared_ptr<StreamLink> channel);
  void receiveMessages(std::shared_ptr<Stream> stream);
  // Ok: delivered. ErrState with `*quiet` set: the stream left this side's
  // table or its grant ended; the loop stops without failing.
  base::Error publishMessage(const std::shared_ptr<Stream>& stream, Message event, bool* quiet);
  void cleanup();

  const Timings timings_;
  const std::shared_ptr<const logtail::Catalog> log_catalog_;

  std::shared_ptr<PeerLink> peer_;
  std::shared_ptr<ControlLink> control_;
  std::unique_ptr<controlcrypto::Owner> sender_;
  std::unique_ptr<controlcrypto::Owner> receiver_;
  uint32_t generation_ = 1;
  uint32_t direction_ = 1;

  base::ContextPtr life_;
  base::CancelFunc cancel_;

  std::mutex operation_;  // try-lock only
  std::mutex mu_;
  std::mutex send_mu_;

  // Guarded by mu_.
  base::SecretBytes root_;
  base::SecretBytes attempt_;
  base::Error failure_;
  std::map<base::Bytes, Pending> incoming_;
  std::map<base::Bytes, Pending> outgoing_;
  std::map<base::Bytes, std::shared_ptr<Granted>> issued_;
  std::map<base::Bytes, std::shared_ptr<Granted>> received_;
  std::vector<protocol::featurecap::Feature> remote_features_;
  bool negotiated_ = false;
  SeenSet seen_streams_;
  SeenSet seen_incoming_;
  SeenSet seen_outgoing_;
  // Ids this side dropped by expiry, revocation or close: late records that
  // name them are ignored instead of ending the session.
  SeenSet retired_;
  std::map<base::Bytes, std::shared_ptr<Stream>> streams_;

  base::Event ready_;
  base::Event done_;
  base::Queue<Message> messages_{16};
  base::TokenBucket send_rate_;
  base::TokenBucket receive_rate_;

  std::mutex threads_mu_;
  std::vector<std::thread> workers_;  // guarded by threads_mu_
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
