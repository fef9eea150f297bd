// The clock of the workspace's back-end sessions (SSH/TCP and media): the
// time, and a wait for the first ready source or the deadline (the index of
// the source, or -1 at the deadline). Tests pass a clock that jumps to the
// deadline instead of sleeping.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_SESSIONCLOCK_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_SESSIONCLOCK_H_

#include <functional>
#include <vector>

#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace kestry::terminalui {

struct sshClock {
  std::function<base::TimePoint()> now;
  std::function<int(const std::vector<const base::Waitable*>& sources, base::TimePoint deadline)>
      wait;
  static sshClock Real();
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_SESSIONCLOCK_H_
