// The ostrid tool's subcommands. Each subcommand file defines one static
// CommandRegistration; main() dispatches on the first argument.
//
// A command's Run gets the arguments after its own name and returns the exit
// status: 0 success, 1 failure (after one clear line on standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace tools {

struct Command {
  const char* name;     // "reg", "event", ...
  const char* summary;  // one line for `ostrid --help`
  int (*run)(const std::vector<std::string>& args);
};

class CommandRegistration {
 public:
  explicit CommandRegistration(const Command& command);
};

// All registered commands, in name order.
const std::vector<Command>& Commands();

// Prints "ostrid: <message>" to standard error and returns 1.
int Fail(const std::string& message);

// Prints "ostrid: <problem> (see ostrid <command> --help)" to standard error
// and returns 1: the form of every error about the command line.
int FailUsage(const std::string& command, const std::string& problem);

// For a command that only reads the device: turns the creation of a missing
// device root off (platform/device.h) and checks that the root exists. False,
// after one line on standard error ("no device at <root> (...)"), when it
// does not.
bool RequireExistingDevice();

// Seconds as a plain decimal ("5", "0.25", ".5") to milliseconds, rounded up;
// false for anything else or for INFINITE milliseconds or more. Every
// --timeout of the tool takes this form.
bool ParseSeconds(const std::string& text, DWORD* pMilliseconds);

// A port number, 1 to 65535, in decimal; false for anything else.
bool ParsePort(const std::string& text, std::uint16_t* pPort);

// True when arg is "--help" or "-h" or "/?".
bool IsHelpArg(const std::string& arg);

// True when args holds "--help" or "-h" or "/?".
bool WantsHelp(const std::vector<std::string>& args);

// Reads the options args[first...], where only "--timeout S" may stand, and
// only when bTimeoutAllowed. S is seconds as a plain decimal ("5", "0.25");
// *pMilliseconds gets it rounded up and keeps its value when the option is
// absent. On anything else returns false with the problem in *pProblem.
bool ParseTimeoutOption(const std::vector<std::string>& args, std::size_t first, bool bTimeoutAllowed,
                        DWORD* pMilliseconds, std::string* pProblem);

}  // namespace tools
