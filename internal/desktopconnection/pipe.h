// The writing end of a connection's command pipe. Every connection has
// one; only a command-driven connection has a reader (its command's
// standard input) behind it.
#ifndef KESTRY_INTERNAL_DESKTOPCONNECTION_PIPE_H_
#define KESTRY_INTERNAL_DESKTOPCONNECTION_PIPE_H_

#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace kestry::desktopconnection {

class CommandPipe {
 public:
  virtual ~CommandPipe() = default;
  // Returns once the reader has taken every byte; the closed-pipe error once
  // either end is closed.
  virtual base::Error Write(std::string_view bytes) = 0;
  // Closes both ends: a pending or later write fails, the reader sees the
  // end of input.
  virtual void Close() = 0;
};

// A pipe that nothing reads: network, terminal and screen connections.
std::shared_ptr<CommandPipe> NewUnreadPipe();

}  // namespace kestry::desktopconnection

#endif  // KESTRY_INTERNAL_DESKTOPCONNECTION_PIPE_H_
