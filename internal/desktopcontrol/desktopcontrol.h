// The platform hook of the `remote` command. Controlling this computer from a
// peer needs the desktop edition's capture and input injection, which exist
// only on Windows amd64; on this platform the hook reports that and does
// nothing else.
#ifndef KESTRY_INTERNAL_DESKTOPCONTROL_DESKTOPCONTROL_H_
#define KESTRY_INTERNAL_DESKTOPCONTROL_DESKTOPCONTROL_H_

#include "internal/base/error.h"

namespace kestry::desktopcontrol {

inline const base::Error ErrWindowsAMD64Required =
    base::Error::New("REMOTE_WINDOWS_AMD64_REQUIRED");

// Runs the remote-control path. Here it starts nothing and always returns
// ErrWindowsAMD64Required.
base::Error Run();

}  // namespace kestry::desktopcontrol

#endif  // KESTRY_INTERNAL_DESKTOPCONTROL_DESKTOPCONTROL_H_
