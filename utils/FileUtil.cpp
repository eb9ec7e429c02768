// Path helpers (see FileUtil.h).
#include "utils/FileUtil.h"

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/files.h"

bool PathUtil::CheckFileExistence(const std::u16string& strPath) {
  if (GetFileAttributesW(strPath.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD dwErr = GetLastError();
  TraceLine(TRACE_LEVEL_ERROR, "PathUtil::CheckFileExistence")
      << "GetFileAttributes(" << strPath << ") failed,dwErr=" << dwErr;
  return false;
}
