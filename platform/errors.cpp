// Last-error storage and errno mapping.
#include "platform/errors.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErr) { t_lastError = dwErr; }

namespace platform {

DWORD Win32ErrorFromErrno(int err, bool pathMissing) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return pathMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD SetLastErrorFromErrno(int err, bool pathMissing) {
  DWORD code = Win32ErrorFromErrno(err, pathMissing);
  SetLastError(code);
  return code;
}

}  // namespace platform
