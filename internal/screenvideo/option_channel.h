// The option side channel: wraps a video Channel, takes the option request
// ("OVC5"), reply ("OVD5") and HDR readiness ("OVE5") messages out of the
// stream, and passes every other message on through its own queue.
//
// The providing side passes an apply function; the viewing side passes none.
//
// Threads: the channel has no reader of its own. Messages are sorted on the
// thread that fills the wrapped channel's queue (from its ready hook), and
// again on the consumer's thread when it takes from a full queue of ours, one
// at a time and in order either way; a message that finds our queue full
// stays held, and so does everything behind it in the wrapped channel, until
// the consumer makes room. The provider's requests are applied and answered
// on a thread of their own, started by the first request, since applying
// and sending may wait.
#ifndef KESTRY_INTERNAL_SCREENVIDEO_OPTION_CHANNEL_H_
#define KESTRY_INTERNAL_SCREENVIDEO_OPTION_CHANNEL_H_

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "internal/base/thread_annotations.h"
#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {

inline const base::Error ErrOptionsBusy = base::Error::New("SCREEN_OPTIONS_BUSY");

struct optionMessage {
  uint64_t ID = 0;
  screenvideo::Options Options;
  std::string Error;
};

// "OVC5"/"OVD5" + JSON; the reader's rules: at most 1024 bytes of JSON, one
// value, no unknown (or case-folded duplicate) member, id not 0.
std::string MarshalOptionMessage(std::string_view tag, const optionMessage& m);
base::Result<optionMessage> ParseOptionMessage(base::ByteView json);

class OptionChannel final : public Channel,
                            public VideoConfigurationSource,
                            public HDRReadySource,
                            public HDRReceiveReadySource {
 public:
  using ApplyFunc = std::function<base::Error(const Options&)>;
  ~OptionChannel() override;

  base::Queue<base::SecretBytes>& Incoming() override { return in_; }
  base::Error Send(const base::Context& ctx, base::ByteView m) override {
    return wrapped_.Send(ctx, m);
  }
  // Sends go straight to the wrapped channel, so its room is ours.
  base::Error TrySend(base::ByteView m) override { return wrapped_.TrySend(m); }
  void SetWritableHook(std::function<void()> hook) override {
    wrapped_.SetWritableHook(std::move(hook));
  }
  // Set when the channel has ended (its queue closed).
  const base::Event& Done() const override { return done_; }
  // Viewer side: asks the provider for `o` and waits for its reply.
  base::Error Request(const Options& o);
  base::Error SetLocalHDR(bool ready);
  bool HDRReady() override { return localHDR_.load() && peerHDR_.load(); }
  bool HDRReceiveReady() override { return hdrReceiveAllowed_.load(); }
  std::optional<Options> VideoConfiguration() override;
  // Cancels, waits for a sorting pass in progress and then the apply task.
  // The wrapped channel is left as it is. Always succeeds.
  base::Error Close() override;

 private:
  friend std::unique_ptr<OptionChannel> NewOptionChannel(const base::ContextPtr&, Channel&,
                                                         ApplyFunc, std::function<Options()>,
                                                         std::function<bool()>, Duration);
  OptionChannel(Channel& wrapped) : wrapped_(wrapped) {}
  // Installs the hooks and sorts what is already queued.
  void Start();
  // One sorting pass: takes what can be passed on now.
  void Sort();
  // Ends the channel: our queue closed, done set.
  void End();
  // Hands a request to the apply task, starting it the first time.
  bool Apply(optionMessage m);
  void ApplyTask();

  std::shared_ptr<internal::passGate> gate_;
  uint64_t cancelHook_ = 0;
  bool hooked_ = false;  // the owner's: set by Start, cleared by Close
  // Sort's own state (one pass at a time): the message that found our queue
  // full, and whether the channel has ended.
  std::optional<base::SecretBytes> held_;
  bool ended_ = false;
  std::atomic<bool> hdrReceiveAllowed_{false};
  base::Queue<optionMessage> applyQueue_{1};
  base::Event applyDone_;
  Channel& wrapped_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  base::Queue<base::SecretBytes> in_{8};
  base::Event done_;
  ApplyFunc apply_;
  std::function<Options()> current_;
  std::function<bool()> enabled_;
  base::Mutex serial_;  // try-lock only: one request at a time
  base::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<base::Queue<optionMessage>>> pending_ GUARDED_BY(mu_);
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> localHDR_{false};
  std::atomic<bool> peerHDR_{false};
  Duration request_scale_ = std::chrono::seconds(1);  // multiplies the waits (tests)
  std::thread applier_ GUARDED_BY(mu_);               // moved out and joined by Close
  bool closing_ GUARDED_BY(mu_) = false;
};

// Makes the channel and starts sorting; cannot fail. `wait_unit` is
// one second in the product; tests shrink it to scale the 1/3/8 s waits.
std::unique_ptr<OptionChannel> NewOptionChannel(const base::ContextPtr& ctx, Channel& channel,
                                                OptionChannel::ApplyFunc apply,
                                                std::function<Options()> current,
                                                std::function<bool()> enabled,
                                                Duration wait_unit = std::chrono::seconds(1));

}  // namespace kestry::screenvideo

#endif  // KESTRY_INTERNAL_SCREENVIDEO_OPTION_CHANNEL_H_
