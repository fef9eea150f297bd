// The connection record and the terminal view, shared by the family
// sources of the manager.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_INTERNAL_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_INTERNAL_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/pipe.h"
#include "internal/networksession/control.h"
#include "internal/networksession/monitor.h"
#include "internal/share/events.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/sshterminal.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::desktopconnection {

// The SSH client's stream and terminal over a connection: input chunks from
// Input, output held until ReadTerminal takes it, sizes from Input.
class TerminalView final : public sshterminal::Reader,
                           public sshterminal::Writer,
                           public sshterminal::TerminalView,
                           public sshterminal::Closer {
 public:
  explicit TerminalView(base::ContextPtr ctx);
  ~TerminalView() override;

  base::Result<size_t> Read(base::MutableByteView buf) override;
  // Waits while 128 KiB are held; the closed-pipe error once closed.
  base::Error Write(base::ByteView data) override;
  base::Error Interactive(bool) override { return {}; }
  base::Queue<sshterminal::Size>& ResizeEvents() override { return resize_; }
  sshterminal::Size Size() override { return {100, 28}; }
  // Ends input and output; always succeeds.
  base::Error Close() override;
  bool IsClosed() const { return closed_.IsSet(); }

  // Offers one chunk without waiting.
  base::Error OfferInput(base::Bytes chunk);
  // Keeps only the newest pending size.
  void OfferSize(sshterminal::Size size);
  base::Result<TerminalOutput> ReadAfter(uint64_t after, bool provider);
  // The providing side's copy of the shell's output: never waits, drops the
  // oldest bytes instead.
  void Observe(base::ByteView data);

 private:
  const base::ContextPtr ctx_;
  base::Queue<base::Bytes> input_{TerminalInputChunks};
  base::Queue<sshterminal::Size> resize_{1};
  base::Queue<int> changed_{1};
  base::Event closed_;
  base::Mutex write_mu_;
  base::Bytes remaining_;  // the reader's only
  size_t remaining_pos_ = 0;
  base::Mutex mu_;
  std::deque<uint8_t> output_ GUARDED_BY(mu_);
  uint64_t base_ GUARDED_BY(mu_) = 0;
  uint64_t delivered_ GUARDED_BY(mu_) = 0;
};

// The observer side of a view as a writer that never fails.
class TerminalOutputObserver final : public sshterminal::Writer {
 public:
  explicit TerminalOutputObserver(std::shared_ptr<TerminalView> view) : view_(std::move(view)) {}
  base::Error Write(base::ByteView data) override {
    view_->Observe(data);
    return {};
  }

 private:
  std::shared_ptr<TerminalView> view_;
};

using StopFunc = std::function<void()>;

struct Connection {
  enum class Family { kNetwork, kScreen, kCommand };

  // Fixed at Start.
  std::string id;
  std::string feature;
  std::string action;
  Family family = Family::kNetwork;
  base::ContextPtr ctx;  // the connection's context
  base::CancelFunc cancel;
  std::shared_ptr<base::Event> done = std::make_shared<base::Event>();
  std::shared_ptr<CommandPipe> pipe;
  std::thread watcher;  // joined by the manager once done has fired
  std::thread runner;   // command-driven: the closing task
  std::thread closer;

  base::Mutex mu;
  Snapshot view GUARDED_BY(mu);
  std::shared_ptr<base::Event> approval = std::make_shared<base::Event>();
  std::shared_ptr<base::Event> runDone GUARDED_BY(mu);  // set while a session runs

  // Network.
  std::unique_ptr<networksession::Monitor> monitor;
  std::unique_ptr<networksession::Control> control;
  networksession::ConfigureFunc configure GUARDED_BY(mu);
  int minutes = 0;
  StopFunc lifetime GUARDED_BY(mu);
  bool expired GUARDED_BY(mu) = false;
  StopFunc inviteTimer GUARDED_BY(mu);

  // Terminal.
  std::shared_ptr<TerminalView> terminal GUARDED_BY(mu);
  std::optional<std::chrono::system_clock::time_point> terminalEnd;
  std::optional<terminalsession::Options> terminalOptions;
  std::shared_ptr<base::Event> terminalReject;
  std::string terminalShell;

  // Screen.
  std::deque<screenvideo::Frame> frames;
  uint64_t videoBytes = 0;
  std::function<void()> videoKeyframe;
  uint64_t videoKeyframeEpoch = 0;
  std::function<void(base::ByteView)> videoFeedback;
  std::function<base::Error(const remoteinput::Event&)> remoteSend;
  remoteinput::CustodySlotPtr custodySlot;
  std::function<base::Error(const screenvideo::Options&)> screenConfigure;
  std::function<base::Error(bool)> screenHDR;
  StopFunc screenLifetime;
  bool providerStats = false;  // statistics with "requestedOptions" arrived

  // Command-driven.
  size_t eventBytes = 0;

  // Under mu: what Stop and Close clear on every connection.
  void clearForStopLocked() REQUIRES(mu);
  void stopTimer(StopFunc& t) {
    if (t) {
      auto s = std::move(t);
      t = nullptr;
      s();
    }
  }
};

// The observers of a command-driven connection's tunnel or share command.
void OnTunnelEvent(Connection& c, const tunnel::Event& e);
void OnShareEvent(Connection& c, const share::Event& e);

inline bool HasPrefix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

}  // namespace kestry::desktopconnection

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_INTERNAL_H_
