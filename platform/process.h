// Starting programs in the phone's calling convention.
//
// CreateProcessW maps the application's device path into fs/ of the device
// root (platform/device.h: a ".." component fails with ERROR_PATH_NOT_FOUND;
// symbolic links are followed, as the file calls of platform/files.h follow
// them), splits the command line into arguments by the phone's command-line
// rules (SplitCommandLine below), and starts the program with argv[0] = the
// application's host path, argv[1..] = the arguments in UTF-8, the caller's
// environment (so OSTRID_DEVICE reaches it) and no waiting.
//
// The call returns once the program runs or has failed to start: a missing
// program fails with ERROR_FILE_NOT_FOUND (2), or ERROR_PATH_NOT_FOUND (3)
// when a directory on the way is missing; a directory, a file that is not a
// regular file or one that is not executable with ERROR_ACCESS_DENIED (5); a
// file the host cannot execute (no interpreter line, foreign format) with
// ERROR_BAD_EXE_FORMAT (193). The program is the caller's child, and the
// caller reaps it: a detached thread waits for its pid alone, so it is never
// left a zombie, whatever the host's first process does with orphans, no
// SIGCHLD handler is needed and no other child of the caller is waited for.
// (Should no such thread be made, the program is killed at once and the call
// fails with ERROR_NOT_ENOUGH_MEMORY.) The
// program starts with an empty signal mask, default dispositions for every
// signal, and no descriptor of the caller beyond 0, 1 and 2.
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

// Starts lpApplicationName (a device path; null fails with
// ERROR_INVALID_PARAMETER) with the arguments of lpCommandLine (may be null:
// no arguments). The attributes, the inheritance flag, the creation flags,
// the environment block, the current directory and the start-up information
// must be null / 0 / FALSE (anything else fails with
// ERROR_INVALID_PARAMETER). lpProcessInformation may be null; when given, a
// successful call stores the program's process id in dwProcessId and
// dwThreadId (its first thread's id is the process id) and null handles.
// Returns TRUE with the last error 0 when the program was started, else
// FALSE with the error in GetLastError (see above; other host failures map
// as platform::Win32ErrorFromErrno does).
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, void* lpProcessAttributes,
                    void* lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                    LPCWSTR lpCurrentDirectory, void* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation);

namespace platform {

// The arguments of a command line (argv[1..]; the command line holds no
// program name). Space and tab separate arguments outside quotes; every
// other character, line feeds included, belongs to an argument. A double
// quote switches quoting on or off and is not kept, so `a"b c"d` is one
// argument `ab cd` and `""` is an empty argument; inside a quoted run `""`
// closes and reopens the run and adds nothing. Backslashes are literal
// unless a quote follows them: 2n backslashes and a quote give n backslashes
// and switch quoting, 2n+1 give n backslashes and a literal quote (`\"` is a
// quote). A quoted run left open ends with the line.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// Quotes one argument so that SplitCommandLine gives it back exactly, alone
// or joined to others with spaces. An argument that is not empty and has no
// space, tab or quote is returned unchanged (its backslashes are literal);
// any other is put in double quotes, with each quote and the backslashes
// before it escaped, and backslashes at its end doubled.
std::u16string QuoteArgument(std::u16string_view argument);

}  // namespace platform
