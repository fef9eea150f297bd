#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/thread_annotations.h"
#include "internal/remotesession/mux.h"
#include "internal/remotesession/remotesession.h"

namespace kestry::remotesession {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(1);
constexpr auto kJPEGInterval = std::chrono::milliseconds(100);

bool IsInputEvent(base::ByteView m) {
  return m.size() >= kInputTag.size() &&
         std::equal(kInputTag.begin(), kInputTag.end(), m.begin(),
                    [](char c, uint8_t b) { return b == static_cast<uint8_t>(c); });
}

// What `send` may still reach after `Run` has returned: it then answers
// ErrNotActive without touching the channel, and `Run` waits for sends
// already under way before it lets the channel go.
struct Sender {
  Sender(Channel* ch, base::ContextPtr s) : channel(ch), session(std::move(s)) {}

  base::Mutex mu;
  std::condition_variable idle;
  Channel* channel GUARDED_BY(mu) = nullptr;  // cleared on the way out
  int in_flight GUARDED_BY(mu) = 0;
  std::atomic<bool> ready{false};
  base::Event activated;
  base::ContextPtr session;

  base::Error Send(const Event& e) {
    Channel* ch = nullptr;
    {
      base::MutexLock lock(mu);
      if (channel == nullptr || !ready.load() || session->IsDone()) return ErrNotActive;
      ch = channel;
      ++in_flight;
    }
    const std::string json = Encode(e);
    base::Bytes message(kInputTag.begin(), kInputTag.end());
    message.insert(message.end(), json.begin(), json.end());
    auto [ctx, cancel] = base::WithTimeout(session, kSendLimit);
    base::Error err = ch->Send(*ctx, message);
    cancel();
    {
      base::MutexLock lock(mu);
      --in_flight;
    }
    idle.notify_all();
    return err;
  }

  void Shut() {
    base::MutexLock lock(mu);
    channel = nullptr;
    while (in_flight != 0) lock.Wait(idle);
  }
};

// The first recorded failure, which also ends the session.
class Failure {
 public:
  explicit Failure(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Record(const base::Error& err) {
    if (!err) return;
    {
      base::MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
    }
    cancel_();
  }
  base::Error Take() {
    base::MutexLock lock(mu_);
    return err_;
  }

 private:
  base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);
  base::CancelFunc cancel_;
};

}  // namespace

base::Error Run(const base::ContextPtr& ctx, Channel& channel, bool provider,
                std::string_view source, screensession::CaptureFunc capture,
                std::shared_ptr<remoteinput::Driver> driver, ActiveFunc active,
                screensession::FrameFunc frame, screenvideo::OptionsFunc options,
                screenvideo::FrameFunc video_frame, screenvideo::StatsFunc stats,
                remoteinput::CustodySlotPtr slot, const screenvideo::Timings& timings) {
  auto [session, cancel] = base::WithCancel(ctx);
  remoteinput::OwnerPtr owner;
  if (provider) {
    auto opened =
        slot ? slot->NewForSession(session, driver) : remoteinput::NewForSession(session, driver);
    if (!opened.ok()) {
      cancel();
      return opened.error();
    }
    owner = *opened;
  }

  detail::Mux mux(channel);
  Failure failure(cancel);
  auto sender = std::make_shared<Sender>(&channel, session);

  std::thread watcher;
  if (provider) {
    watcher = std::thread([&, session = session] {
      auto notice = owner->CloseNotices().Pop(*session);
      if (notice.ok() && notice->reason == remoteinput::kCloseGuardFailure && !session->IsDone()) {
        failure.Record(notice->cause ? notice->cause : ErrGuardFailed);
      }
    });
  }
  std::thread reader([&, session = session] {
    // The viewer becomes active as soon as it has the provider's hello, so
    // its first events may arrive while the video session here is still
    // taking the viewer's hello out of the queue. An event that follows a
    // forwarded message waits for that activation (or the session's end);
    // only one that comes before anything else is refused at once.
    bool forwarded = false;
    for (;;) {
      auto message = channel.Incoming().Pop(*session);
      if (!message.ok()) break;
      base::ByteView m(message->data(), message->size());
      if (IsInputEvent(m)) {
        if (!provider || (!sender->ready.load() && !forwarded)) {
          failure.Record(ErrNotAuthorized);
          break;
        }
        if (!sender->ready.load()) {
          if (!sender->activated.Wait(*session) || !sender->ready.load()) break;
        }
        auto event = Decode(m.subspan(kInputTag.size()));
        if (!event.ok()) {
          failure.Record(event.error());
          break;
        }
        if (base::Error err = owner->Apply(*event)) {
          failure.Record(err);
          break;
        }
        continue;
      }
      if (mux.In().Push(*session, std::move(*message))) break;
      forwarded = true;
    }
    mux.In().Close();
  });

  SendFunc send;
  if (!provider)
    send = [sender](const Event& e) { return sender->Send(e); };
  else
    send = [](const Event&) { return ErrNotActive; };
  auto on_active = [&] {
    sender->ready.store(true);
    sender->activated.Set();
    if (active) active(send);
  };

  base::Error video;
  if (options) {
    video = screenvideo::Run(session, mux, provider, source, options, on_active, video_frame, stats,
                             /*remote=*/true, timings);
  } else {
    video = screensession::RunProfile(session, mux, provider, source, capture, on_active, frame,
                                      kJPEGProfile, kJPEGInterval);
  }
  sender->ready.store(false);
  const base::Error recorded = failure.Take();
  // The reader closes the video's queue when the caller ends the session,
  // which the video may report as the peer's end.
  if (!recorded && ctx->IsDone() && Is(video, screenvideo::ErrPeerClosed)) video = ctx->Err();

  base::Error result;
  std::optional<remoteinput::CloseNotice> notice;
  if (owner) notice = owner->LatestCloseNotice();
  if (notice && notice->reason == remoteinput::kCloseGuardFailure) {
    const base::Error cause = notice->cause ? notice->cause : ErrGuardFailed;
    // The watcher usually recorded this very cause; it is reported once.
    result = recorded.SameAs(cause) ? recorded : base::Join(recorded, cause);
  } else if (recorded) {
    result = recorded;
  } else {
    result = video;
  }

  cancel();
  reader.join();
  if (watcher.joinable()) watcher.join();
  sender->Shut();
  if (owner) {
    if (base::Error err = owner->Finalize()) result = base::Join(result, ErrInputRelease, err);
  }
  cancel();
  return result;
}

base::Error RunVideoWithCustody(const base::ContextPtr& ctx, Channel& channel, bool provider,
                                std::string_view source,
                                std::shared_ptr<remoteinput::Driver> driver, ActiveFunc active,
                                screenvideo::OptionsFunc options, screenvideo::FrameFunc frame,
                                screenvideo::StatsFunc stats, remoteinput::CustodySlotPtr slot,
                                const screenvideo::Timings& timings) {
  // A lease outside the registry would escape the barrier that keeps
  // unreleased input from being forgotten.
  if (provider && !slot) return remoteinput::ErrCustodyState;
  // This entry always runs the video session, never the JPEG profile.
  if (!options) options = [] { return screenvideo::DefaultOptions(); };
  return Run(ctx, channel, provider, source, nullptr, std::move(driver), std::move(active), nullptr,
             std::move(options), std::move(frame), std::move(stats), std::move(slot), timings);
}

}  // namespace kestry::remotesession
