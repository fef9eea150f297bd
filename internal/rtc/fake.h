// A fake of the stack for unit tests of the layers above it: the same
// interfaces and the same threading contract (callbacks on threads of the
// fake, each channel's events in order on its own thread, never under the
// caller's locks), with every state and fault set by the test.
//
//   auto a = std::make_shared<FakePeerConnection>();
//   auto b = std::make_shared<FakePeerConnection>();
//   FakePeerConnection::Link(*a, *b);   // channels and messages cross over
//   a->SetConnectionState(PeerConnectionState::kConnected);
//   a->SetSelectedPair(FakePeerConnection::RelayPair());
#ifndef KESTRY_INTERNAL_RTC_FAKE_H_
#define KESTRY_INTERNAL_RTC_FAKE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/thread_annotations.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc {

// Runs posted work in order on one thread of its own.
class FakeExecutor {
 public:
  FakeExecutor();
  ~FakeExecutor();
  FakeExecutor(const FakeExecutor&) = delete;
  FakeExecutor& operator=(const FakeExecutor&) = delete;
  void Post(std::function<void()> fn);
  // Runs what is queued, then ends the thread.
  void Stop();

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class FakeDataChannel final : public DataChannel,
                              public std::enable_shared_from_this<FakeDataChannel> {
 public:
  struct Sent {
    base::Bytes data;
    bool binary;
  };

  FakeDataChannel(std::string label, DataChannelInit init);
  ~FakeDataChannel() override;

  std::string label() const override { return label_; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime_ms() const override {
    return init_.max_packet_lifetime_ms;
  }
  std::string protocol() const override { return init_.protocol; }
  bool negotiated() const override { return init_.negotiated_id.has_value(); }
  std::optional<uint16_t> id() const override { return init_.negotiated_id; }
  DataChannelState ready_state() const override;
  uint64_t buffered_amount() const override;
  uint64_t buffered_amount_low_threshold() const override;
  void SetBufferedAmountLowThreshold(uint64_t threshold) override;
  base::Error Send(base::ByteView data, bool binary) override;
  void Close() override;
  void OnOpen(std::function<void()> fn) override;
  void OnMessage(std::function<void(base::ByteView, bool)> fn) override;
  void OnError(std::function<void(base::Error)> fn) override;
  void OnClose(std::function<void()> fn) override;
  void OnBufferedAmountLow(std::function<void()> fn) override;

  // Test controls.
  void SetOpen();                     // "open" and the open event
  void SetRemoteClosed();             // "closed" and the close event
  void InjectError(base::Error err);  // the error event
  void InjectMessage(base::Bytes data, bool binary);
  // Sets the buffered amount; falling from above the threshold to it or
  // below fires the low event, as the real stack does.
  void SetBufferedAmount(uint64_t amount);
  // Every later Send returns `err` (an empty error sends again).
  void FailSends(base::Error err);
  // Sends that succeeded also add to the buffered amount when set.
  void AccumulateBuffered(bool on);
  std::vector<Sent> TakeSent();
  bool close_called() const;
  // Stops the event thread (the connection's Close does it).
  void Shutdown();

 private:
  friend class FakePeerConnection;
  // Hands the held messages to the callback, on the event thread.
  void deliverHeld();
  const std::string label_;
  const DataChannelInit init_;
  mutable base::Mutex mu_;
  DataChannelState state_ GUARDED_BY(mu_) = DataChannelState::kConnecting;
  uint64_t buffered_ GUARDED_BY(mu_) = 0;
  uint64_t threshold_ GUARDED_BY(mu_) = 0;
  bool accumulate_ GUARDED_BY(mu_) = false;
  bool close_called_ GUARDED_BY(mu_) = false;
  bool open_delivered_ GUARDED_BY(mu_) = false;
  base::Error send_error_ GUARDED_BY(mu_);
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::weak_ptr<FakeDataChannel> peer_ GUARDED_BY(mu_);
  std::function<void()> on_open_ GUARDED_BY(mu_);
  std::function<void()> on_close_ GUARDED_BY(mu_);
  std::function<void()> on_low_ GUARDED_BY(mu_);
  std::function<void(base::ByteView, bool)> on_message_ GUARDED_BY(mu_);
  // Messages not yet handed to a callback, oldest first.
  std::vector<std::pair<base::Bytes, bool>> held_ GUARDED_BY(mu_);
  bool discard_ GUARDED_BY(mu_) = false;  // closed before a message callback was set
  std::function<void(base::Error)> on_error_ GUARDED_BY(mu_);
  FakeExecutor events_;
};

class FakePeerConnection final : public PeerConnection {
 public:
  enum class Op {
    kCreateOffer,
    kCreateAnswer,
    kSetLocal,
    kSetRemote,
    kAddCandidate,
    kCreateChannel,
    kClose
  };

  FakePeerConnection();
  ~FakePeerConnection() override;

  // Channels created on one side appear on the other (both open at once),
  // messages cross over, and a channel's Close closes both ends.
  static void Link(FakePeerConnection& a, FakePeerConnection& b);
  // A host/host pair on 127.0.0.1, and one with a relayed remote candidate.
  static CandidatePair HostPair();
  static CandidatePair RelayPair();

  base::Result<SessionDescription> CreateOffer(bool ice_restart) override;
  base::Result<SessionDescription> CreateAnswer() override;
  base::Error SetLocalDescription(const SessionDescription& desc) override;
  base::Error SetRemoteDescription(const SessionDescription& desc) override;
  std::optional<SessionDescription> LocalDescription() const override;
  std::optional<SessionDescription> RemoteDescription() const override;
  base::Error AddRemoteCandidate(const IceCandidateInit& candidate) override;
  std::shared_ptr<const base::Event> GatheringComplete() override;
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(
      const std::string& label, const DataChannelInit& init) override;
  std::optional<CandidatePair> SelectedCandidatePair() const override;
  PeerConnectionState connection_state() const override;
  IceConnectionState ice_connection_state() const override;
  IceGatheringState ice_gathering_state() const override;
  SignalingState signaling_state() const override;
  void OnLocalCandidate(std::function<void(const IceCandidateInit&)> fn) override;
  void OnGatheringStateChange(std::function<void(IceGatheringState)> fn) override;
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override;
  void OnIceConnectionStateChange(std::function<void(IceConnectionState)> fn) override;
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> fn) override;
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override;
  base::Error Close() override;

  // Test controls. Each setter fires its event (on a change).
  void SetConnectionState(PeerConnectionState s);
  void SetIceConnectionState(IceConnectionState s);
  void SetSelectedPair(std::optional<CandidatePair> pair);
  void EmitLocalCandidate(const IceCandidateInit& c);
  void CompleteGathering();
  // Announces a channel as if the remote side had opened it (it is open).
  std::shared_ptr<FakeDataChannel> AnnounceChannel(const std::string& label,
                                                   const DataChannelInit& init = {});
  // The next call of `op` returns `err`.
  void FailNext(Op op, base::Error err);
  // When on (the default), SetLocalDescription emits one host candidate
  // and completes gathering.
  void SetAutoGather(bool on);
  std::vector<IceCandidateInit> remote_candidates() const;
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const;
  int ice_restarts() const;

 private:
  base::Error TakeFailure(Op op) REQUIRES(mu_);
  std::shared_ptr<FakeDataChannel> NewChannel(const std::string& label, const DataChannelInit& init)
      REQUIRES(mu_);

  mutable base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error close_err_ GUARDED_BY(mu_);
  PeerConnectionState conn_ GUARDED_BY(mu_) = PeerConnectionState::kNew;
  IceConnectionState ice_ GUARDED_BY(mu_) = IceConnectionState::kNew;
  IceGatheringState gathering_ GUARDED_BY(mu_) = IceGatheringState::kNew;
  SignalingState signaling_ GUARDED_BY(mu_) = SignalingState::kStable;
  std::shared_ptr<base::Event> gathered_ GUARDED_BY(mu_) = std::make_shared<base::Event>();
  bool auto_gather_ GUARDED_BY(mu_) = true;
  int restarts_ GUARDED_BY(mu_) = 0;
  std::string ufrag_ GUARDED_BY(mu_) = "fake";
  std::optional<SessionDescription> local_ GUARDED_BY(mu_);
  std::optional<SessionDescription> remote_ GUARDED_BY(mu_);
  std::vector<std::string> local_candidates_ GUARDED_BY(mu_);
  std::vector<IceCandidateInit> remote_candidates_ GUARDED_BY(mu_);
  std::optional<CandidatePair> pair_ GUARDED_BY(mu_);
  std::map<Op, base::Error> failures_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeDataChannel>> channels_ GUARDED_BY(mu_);
  FakePeerConnection* peer_ GUARDED_BY(mu_) = nullptr;
  std::function<void(const IceCandidateInit&)> on_candidate_ GUARDED_BY(mu_);
  std::function<void(IceGatheringState)> on_gathering_ GUARDED_BY(mu_);
  std::function<void(PeerConnectionState)> on_conn_ GUARDED_BY(mu_);
  std::function<void(IceConnectionState)> on_ice_ GUARDED_BY(mu_);
  std::function<void(const CandidatePair&)> on_pair_ GUARDED_BY(mu_);
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_ GUARDED_BY(mu_);
  FakeExecutor events_;
};

}  // namespace kestry::rtc

#endif  // KESTRY_INTERNAL_RTC_FAKE_H_
