// The back end of one SSH or TCP connection of the workspace: its own
// network-client facade, a state poller and a terminal reader that feed the
// UI thread through small queues, and the keystroke sender.
//
//   auto s = startSSHSessionWithDuration(ctx, "provide", "22", 60, factory);
//   ... (*s)->Updates() ... (*s)->Approve() ...
//   (*s)->Stop();
//
// The poller is the only writer of the update queue and of the id, the reader
// the only writer of the output and error queues; the UI thread reads both
// queues. The id's lock is never held across a facade call.
#ifndef KESTRY_INTERNAL_TERMINALUI_SSH_SSHSESSION_H_
#define KESTRY_INTERNAL_TERMINALUI_SSH_SSHSESSION_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/terminalui/common/sessionclock.h"
#include "internal/terminalui/ssh/sshstate.h"

namespace kestry::terminalui {

// What a session needs of the network-client facade. It guards itself, so
// the UI thread's calls and the poller's may overlap.
class sshController {
 public:
  virtual ~sshController() = default;
  virtual base::Error Approve(std::string_view id) = 0;
  virtual void Close() = 0;
  virtual base::Error ConfigurePorts(std::string_view id, std::string_view ports) = 0;
  virtual base::Error ConfirmWords(std::string_view id, std::string_view code) = 0;
  virtual base::Result<desktopconnection::TerminalOutput> ReadTerminal(std::string_view id,
                                                                       uint64_t cursor) = 0;
  virtual base::Error ResizeTerminal(std::string_view id, int columns, int rows) = 0;
  virtual base::Error SendTerminal(std::string_view id, base::ByteView data) = 0;
  virtual base::Error SetContentPreview(std::string_view id, std::string_view target,
                                        bool enabled) = 0;
  virtual base::Result<pairingSnapshot> StartFeature(std::string_view feature,
                                                     std::string_view action,
                                                     std::string_view endpoint,
                                                     std::string_view input) = 0;
  virtual base::Result<pairingSnapshot> State(std::string_view id) = 0;
  virtual base::Error Stop(std::string_view id) = 0;
};

inline constexpr std::chrono::milliseconds kSSHPollInterval{250};
inline constexpr std::chrono::milliseconds kSSHReadInterval{40};
inline constexpr std::chrono::milliseconds kSSHInputWindow{250};
inline constexpr std::chrono::milliseconds kSSHInputRetry{10};

// One update of the poller: a private copy of a state, or the final error.
struct sshUpdate {
  std::optional<pairingSnapshot> state;
  base::Error err;
};

class sshSession {
 public:
  sshSession(base::ContextPtr parent, std::unique_ptr<sshController> controller, sshClock clock);
  sshSession(const sshSession&) = delete;
  sshSession& operator=(const sshSession&) = delete;
  // Stops the session and joins its tasks.
  ~sshSession();

  // Newest states and the final error; closed when the poller has ended.
  base::Queue<sshUpdate>& Updates() { return updates_; }
  base::Queue<base::Bytes>& TerminalOutput() { return terminalOutput_; }

  base::Error Approve();
  // The joiner's local ports (0 for automatic), then the approval.
  base::Error ApproveNetworkJoin(const std::vector<int>& ports);
  base::Error Confirm(std::string_view code);
  base::Error SendTerminal(base::ByteView data);
  void ResizeTerminal(int columns, int rows);
  base::Error SetContentPreview(std::string_view target, bool on);
  // Ends both tasks and closes the facade; the poller's own way out repeats
  // the stop harmlessly.
  void Stop();

  const sshClock& clock() const { return clock_; }

  // Starts the poller; used by the start functions only.
  void start(std::string feature, std::string action, std::string endpoint, std::string invitation);

 private:
  base::Error withID(const std::function<base::Error(const std::string& id)>& op);
  void run(const std::string& feature, const std::string& action, const std::string& endpoint,
           const std::string& invitation);
  void readTerminal(std::string id);
  void publish(const pairingSnapshot& state);
  void publishFinal(base::Error err);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<sshController> controller_;
  sshClock clock_;
  base::Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
  base::Queue<sshUpdate> updates_{2};
  base::Queue<base::Bytes> terminalOutput_{16};
  base::Queue<base::Error> terminalError_{1};
  std::thread poller_;
  std::thread reader_;  // started by the poller only
};

// The pairing that set a connection up lives beside it, and when the
// connection ends its own context is cancelled, which it reports as a
// failure. Once the connection was active and has closed without an error,
// that report of its own cancellation says nothing about the connection: its
// end is a plain end. Any other error of the pairing is how the connection
// ended (a refused host key, a remote exit status, the lease running out)
// and stays a failure.
bool closedAfterActive(const pairingSnapshot& s, bool wasActive);

// Exactly 60, 1440, 4320 minutes, or -1 for permanent.
bool validNetworkDuration(int minutes);

// The endpoint of a start: "network.v1:" with the provider's selection, or
// "network.v1:auto" for a joiner.
std::string networkSelection(const std::vector<std::string>& targets, int minutes,
                             std::optional<bool> allowRemote);

struct sshStartOptions {
  sshControllerFactory factory;
  std::string mainHost;  // the host whose invitation links are accepted
  sshClock clock = sshClock::Real();
};

base::Result<std::unique_ptr<sshSession>> startSSHSessionWithDuration(
    const base::ContextPtr& ctx, std::string_view action, std::string_view value, int minutes,
    const sshStartOptions& options);
base::Result<std::unique_ptr<sshSession>> startSSHSession(const base::ContextPtr& ctx,
                                                          std::string_view action,
                                                          std::string_view value,
                                                          const sshStartOptions& options);
base::Result<std::unique_ptr<sshSession>> startTCPSession(const base::ContextPtr& ctx,
                                                          std::string_view action,
                                                          std::string_view value, int minutes,
                                                          bool allowRemote,
                                                          const sshStartOptions& options);

// Sends `data` whole, retrying every 10 ms while the far side reports
// back-pressure, for at most 250 ms.
base::Error forwardSSHTerminalInput(const base::ContextPtr& ctx,
                                    const std::function<base::Error(base::ByteView)>& send,
                                    base::ByteView data, const sshClock& clock);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_SSH_SSHSESSION_H_
