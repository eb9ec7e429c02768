// The device root: the one directory that holds all state of an emulated
// device (registry.db, fs/, run/, radio/). Every program of the device finds
// it the same way:
//   - $OSTRID_DEVICE when set and not empty (made absolute against the
//     current directory);
//   - otherwise ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device.
// The environment is read on every call, so a process may switch devices
// (tests do, between cases). A root is created with its parents, mode 0700,
// when it is first used, unless the process has turned creation off.
//
// The root belongs to the user alone: one that is not owned by the user, or
// that its group or others may write, is refused (every call below fails with
// ERROR_ACCESS_DENIED) and one line on standard error, once per process and
// root, says why and how to fix it.
//
// Device paths resolve beneath the root and never through a symbolic link,
// so nothing the device does reaches outside it: a link anywhere below the
// root (fs/ or run/ itself, a folder or a file) is refused with
// ERROR_CANT_RESOLVE_FILENAME and a line on standard error. (The root's own
// path is the user's choice and is followed.) Where a regular file is meant,
// it is opened without blocking, so a FIFO or a device in its place fails at
// once instead of hanging the caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/posix_io.h"
#include "platform/win_types.h"

namespace platform {

// The absolute path of the device root, without a trailing slash, created if
// missing. Empty (with the last error set from errno) when no home directory
// can be found or the directory cannot be created, and with
// ERROR_ACCESS_DENIED when the root is refused (see above): callers must
// check.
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
// "radio" or "run/windows", created (with parents, mode 0700) if missing and
// opened on the way as OpenDeviceDir does. Empty, with the last error set,
// when the root is unavailable or refused, the name is empty, absolute or has
// a ".." component, a symbolic link is on the way
// (ERROR_CANT_RESOLVE_FILENAME), or the directory cannot be made. The path is
// for calls that need one (sockets, a database).
std::string DeviceSubdir(const char* name);

// Maps a device path to a host path in <root>/fs. The device path separates
// components with '\' or '/'; a leading separator is optional (every path is
// taken from fs/), empty and "." components are skipped, so "\A\B.txt" and
// "A/B.txt" both give "<root>/fs/A/B.txt". Creates <root>/fs when missing,
// never anything below it. Returns false with the last error set:
// ERROR_INVALID_PARAMETER for a null path or output, ERROR_PATH_NOT_FOUND
// for a ".." component or when the root is unavailable.
//
// The components that exist are checked: a symbolic link among them fails
// with ERROR_CANT_RESOLVE_FILENAME. The host path is for calls that need one
// (exec, sockets); open the file itself with OpenDeviceFile.
bool DevicePathToHost(LPCWSTR devicePath, std::string* hostPath);

// The part of a device path below the root, "fs/A/B.txt" for "\A\B.txt" (the
// rules of DevicePathToHost, nothing checked or created). false with
// ERROR_INVALID_PARAMETER for a null path, ERROR_PATH_NOT_FOUND for "..".
bool DevicePathBelowRoot(LPCWSTR devicePath, std::string* relative);

// ---- opening beneath the root -----------------------------------------------

// Opens the directory `relative` below the device root ("run/events"; "" is
// the root itself) without following a symbolic link; with `create`, missing
// directories on the way are made (mode 0700). The descriptor (O_PATH, for
// the *at calls) is invalid on failure, with the last error set:
// ERROR_INVALID_PARAMETER for an absolute path or "..";
// ERROR_CANT_RESOLVE_FILENAME for a symbolic link on the way (with a line on
// standard error); ERROR_PATH_NOT_FOUND when a directory is missing (and not
// made) or a component is not a directory; the root's error when it is
// refused. For any program of the device that needs a folder of the root
// checked before it opens something there with a path of its own.
UniqueFd OpenDeviceDir(std::string_view relative, bool create);

// Opens the regular file `relative` below the device root ("fs/A/B.txt",
// "run/events/X") with open(2) `flags` (O_CLOEXEC and O_NOFOLLOW added; the
// file created with `mode` under O_CREAT), never through a symbolic link and
// never blocking on a FIFO or device: it is opened with O_NONBLOCK, which is
// cleared once the file is known to be regular. Directories on the way are
// not created. Invalid on failure, with errno and the last error set:
// ELOOP and ERROR_CANT_RESOLVE_FILENAME for a symbolic link (with a line on
// standard error); EISDIR and ERROR_ACCESS_DENIED for a directory; ENXIO and
// ERROR_ACCESS_DENIED for anything else that is not a regular file (with a
// line on standard error); ENOENT and ERROR_FILE_NOT_FOUND, or
// ERROR_PATH_NOT_FOUND when a directory on the way is missing; EACCES and the
// root's error when the root is refused; otherwise open(2)'s errno, mapped
// as platform/errors.h does.
UniqueFd OpenDeviceFile(std::string_view relative, int flags, mode_t mode = 0600);

// Replaces the regular file `relative` below the device root
// ("run/daemon-status") with `bytes` (mode 0600): a temporary file is created
// beside it exclusively (O_EXCL, O_NOFOLLOW, O_NONBLOCK) under a random name
// nobody can predict, written, and renamed over the file, so a reader sees
// the old content or the new, never a part. The folder is opened beneath the
// root and must exist; nothing planted at the file's name or any temporary
// name is followed, opened or blocked on (a link or FIFO at the name is
// replaced by the file). False with the last error set as OpenDeviceDir sets
// it, or mapped from errno, and errno set (ELOOP for a link on the way,
// EACCES for a refused root, ENOENT for a missing folder), when it fails; the
// temporary file is gone then.
bool ReplaceDeviceFile(std::string_view relative, std::string_view bytes);

// ReplaceDeviceFile for the file `name` (one component) in the directory
// dirFd (an O_PATH or open directory descriptor): the same rules, errno only.
bool ReplaceFileBeneath(int dirFd, std::string_view name, std::string_view bytes);

// Opens `relative` ('/'-separated, not absolute, no ".." component; empty and
// "." components skipped, an empty path opens dirFd's directory again) beneath
// the directory dirFd without following a symbolic link anywhere on the way or
// at its end: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else OpenBeneathByWalk. `flags` as for openat(2); O_CLOEXEC
// is added. Invalid with errno on failure: ELOOP for a symbolic link, EINVAL
// for an absolute path or "..", otherwise as openat(2). Sets no last error and
// writes nothing.
UniqueFd OpenBeneath(int dirFd, std::string_view relative, int flags, mode_t mode = 0600);

// OpenBeneath for kernels without openat2 (or where it is not allowed): one
// O_NOFOLLOW openat per component. Same contract; public so that tests run
// both ways.
UniqueFd OpenBeneathByWalk(int dirFd, std::string_view relative, int flags, mode_t mode = 0600);

}  // namespace platform
