/*
 * Wires a session clock to real time: one callable reads base::Clock, the other forwards to
 * base::WaitAny.
 */
#include "internal/terminalui/common/sessionclock.h"

namespace kestry::terminalui {

sshClock sshClock::Real() {
  sshClock c;
  c.now = [] { return base::Clock::now(); };
  c.wait = [](const std::vector<const base::Waitable*>& sources, base::TimePoint deadline) {
    return base::WaitAny(sources, deadline);
  };
  return c;
}

}  // namespace kestry::terminalui
