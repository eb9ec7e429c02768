// The VM stand-in as the daemon starts it for a push launch, and its
// installation (tools/VmPush.cpp).
//
// The daemon starts <Ostrid_Dir>\Ostrid_VM.exe with the command line
// -SuiteName "S" -VendorName "V" -MIDletClass "C". `ostrid vm install` copies
// the ostrid program to that name (device paths must end at a real file), and
// the program, started under that name, runs RunPushLaunch instead of its
// command dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The program name (the last component of argv[0]) that selects the push
// launch.
inline constexpr const char* kVmProgramName = "Ostrid_VM.exe";

// What the push launch does, for the help texts of `ostrid vm` and of
// Ostrid_VM.exe.
extern const char kPushLaunchHelp[];

// The port a push registry value name stands for: the decimal form the
// daemon looks up ("%d" of a port, 0 to 65535, no leading zero); nullopt for
// any other name.
std::optional<std::int32_t> PortOfValueName(const std::u16string& strName);

// The names of the values under HKCU\Software\Ostrid\PushRegistry\sms, in
// the registry's order; none when the key is missing. Throws ToolError when
// the key cannot be read.
std::vector<std::u16string> PushRegistryValueNames();

// The push launch with the arguments after the program name. Prints at most
// a line per failure on standard error, prefixed "Ostrid_VM.exe: ", and
// returns the exit status: 0 after the idle end or a stop signal, or at once
// when a live listener holds each of the MIDlet's ports already (one line
// each: the port is served); 1 when no push entry names the MIDlet, the
// daemon cannot be reached, no port could be opened for another reason or the
// inbox cannot be written; 2 for bad arguments.
int RunPushLaunch(const std::vector<std::string>& args);

// `ostrid vm install [--dir DEVICEPATH]` with the arguments after "install":
// copies this program to DEVICEPATH\Ostrid_VM.exe (default: the setting
// Ostrid_Dir, else "\Ostrid"), mode 0755, creating the directories on the
// way, and prints the copy's host path. Returns 0; throws tools::vm::ToolError
// on bad arguments or when the copy cannot be made.
int RunVmInstall(const std::vector<std::string>& args);

}  // namespace tools
