// The device root: the one directory that holds all state of an emulated
// device (registry.db, fs/, run/, radio/). Every program of the device finds
// it the same way:
//   - $OSTRID_DEVICE when set and not empty (made absolute against the
//     current directory);
//   - otherwise ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device.
// The environment is read on every call, so a process may switch devices
// (tests do, between cases). A root is created with its parents, mode 0700,
// when it is first used, unless the process has turned creation off.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace platform {

// The absolute path of the device root, without a trailing slash, created if
// missing. Empty (with the last error set from errno) when no home directory
// can be found or the directory cannot be created: callers must check.
std::string DeviceRoot();

// The path DeviceRoot gives, without creating or checking anything. Empty
// when no home directory can be found.
std::string DeviceRootPath();

// Whether DeviceRoot may create a missing root (the default). A program that
// only reads turns it off, so that a mistyped OSTRID_DEVICE never makes a new
// device: DeviceRoot then fails with ERROR_PATH_NOT_FOUND for a missing root.
// Directories below an existing root are still made. Any thread may call it.
void SetDeviceCreationAllowed(bool allowed);

// The absolute path of a directory below the device root, for example "run",
// "radio" or "run/windows", created (with parents, mode 0700) if missing.
// Empty, with the last error set, when the root is unavailable, the name is
// empty, absolute or has a ".." component, or the directory cannot be made.
std::string DeviceSubdir(const char* name);

// Maps a device path to a host path in <root>/fs. The device path separates
// components with '\' or '/'; a leading separator is optional (every path is
// taken from fs/), empty and "." components are skipped, so "\A\B.txt" and
// "A/B.txt" both give "<root>/fs/A/B.txt". Creates <root>/fs when missing,
// never anything below it. Returns false with the last error set:
// ERROR_INVALID_PARAMETER for a null path or output, ERROR_PATH_NOT_FOUND
// for a ".." component or when the root is unavailable.
bool DevicePathToHost(LPCWSTR devicePath, std::string* hostPath);

}  // namespace platform
