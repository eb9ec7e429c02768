// Starting a program without waiting for it.
#include "utils/LaunchProcess.h"

#include <cstdint>

#include "core/Exceptions.h"
#include "platform/errors.h"
#include "platform/process.h"

bool LaunchProcess(const std::u16string& strExeFile, const std::u16string& strCmdLine) {
  // The call takes a writable command line.
  std::u16string strBuffer = strCmdLine;
  if (CreateProcessW(strExeFile.c_str(), strBuffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                     nullptr) == TRUE) {
    return true;
  }
  const std::uint32_t dwErr = GetLastError();
  TraceLine(TRACE_LEVEL_ERROR, "LaunchProcess") << "CreateProcess("
                                                << "strExeFile"
                                                << "=" << strExeFile << ", "
                                                << "strCmdLine"
                                                << "=" << strCmdLine << ") failed, "
                                                << "err"
                                                << "=" << dwErr;
  return false;
}
