// The ostrid tool's skeleton: the table of commands and their verbs, each
// verb's declared options, the one error type of the tool, and the helpers
// every command shares. Each subcommand file defines one static
// CommandRegistration; Main dispatches on the first argument.
//
// A command's declaration is the one source of its command line: the parser
// (ParseArgs) reads the arguments by it, the usage lines of `--help`
// (HelpText) are made from it, and so are the words the bash completion
// offers (`ostrid --complete WORDS...`, Completions), which the man pages
// and packaging/ostrid.bash-completion use.
//
// Errors: a command fails in one way, by throwing ToolError; Main prints its
// text as the one line "ostrid: <text>" on standard error and exits with its
// status (1 unless the error says otherwise). Results of the platform
// (HRESULTs, last errors) become a ToolError where a command meets them.
// A command's run returns the exit status of a command that did its job: 0,
// or 1 for a negative answer ("no such window", "the daemon is not running"
// when it only looks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace tools {

// ---- the one error type ---------------------------------------------------------

// A failure of the tool: its text is the one line printed after "ostrid: ",
// its status the exit status.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int status = 1) : std::runtime_error(message), m_status(status) {}
  int Status() const { return m_status; }

 private:
  int m_status;
};

// "<problem> (see ostrid <command> --help)": the error about a command line.
ToolError UsageError(const std::string& command, const std::string& problem);

// "<what>: error <N>" for the calling thread's last error.
ToolError LastErrorFailure(const std::string& what);

// "<what>: 0x%08X" for a failure HRESULT.
ToolError HresultFailure(const std::string& what, HRESULT hr);

// ---- declarations -----------------------------------------------------------------

// One option of a verb: "--timeout S", a flag "--json", or one of reg's
// switches ("/v NAME", "/f").
struct Option {
  const char* name;             // as typed: "--timeout", "/v"
  const char* value = nullptr;  // the value's name in usage ("S"); nullptr for a flag
  const char* needs = nullptr;  // the missing value's error: "<name> needs <needs>" (default "a value")
  bool required = false;        // shown without brackets in usage
};

// The operands a verb takes at most, when any number is allowed.
inline constexpr std::size_t kAnyOperands = static_cast<std::size_t>(-1);

// One verb of a command ("status" of `ostrid daemon`), or the command itself
// when it has none (name "").
struct Verb {
  const char* name;
  const char* operands = "";         // usage words before the options: "NAME", "PORT [TEXT]"
  std::vector<Option> options = {};  // in usage order
  std::size_t maxOperands = kAnyOperands;
  const char* synopsis = nullptr;  // usage after the verb, where operands and options mix
  // Every word after the verb is an operand, whatever it looks like: the
  // words are a grammar of their own (`radio fault`'s, which the network
  // shares) whose options are declared for usage and completion only.
  bool wordsOnly = false;
};

struct ParseProblem;

struct Command {
  const char* name;              // "reg", "event", ...
  const char* summary;           // one line for `ostrid --help`
  std::vector<Verb> verbs = {};  // the verb table, in usage order
  const char* description;       // --help after the usage lines (and a blank line)
  // Usage lines of another program the command stands for, after its own
  // ("Ostrid_VM.exe ..."); null for none.
  const char* moreUsage = nullptr;
  // Runs the command on the arguments after its name; returns the exit
  // status or throws ToolError.
  int (*run)(const std::vector<std::string>& args);
  // The command answers --help itself (reg and vm, whose verbs have help of
  // their own); otherwise Main prints HelpText for any "--help" argument.
  bool ownHelp = false;
  // The command's own words for a command-line problem (before " (see ostrid
  // NAME --help)"), for a command whose lines predate the skeleton; null for
  // the usual words (ParseProblem::Text).
  std::string (*problemText)(const Verb& verb, const ParseProblem& problem) = nullptr;
  // The line for a missing or unknown verb instead of the usual "missing
  // verb" or "unknown verb '<name>'"; null for those.
  const char* verbProblem = nullptr;
};

class CommandRegistration {
 public:
  explicit CommandRegistration(const Command& command);
};

// All registered commands, in name order.
const std::vector<Command>& Commands();

// The registered command of that name, or null.
const Command* FindCommand(const std::string& name);

// The verb of that name in command's table, or null.
const Verb* FindVerb(const Command& command, const std::string& name);

// ---- parsing ----------------------------------------------------------------------

// What ParseArgs found: the operands in order, and each option given with
// its values in order ("" for a flag).
struct ParsedArgs {
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>> options;

  bool Has(const std::string& name) const { return options.count(name) != 0; }
  // The option's last value, or nullopt when it was not given.
  std::optional<std::string> Value(const std::string& name) const;
  // Every value of a repeated option, in order; empty when not given.
  std::vector<std::string> Values(const std::string& name) const;
};

// Why ParseArgs refused: the kind and the argument concerned.
struct ParseProblem {
  enum Kind { kUnknownOption, kMissingValue, kTooManyOperands } kind;
  std::string arg;

  // The tool's usual words: "unexpected argument '<arg>'" for an unknown
  // option or an operand too many, "<option> needs <needs>" for a missing
  // value.
  std::string Text(const Verb& verb) const;
};

// Reads args[first...] by the verb's declaration: a declared option takes its
// value from the next argument; any other argument starting with "--" is
// unknown; the rest are operands, at most verb.maxOperands (every argument,
// for a verb of wordsOnly). Fills *pParsed and returns nullopt, or returns
// the problem.
std::optional<ParseProblem> ParseArgs(const Verb& verb, const std::vector<std::string>& args, std::size_t first,
                                      ParsedArgs* pParsed);

// ParseArgs that throws UsageError(command, problem text): the command's
// problemText, else the usual words.
ParsedArgs ParseOrThrow(const Command& command, const Verb& verb, const std::vector<std::string>& args,
                        std::size_t first);

// The verb named by args[0] of a command with verbs: throws UsageError
// "missing verb" or "unknown verb '<name>'" (or the command's verbProblem)
// otherwise.
const Verb& VerbOrThrow(const Command& command, const std::vector<std::string>& args);

// ---- help and completion ----------------------------------------------------------

// One usage line of a verb without "usage: ": "ostrid event wait NAME [--timeout S]".
std::string UsageLine(const Command& command, const Verb& verb);

// The command's --help: "usage: " and one line per verb (the rest aligned
// under the first), a blank line, then the description.
std::string HelpText(const Command& command);

// `ostrid --help`.
std::string TopHelpText();

// The words completion offers after `ostrid WORDS...`: the commands at
// first, then the verbs of the command (or its options when it has none),
// then the options of the verb (besides --help). Nothing after an option
// that takes a value: that value is the user's.
std::vector<std::string> Completions(const std::vector<std::string>& words);

// ---- shared helpers ---------------------------------------------------------------

// For a command that only reads the device: turns the creation of a missing
// device root off (platform/device.h) and checks that the root exists. Throws
// ToolError ("no device at <root> (...)") when it does not.
void RequireExistingDevice();

// Seconds as a plain decimal ("5", "0.25", ".5") to milliseconds, rounded up;
// false for anything else or for INFINITE milliseconds or more. Every
// --timeout of the tool takes this form.
bool ParseSeconds(const std::string& text, DWORD* pMilliseconds);

// ParseSeconds of the --timeout option of `parsed`, if given, into
// *pMilliseconds (kept when absent); throws UsageError(command,
// "bad --timeout '<text>'") for a malformed one.
void TimeoutOption(const std::string& command, const ParsedArgs& parsed, DWORD* pMilliseconds);

// Milliseconds since 1970 as ISO-8601 local time with its offset, as plain
// output shows time stamps: "2009-06-01T02:00:00.000+02:00", without the
// fraction unless bMilliseconds. The number itself when the clock cannot
// name it.
std::string LocalIsoTime(std::int64_t milliseconds, bool bMilliseconds = true);

// A port number, 1 to 65535, in decimal; false for anything else.
bool ParsePort(const std::string& text, std::uint16_t* pPort);

// True when arg is "--help" or "-h" or "/?".
bool IsHelpArg(const std::string& arg);

// True when args holds "--help" or "-h" or "/?".
bool WantsHelp(const std::vector<std::string>& args);

// The tool's main: the VM push launch when installed as the VM, --help,
// --version (printing `version`), --complete, else the command named by argv[1], whose ToolError
// becomes the one stderr line and the exit status.
int Main(int argc, char** argv, const char* version);

}  // namespace tools
