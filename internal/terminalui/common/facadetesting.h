// What the scripted fake facades of the session tests keep alike: the log
// of calls a test reads back and the script of states that State plays.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_FACADETESTING_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_FACADETESTING_H_

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::terminalui::testing {

template <typename State>
struct ScriptedRecord {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  // Played back by State, the last one repeated; then stateError, if set.
  std::deque<State> states;
  base::Error stateError;
  base::Event closed;  // set by the first Close

  void call(std::string c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(c));
  }
  void close() {
    call("Close");
    closed.Set();
  }
  // The next state of the script; `fallback` once the script is spent and
  // no error is set.
  base::Result<State> nextState(State fallback) {
    std::lock_guard<std::mutex> lock(mu);
    if (states.empty()) {
      if (stateError) return stateError;
      return fallback;
    }
    State s = states.front();
    if (states.size() > 1 || stateError) states.pop_front();
    return s;
  }
};

}  // namespace kestry::terminalui::testing

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_FACADETESTING_H_
