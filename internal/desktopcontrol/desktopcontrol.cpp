/*
 * Run refuses on this platform by returning the header's shared error value.
 */
#include "internal/desktopcontrol/desktopcontrol.h"

namespace kestry::desktopcontrol {

base::Error Run() { return ErrWindowsAMD64Required; }

}  // namespace kestry::desktopcontrol
