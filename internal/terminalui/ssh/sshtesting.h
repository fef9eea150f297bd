// A fake network-client facade and a fake clock for the SSH/TCP session's
// tests: the facade records its calls and plays back states and terminal
// output; the clock jumps to each deadline instead of sleeping.
#ifndef KESTRY_INTERNAL_TERMINALUI_SSH_SSHTESTING_H_
#define KESTRY_INTERNAL_TERMINALUI_SSH_SSHTESTING_H_

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/sync.h"
#include "internal/terminalui/common/facadetesting.h"
#include "internal/terminalui/ssh/sshsession.h"

namespace kestry::terminalui::testing {

// The default ID is the one the tests look for in recorded calls such as "Stop c0ffee". Other
// fields keep their defaults.
inline pairingSnapshot snapshot(std::string phase, std::string id = "c0ffee") {
  pairingSnapshot s;
  s.Connection.ID = std::move(id);
  s.Connection.Phase = std::move(phase);
  return s;
}

// Time stands still except inside a wait, which moves it to the deadline at once. Set `hold` to
// stop a session at its first wait, then call Release to let it run on.
class FakeClock {
 public:
  // While set, a wait lasts until a source is ready or Release is called.
  bool hold = false;

  void Release() { release_.Set(); }
  base::TimePoint Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  // The returned functions capture `this`, so the FakeClock must stay alive and in place while a
  // session uses them.
  sshClock clock() {
    sshClock c;
    c.now = [this] { return Now(); };
    c.wait = [this](const std::vector<const base::Waitable*>& sources, base::TimePoint deadline) {
      // A held wait has no deadline. release_ is added last, so the indexes of the caller's
      // sources stay valid. Being woken by release_ falls through to the ordinary path below, and
      // later waits are no longer held.
      if (hold && !release_.IsSet()) {
        std::vector<const base::Waitable*> all = sources;
        all.push_back(&release_);
        const int got = base::WaitAny(all, std::nullopt);
        if (got >= 0 && got < static_cast<int>(sources.size())) return got;
      }
      // Sources come before the deadline: if one is ready its index is returned and time does not
      // move. The lowest index wins when several are ready.
      for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i]->Ready()) return static_cast<int>(i);
      }
      std::lock_guard<std::mutex> lock(mu_);
      // The clock never runs backwards; a deadline already passed leaves it as it is. The -1 tells
      // the caller that the deadline was reached.
      if (deadline > now_) now_ = deadline;
      return -1;
    };
    return c;
  }

 private:
  std::mutex mu_;
  // Starts an hour past the zero time point, so a reading never equals a default TimePoint.
  base::TimePoint now_ = base::TimePoint{} + std::chrono::hours(1);
  base::Event release_;
};

// Keeps its script and findings in a Record that the test owns, because the session owns the
// controller and may destroy it before the test looks at the results.
class FakeController : public sshController {
 public:
  // Errors are tested by truth value, so a default one means success. Fill in the script before
  // starting the session; the error fields are read without the mutex.
  struct Record : ScriptedRecord<pairingSnapshot> {
    int made = 0;  // guarded by mu
    base::Error startError;
    base::Error portsError;
    base::Error approveError;
    base::Error confirmError;
    base::Error sendError;
    base::Error previewError;
    // Played back by ReadTerminal; then readError, if set, else nothing.
    std::deque<std::string> outputs;
    base::Error readError;
    std::optional<pairingSnapshot> first;  // StartFeature's answer
    bool startGate = false;
    base::Event release;
    std::string sent;  // guarded by mu
  };

  explicit FakeController(Record* r) : r_(r) {
    std::lock_guard<std::mutex> lock(r_->mu);
    // Counts constructions, which lets a test show that refused arguments never led to a facade.
    ++r_->made;
  }

  base::Error Approve(std::string_view id) override {
    // The call is recorded before the scripted error is returned, here and in the other
    // operations, so failed calls show up in the record too.
    call("Approve " + std::string(id));
    return r_->approveError;
  }
  void Close() override { r_->close(); }
  base::Error ConfigurePorts(std::string_view id, std::string_view ports) override {
    call("ConfigurePorts " + std::string(id) + " " + std::string(ports));
    return r_->portsError;
  }
  base::Error ConfirmWords(std::string_view id, std::string_view code) override {
    call("ConfirmWords " + std::string(id) + " " + std::string(code));
    return r_->confirmError;
  }
  base::Result<desktopconnection::TerminalOutput> ReadTerminal(std::string_view id,
                                                               uint64_t cursor) override {
    call("ReadTerminal " + std::string(id) + " " + std::to_string(cursor));
    std::lock_guard<std::mutex> lock(r_->mu);
    desktopconnection::TerminalOutput out;
    // With no output left and no error set, the answer is empty data at an unchanged cursor. With
    // data, Next moves on by its byte count: "ls\r\n" read at 2 gives 6.
    out.Next = cursor;
    if (r_->outputs.empty()) {
      if (r_->readError) return r_->readError;
      return out;
    }
    const std::string text = r_->outputs.front();
    r_->outputs.pop_front();
    out.Data.assign(text.begin(), text.end());
    out.Next = cursor + text.size();
    return out;
  }
  base::Error ResizeTerminal(std::string_view id, int columns, int rows) override {
    call("ResizeTerminal " + std::string(id) + " " + std::to_string(columns) + " " +
         std::to_string(rows));
    return base::Error();
  }
  base::Error SendTerminal(std::string_view id, base::ByteView data) override {
    call("SendTerminal " + std::string(id));
    std::lock_guard<std::mutex> lock(r_->mu);
    // A refused send adds nothing to `sent`, so that string holds accepted input only.
    if (r_->sendError) return r_->sendError;
    r_->sent.append(base::AsText(data));
    return base::Error();
  }
  base::Error SetContentPreview(std::string_view id, std::string_view target,
                                bool enabled) override {
    call("SetContentPreview " + std::string(id) + " " + std::string(target) +
         (enabled ? " on" : " off"));
    return r_->previewError;
  }
  base::Result<pairingSnapshot> StartFeature(std::string_view feature, std::string_view action,
                                             std::string_view endpoint,
                                             std::string_view input) override {
    call("StartFeature " + std::string(feature) + " " + std::string(action) + " " +
         std::string(endpoint) + " " + std::string(input));
    // The call is on record before this wait, and the mutex is not taken here, so a blocked start
    // does not hold it. startError then takes precedence over `first`.
    if (r_->startGate) r_->release.Wait();
    if (r_->startError) return r_->startError;
    if (r_->first) return *r_->first;
    auto s = snapshot("connecting");
    s.Connection.Action = std::string(action);
    return s;
  }
  base::Result<pairingSnapshot> State(std::string_view id) override {
    call("State " + std::string(id));
    return r_->nextState(snapshot("closed", std::string(id)));
  }
  base::Error Stop(std::string_view id) override {
    call("Stop " + std::string(id));
    return base::Error();
  }

 private:
  void call(std::string c) { r_->call(std::move(c)); }
  Record* r_;
};

}  // namespace kestry::terminalui::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_SSH_SSHTESTING_H_
