// The ICE layer of a connection, below the DTLS transport: the ICE agent
// (libnice) on the connection's loop, its local and remote candidates, the
// connectivity checks, the watch that turns a quiet path into
// "disconnected" and "failed", and the selected pair's socket, which sends
// in batches and reads coalesced (datagram_batch.h).
//
// Reading: the agent reads its sockets one datagram (or coalesced read) a
// system call, until one would block. Once the checks are over (the
// component is ready) and the selected pair is a UDP one of ours, the first
// read the agent hands us is followed by `recvmmsg` on the selected socket
// for whatever else it holds, a batch of reads a call, so that one wake-up
// of the loop costs a few system calls however many datagrams came; the
// agent's own next read then finds the socket empty. What we take that way
// is DTLS records from the selected remote and binding requests from it,
// answered as the agent would (`AnswerBindingRequest`). Anything else (a
// datagram from another address, any other STUN message, a request we
// cannot answer) is dropped like a lost datagram, and the socket is left
// to the agent from then on, whose STUN retransmissions then reach it, until
// the checks are over again (a restart). Every record goes up in the order
// it came, as before.
//
// Threads: every method, every `Upper` call and the agent's signals and
// timers run on the connection's network thread, except `Close`, which the
// owner calls once that thread is gone.
//
// Ownership: the owner (the connection) outlives the transport, which holds
// it by reference. The agent's callbacks get a weak handle to the transport
// that the agent owns and frees with itself, the watch's timer one of its
// own, so none can reach a transport that is gone.
#ifndef KESTRY_INTERNAL_RTC_ICE_TRANSPORT_H_
#define KESTRY_INTERNAL_RTC_ICE_TRANSPORT_H_

#include <nice/agent.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/rtc/datagram_batch.h"
#include "internal/rtc/ice.h"
#include "internal/rtc/net_loop.h"
#include "internal/rtc/rtc.h"
#include "internal/rtc/sdp.h"

namespace kestry::rtc::ice {

class Transport final : public std::enable_shared_from_this<Transport> {
 public:
  class Upper {
   public:
    virtual ~Upper() = default;
    // A local candidate, as the SDP attribute value ("candidate:...").
    virtual void OnLocalCandidate(std::string text) = 0;
    virtual void OnGatheringDone() = 0;
    // A pair works (each time the agent says so).
    virtual void OnIceConnected() = 0;
    // kChecking before the first pair works; kDisconnected and kFailed from
    // the watch; kConnected when traffic is back after kDisconnected.
    virtual void OnIceState(IceConnectionState state) = 0;
    virtual void OnSelectedPair(const CandidatePair& pair) = 0;
    // One DTLS record from the path.
    virtual void OnIceRecord(base::ByteView record) = 0;
    // Every tick of the watch, for housekeeping that rides on it.
    virtual void OnIceTick() = 0;
  };
  struct Options {
    std::optional<std::string> stun_ip;
    uint16_t stun_port = 3478;
    std::vector<std::string> addresses;  // empty: every up interface
    IceTimeouts timeouts;
  };

  static base::Result<std::shared_ptr<Transport>> New(engine::NetLoop& loop, Upper& upper,
                                                      const Options& opts,
                                                      const IceCredentials& local);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Some pair has worked: replies can leave.
  bool connected_once() const { return connected_once_; }
  bool gathering_started() const { return gathering_started_; }

  void SetControlling(bool controlling);
  // New checks (an ICE restart); the selected pair carries on meanwhile.
  void Restart();
  void SetLocalCredentials(const IceCredentials& local);
  // A remote generation: its end of candidates is yet to come.
  void SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // Starts gathering once; remote candidates given before wait until then.
  void StartGathering();
  // ErrCandidateInvalid for one the agent cannot use; TCP, RTCP and host
  // name candidates are ignored.
  base::Error AddRemoteCandidate(const sdp::Candidate& c);
  void RemoteEndOfCandidates();

  // Queues one datagram for the path; it leaves before the loop waits.
  void Send(base::ByteView datagram) { out_batch_->Add(datagram); }
  // Sends what is queued now.
  void Flush() { out_batch_->Flush(); }
  // Ends the watch; what arrives from now on is dropped.
  void Stop();
  // Rounds of checks run again after one found no working pair.
  int check_retries() const { return check_retries_; }
  // `recvmmsg` calls made on the selected socket, and whether its reads are
  // ours now (tests).
  size_t batch_reads() const { return reads_.calls(); }
  bool reading_batches() const { return CanReadBatches(); }
  // Once the network thread is gone: frees the agent and runs what its
  // teardown left in the loop's context.
  void Close();

 private:
  Transport(engine::NetLoop& loop, Upper& upper, const Options& opts);
  base::Error Init(const IceCredentials& local);

  using Handle = std::weak_ptr<Transport>;
  static std::shared_ptr<Transport> FromHandle(gpointer handle) {
    return static_cast<Handle*>(handle)->lock();
  }
  static void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);
  static void OnGatheringDone(NiceAgent*, guint, gpointer self);
  static void OnComponentState(NiceAgent*, guint, guint, guint state, gpointer self);
  static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r,
                             gpointer self);
  static void OnNewCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  void Tick();
  void ClearRemoteCandidates();
  // Every pair failed before any worked. That is no verdict yet: the peer
  // may not have our answer (a person carries it), and behind a NAT our
  // checks only get through once the peer's have opened its side. The
  // controlled side keeps checking until its owner gives up; the
  // controlling side, which has the peer's answer, until the failed
  // time-out from its coming has passed.
  void OnChecksExhausted();
  std::chrono::milliseconds GiveUpLeft() const;
  void ArmGiveUp(std::chrono::milliseconds left);
  // A fresh round of checks under the same credentials, towards the same
  // remote candidates.
  void RetryChecks();
  // Sends go straight to the selected pair's socket in batches, and its
  // reads may coalesce; a relayed pair keeps the agent's own path.
  void UseSelectedSocket(const NiceCandidate* remote);
  // A STUN message that came inside a coalesced read: a binding request
  // (the peer's consent or keep-alive check) is answered as the agent
  // would; anything else is dropped like a lost datagram.
  void AnswerStun(base::ByteView message);
  // After a read the agent handed us: reads what the selected socket holds
  // in batches (see Reading above).
  void ReadBatches();
  bool CanReadBatches() const {
    return batch_socket_ != nullptr && checks_over_ && !stopped_ &&
           !g_socket_is_closed(batch_socket_);
  }
  // The socket goes back to the agent until the checks are over again.
  void LeaveToAgent() { checks_over_ = false; }

  engine::NetLoop& loop_;
  Upper& upper_;
  const Options opts_;
  NiceAgent* agent_ = nullptr;
  Handle* handle_ = nullptr;  // owned by agent_
  guint stream_id_ = 0;
  // DTLS records on their way to the selected socket.
  std::unique_ptr<SendBatch> out_batch_;
  IceCredentials local_;
  bool stopped_ = false;
  bool gathering_started_ = false;
  std::vector<sdp::Candidate> pending_remote_;
  bool pending_end_of_candidates_ = false;
  // The remote generation as given, for a round of checks run again.
  std::string remote_ufrag_, remote_pwd_;
  std::vector<NiceCandidate*> remote_candidates_;
  bool remote_end_of_candidates_ = false;
  std::chrono::steady_clock::time_point remote_set_at_{};
  bool controlling_ = false;
  guint retry_timer_ = 0;
  guint give_up_timer_ = 0;
  int check_retries_ = 0;
  bool connected_once_ = false;
  bool quiet_ = false;  // the watch said kDisconnected
  std::chrono::steady_clock::time_point last_recv_{};
  guint timer_ = 0;
  // The selected pair's remote while its socket is ours to read coalesced.
  struct sockaddr_storage selected_remote_ {};
  socklen_t selected_remote_len_ = 0;
  // The selected socket (a reference), read in batches while the checks are
  // over.
  GSocket* batch_socket_ = nullptr;
  bool checks_over_ = false;
  ReadBatch reads_;
};

}  // namespace kestry::rtc::ice

#endif  // KESTRY_INTERNAL_RTC_ICE_TRANSPORT_H_
