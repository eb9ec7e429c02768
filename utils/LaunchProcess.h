// Starting a program without waiting for it: the VM launch of the push
// registry goes through here.
#pragma once

#include <string>

// Starts strExeFile (a device path) with strCmdLine as its command line: no
// security attributes, no handle inheritance, creation flags 0, the default
// environment and current directory, no start-up information, and no process
// information asked for (so no handle is left to close). The call does not
// wait for the program. True when the process was created; otherwise writes
// the ERROR line "[LaunchProcess]CreateProcess(strExeFile=<path>,
// strCmdLine=<command line>) failed, err=<last error, unsigned>" and gives
// false. Never throws but for the allocation of a copy of strCmdLine.
bool LaunchProcess(const std::u16string& strExeFile, const std::u16string& strCmdLine);
