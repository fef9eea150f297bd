// The desktop-connection manager: the in-process hub behind the terminal
// workspace. It owns every connection started through it (its table entry,
// phase, single command entry Input, JSON view, stop and clean-up) and runs
// the network, terminal and screen sessions over a payload channel that the
// pairing layer hands to the family's run operation. Command-driven
// connections run the tunnel or share command in-process behind a pipe.
//
// Locks, outermost first: the manager's `mu_`, one connection's `mu`, then a
// session object's own lock (custody slot, monitor, control, terminal view).
// The manager lock is released before a connection lock is taken, and no
// lock is held while a session is called, except for the joining network
// session's port rebinding, which runs under the connection lock.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_DESKTOPCONNECTION_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_DESKTOPCONNECTION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
#include "internal/base/json.h"
#include "internal/base/sync_pipe.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/time.h"
#include "internal/desktopconnection/framepacket.h"
#include "internal/invitationcourier/invitationcourier.h"
#include "internal/networkconfig/records.h"
#include "internal/networksession/monitor.h"
#include "internal/networksession/networksession.h"
#include "internal/payload/message_channel.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/terminalsession/terminalsession.h"

namespace kestry::desktopconnection {

inline const base::Error ErrConnectionUnknown = base::Error::New("DESKTOP_CONNECTION_UNKNOWN");
inline const base::Error ErrFeatureInvalid = base::Error::New("DESKTOP_FEATURE_INVALID");
inline const base::Error ErrActionInvalid = base::Error::New("DESKTOP_ACTION_INVALID");
inline const base::Error ErrManagerClosed = base::Error::New("DESKTOP_MANAGER_CLOSED");
inline const base::Error ErrConnectionLimit = base::Error::New("DESKTOP_CONNECTION_LIMIT");
inline const base::Error ErrAlreadyRunning = base::Error::New("DESKTOP_CONNECTION_ALREADY_RUNNING");
inline const base::Error ErrInputInvalid = base::Error::New("DESKTOP_CONNECTION_INPUT_INVALID");
inline const base::Error ErrInputState = base::Error::New("DESKTOP_CONNECTION_INPUT_STATE");
inline const base::Error ErrInvitationFeatureMismatch =
    base::Error::New("DESKTOP_INVITATION_FEATURE_MISMATCH");
inline const base::Error ErrEventLimit = base::Error::New("DESKTOP_SESSION_EVENT_LIMIT");
inline const base::Error ErrRemoteStopTimeout = base::Error::New("REMOTE_STOP_TIMEOUT");
inline const base::Error ErrStopTimeout = base::Error::New("DESKTOP_CONNECTION_STOP_TIMEOUT");
inline const base::Error ErrCourierInvalid = base::Error::New("DESKTOP_COURIER_INVALID");
inline const base::Error ErrCourierFeatureInvalid =
    base::Error::New("DESKTOP_COURIER_FEATURE_INVALID");
inline const base::Error ErrCourierRoleInvalid = base::Error::New("DESKTOP_COURIER_ROLE_INVALID");
inline const base::Error ErrConnectionEnded = base::Error::New("DESKTOP_CONNECTION_ENDED");
// The end of a stream: a network session that ended because its lifetime
// ran out returns it, and callers treat it as a normal close.
inline const base::Error& ErrEndOfStream = base::ErrEOF;
// A write to, or a read from, a command pipe or terminal view that was closed.
inline const base::Error& ErrClosedPipe = base::ErrPipeClosed;

inline const base::Error ErrNetworkSessionInvalid = base::Error::New("NETWORK_SESSION_INVALID");
inline const base::Error ErrNetworkPortInvalid = base::Error::New("NETWORK_PORT_INVALID");
inline const base::Error ErrContentPreviewInvalid =
    base::Error::New("NETWORK_CONTENT_PREVIEW_INVALID");
inline const base::Error ErrContentPreviewTargetInvalid =
    base::Error::New("NETWORK_CONTENT_PREVIEW_TARGET_INVALID");

// The codes both desktop facades (the network client and the controller
// client) give, declared once here below them.
inline const base::Error ErrClientControllerClosed = base::Error::New("CLIENT_CONTROLLER_CLOSED");
inline const base::Error ErrClientSessionNotFound = base::Error::New("CLIENT_SESSION_NOT_FOUND");

inline const base::Error ErrTerminalNotActive = base::Error::New("TERMINAL_NOT_ACTIVE");
inline const base::Error ErrTerminalInputTooLarge = base::Error::New("TERMINAL_INPUT_TOO_LARGE");
inline const base::Error ErrTerminalInputInvalid = base::Error::New("TERMINAL_INPUT_INVALID");
inline const base::Error ErrTerminalBackpressure = base::Error::New("TERMINAL_INPUT_BACKPRESSURE");
inline const base::Error ErrTerminalSizeInvalid = base::Error::New("TERMINAL_SIZE_INVALID");
inline const base::Error ErrTerminalNotAvailable = base::Error::New("TERMINAL_NOT_AVAILABLE");
inline const base::Error ErrTerminalCursorInvalid =
    base::Error::New("TERMINAL_OUTPUT_CURSOR_INVALID");
inline const base::Error ErrTerminalSessionInvalid = base::Error::New("TERMINAL_SESSION_INVALID");
inline const base::Error ErrTerminalModeInvalid = base::Error::New("TERMINAL_MODE_INVALID");
inline const base::Error ErrSSHProfileInvalid = base::Error::New("SSH_PROFILE_INVALID");

inline const base::Error ErrScreenSessionInvalid = base::Error::New("SCREEN_SESSION_INVALID");
inline const base::Error ErrScreenSessionRunning =
    base::Error::New("SCREEN_SESSION_ALREADY_RUNNING");
inline const base::Error ErrScreenSessionExpired = base::Error::New("SCREEN_SESSION_EXPIRED");
inline const base::Error& ErrScreenSourceInvalid = screenvideo::ErrSourceInvalid;
inline const base::Error ErrHDRCapabilitiesUnavailable =
    base::Error::New("HDR_CAPABILITIES_UNAVAILABLE");
inline const base::Error& ErrScreenOptionsUnsupported = screenvideo::ErrOptionsUnsupported;
inline const base::Error& ErrScreenOptionsNotActive = screenvideo::ErrOptionsNotActive;
inline const base::Error& ErrHDRRequiresActive = screenvideo::ErrHDRRequiresActive;
inline const base::Error ErrTerminalFormatOwned =
    base::Error::New("SCREEN_TERMINAL_FORMAT_OWNED_BY_VIEWER");
inline const base::Error ErrRemotePlatformUnsupported =
    base::Error::New("REMOTE_PLATFORM_UNSUPPORTED");

// Limits.
inline constexpr size_t MaxConnections = 5;
inline constexpr size_t MaxCommandConnections = 3;
inline constexpr size_t MaxInputBytes = 65536;
inline constexpr size_t MaxTerminalInputValue = 8192;
inline constexpr size_t MaxTerminalChunk = 4096;
inline constexpr size_t TerminalInputChunks = 16;
inline constexpr size_t TerminalOutputBytes = 131072;
inline constexpr size_t TerminalReadBytes = 32768;
inline constexpr size_t MaxVideoFrames = 8;
inline constexpr uint64_t MaxVideoBytes = 66355200;
inline constexpr size_t MaxEvents = 512;
inline constexpr size_t MaxEventBytes = 1048576;

// One connection's view. JSON members in the order below (see ToJSON).
struct ScreenView {
  int Minutes = 0;
  std::string ExpiresAt;  // RFC 3339 UTC, whole seconds; "" until known
  screenvideo::Options Options;
  screenvideo::Stats Stats;
  bool Video = true;
  std::string Image;
  int64_t Width = 0;
  int64_t Height = 0;
  uint64_t Frames = 0;
  std::string Source;
};

struct Snapshot {
  std::optional<remoteinput::CustodySnapshot> InputCustody;
  std::optional<networkconfig::Snapshot> NetworkConfig;
  std::optional<networksession::Telemetry> NetworkTelemetry;
  std::optional<terminalsession::Consent> Terminal;
  // Present (possibly empty) on a network connection, absent on the others.
  std::optional<std::vector<networksession::Mapping>> Network;
  std::optional<ScreenView> Screen;
  std::optional<std::string> Authority;  // raw JSON; null when absent
  std::string ID;
  std::string Feature;
  std::string Action;
  std::string Phase;
  std::string Invitation;
  std::string Answer;
  std::string Consent;
  std::vector<std::string> Events;  // raw JSON values
  std::string Error;
};

base::json::Value ToJSON(const Snapshot& s);
base::json::Value ToJSON(const ScreenView& s);
std::string SnapshotJSON(const Snapshot& s);

// Terminal output after a cursor: {"data" (base64), "next", "skipped"}.
struct TerminalOutput {
  base::Bytes Data;
  uint64_t Next = 0;
  uint64_t Skipped = 0;
};
std::string TerminalOutputJSON(const TerminalOutput& out);

// A one-shot timer: calls `fn` after `d` unless the returned stop runs
// first. Stop is idempotent and may run from inside `fn`.
using AfterFunc =
    std::function<std::function<void()>(base::Clock::duration d, std::function<void()> fn)>;
AfterFunc RealAfter();

// Test hooks; the defaults are the product's.
struct Hooks {
  // The cryptographically secure random source for connection ids.
  std::function<base::Error(base::MutableByteView)> random;
  // Every long timer (invitation window, lifetimes, consent window).
  AfterFunc after;
  base::WallNowFunc wall_now;
  // How long the screen watcher waits for a session that does not return.
  base::Clock::duration screen_run_bound = std::chrono::seconds(10);
  // Knobs of the network session (its clock and keepalives).
  networksession::RunOptions network;
  // A remote-input driver for a providing "remote" connection; nothing in
  // the product sets it.
  std::function<base::Result<std::shared_ptr<remoteinput::Driver>>(std::string_view source)>
      remote_driver;
  // Runs instead of the screen session (tests that need a session that
  // hangs or misbehaves); empty for the real one.
  std::function<base::Error(const base::ContextPtr& ctx, screenvideo::Channel& channel,
                            const screenvideo::ActiveFunc& active,
                            const screenvideo::FrameFunc& frame,
                            const screenvideo::StatsFunc& stats)>
      screen_session;
  // Timings of the screen session; defaults when empty.
  std::optional<screenvideo::Timings> screen_timings;
};

struct Connection;
class TerminalView;

class Manager {
 public:
  // `ctx` null stands for a background context that never ends. A null
  // `custody` is replaced by a fresh registry.
  static std::unique_ptr<Manager> New(base::ContextPtr ctx, Hooks hooks = {});
  static std::unique_ptr<Manager> NewWithCustody(base::ContextPtr ctx,
                                                 remoteinput::CustodyPtr custody, Hooks hooks = {});
  Manager(base::ContextPtr ctx, remoteinput::CustodyPtr custody, Hooks hooks);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes, then joins every task the manager started.
  ~Manager();

  // Creates a connection from feature, action and endpoint and returns a
  // copy of its first view.
  base::Result<Snapshot> Start(std::string_view feature, std::string_view action,
                               std::string_view endpoint);
  // The single command entry.
  base::Error Input(std::string_view id, std::string_view kind, std::string_view value);
  // A deep copy of the view with the live members filled in.
  base::Result<Snapshot> State(std::string_view id);
  // Ends one connection and waits for it (3 s for its session, 3 s for it).
  base::Error Stop(std::string_view id);
  // Ends every connection at once and refuses later starts; does not wait.
  void Close();

  // Runs the network session of a network connection until it ends.
  base::Error RunNetwork(const base::ContextPtr& ctx, std::string_view id,
                         payload::MessageChannel& channel, std::function<void()> ready);
  // Runs the terminal session of a joining terminal connection until it ends.
  base::Error RunTerminal(const base::ContextPtr& ctx, std::string_view id,
                          payload::MessageChannel& channel, std::function<void()> ready);
  // Turns an "ssh" join into a terminal (true) or a network (false)
  // connection once the peer's profile is known.
  base::Error SelectSSHJoin(std::string_view id, bool terminal);
  // Terminal output after the cursor `after`.
  base::Result<TerminalOutput> ReadTerminal(std::string_view id, uint64_t after);
  // Runs the screen or remote session of a screen connection until it ends.
  base::Error RunScreen(const base::ContextPtr& ctx, std::string_view id,
                        payload::MessageChannel& channel, std::function<void()> ready);
  // The frame a viewer should show after `after`; empty when none fits.
  base::Result<base::Bytes> VideoFrame(std::string_view id, uint32_t after);

  // Relays a command-driven connection's invitation and answer through
  // `courier` and returns once the connection is active.
  base::Error PairWithCourier(const base::ContextPtr& ctx, std::string_view id,
                              invitationcourier::Courier* courier);

  // The input-custody registry remote connections reserve their slots in.
  remoteinput::CustodyPtr custodyRegistry();

 private:
  base::Result<std::shared_ptr<Connection>> connection(std::string_view id);
  base::Result<std::string> drawID();
  // Under mu_: drops ended connections.
  void pruneLocked() REQUIRES(mu_);
  void startWatcher(const std::shared_ptr<Connection>& c, std::function<void()> body);
  base::Result<Snapshot> startNetwork(std::string_view feature, std::string_view action,
                                      std::string_view endpoint);
  base::Result<Snapshot> startScreen(std::string_view feature, std::string_view action,
                                     std::string_view source);
  base::Error terminalInput(const std::shared_ptr<Connection>& c, std::string_view kind,
                            std::string_view value);
  base::Error screenInput(const std::shared_ptr<Connection>& c, std::string_view kind,
                          std::string_view value, bool* handled);
  base::Result<Snapshot> startCommand(std::string_view feature, std::string_view action,
                                      std::string_view endpoint);
  base::Error checkInvitation(const std::string& feature, std::string_view value);
  base::Error checkAnswer(const std::string& feature, std::string_view value);
  void runWatcher(const std::shared_ptr<Connection>& c);

  const base::ContextPtr ctx_;
  Hooks hooks_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections_ GUARDED_BY(mu_);
  // Records that left the table; their tasks are joined on destruction.
  std::vector<std::shared_ptr<Connection>> retired_ GUARDED_BY(mu_);
  remoteinput::CustodyPtr custody_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::desktopconnection

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_DESKTOPCONNECTION_H_
