// The platform step of Runner::Run on Linux. Starting a task process is a
// capability of the desktop edition; here the step starts nothing.
#include "internal/namedtask/namedtask.h"

namespace kestry::namedtask {

base::Error RunPlatform(const base::Context& /*ctx*/, const Preview& /*preview*/, Result* out) {
  *out = Result();
  return ErrUnsupported;
}

}  // namespace kestry::namedtask
