// Starting programs (see process.h). Not yet built: every start fails.
#include "platform/process.h"

#include "platform/errors.h"

BOOL CreateProcessW(LPCWSTR /*lpApplicationName*/, LPWSTR /*lpCommandLine*/, void* /*lpProcessAttributes*/,
                    void* /*lpThreadAttributes*/, BOOL /*bInheritHandles*/, DWORD /*dwCreationFlags*/,
                    LPVOID /*lpEnvironment*/, LPCWSTR /*lpCurrentDirectory*/, void* /*lpStartupInfo*/,
                    PROCESS_INFORMATION* /*lpProcessInformation*/) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

namespace platform {

std::vector<std::u16string> SplitCommandLine(std::u16string_view /*commandLine*/) { return {}; }

std::u16string QuoteArgument(std::u16string_view argument) { return std::u16string(argument); }

}  // namespace platform
