// The calling thread's last-error value and the mapping of POSIX errno values
// to Win32 error numbers. Every platform call that fails sets the last error.
#pragma once

#include "platform/win_types.h"

// The calling thread's last error (0 until a call sets one).
DWORD GetLastError();
void SetLastError(DWORD dwErr);

namespace platform {

// The Win32 number for an errno value: ENOENT 2, EACCES 5, EBADF 6, ENOMEM 8,
// EEXIST 80, ENOSPC 112, EINVAL 87, ELOOP (a symbolic link where none may be)
// 1921, others 31. (ENOENT for a missing parent directory is 3, which callers
// that know it pass as `pathMissing`.)
DWORD Win32ErrorFromErrno(int err, bool pathMissing = false);

// Sets the last error from errno (as Win32ErrorFromErrno) and returns it.
DWORD SetLastErrorFromErrno(int err, bool pathMissing = false);

}  // namespace platform
