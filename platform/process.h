// Starting programs in the phone's calling convention.
//
// CreateProcessW maps the application's device path into fs/ of the device
// root, splits the command line into arguments by the phone's command-line
// rules (white space separates; a double-quoted run is one argument; \" is a
// literal quote; 2n backslashes before a quote give n backslashes, 2n+1 give
// n and a literal quote; backslashes elsewhere are literal), and starts the
// program with argv[0] = the application's host path, the caller's
// environment (so OSTRID_DEVICE reaches it) and no waiting. Children are
// reaped, never left as zombies. A missing program fails with
// ERROR_FILE_NOT_FOUND (2), one that is not executable with
// ERROR_ACCESS_DENIED (5), detected before the call returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts lpApplicationName (a device path) with the arguments of
// lpCommandLine (may be null: no arguments). The attributes, the inheritance
// flag, the creation flags, the environment block, the current directory and
// the start-up information must be null / 0 / FALSE (anything else fails with
// ERROR_INVALID_PARAMETER). lpProcessInformation may be null; when given it
// receives the process id and null handles. Returns TRUE when the program was
// started, else FALSE with the error in GetLastError.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, void* lpProcessAttributes,
                    void* lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, void* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation);

namespace platform {

// The arguments of a command line by the rules above (argv[1..]).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// Quotes one argument so that SplitCommandLine gives it back exactly: as it
// is when it has no white space, quote or trailing backslash problem,
// otherwise in double quotes with quotes and the backslashes before them
// escaped.
std::u16string QuoteArgument(std::u16string_view argument);

}  // namespace platform
