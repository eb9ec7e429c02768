// The ostrid tool's skeleton (see Command.h).
#include "tools/Command.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/device.h"
#include "platform/errors.h"
#include "tools/Environment.h"
#include "tools/VmPush.h"

namespace tools {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

const Option* FindOption(const Verb& verb, const std::string& name) {
  for (const Option& option : verb.options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

bool IsOptionLike(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

// Where a word is in `ostrid WORDS...`: after the command's verb (or the
// command itself when it has none), its options are offered.
std::vector<std::string> OptionWords(const Verb& verb) {
  std::vector<std::string> words;
  for (const Option& option : verb.options) words.emplace_back(option.name);
  words.emplace_back("--help");
  return words;
}

}  // namespace

// ---- errors -------------------------------------------------------------------

ToolError UsageError(const std::string& command, const std::string& problem) {
  return ToolError(problem + " (see ostrid " + command + " --help)");
}

ToolError LastErrorFailure(const std::string& what) {
  return ToolError(what + ": error " + std::to_string(GetLastError()));
}

ToolError HresultFailure(const std::string& what, HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return ToolError(what + ": " + text);
}

// ---- the table ----------------------------------------------------------------

CommandRegistration::CommandRegistration(const Command& command) {
  auto& commands = Registry();
  commands.push_back(command);
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
}

const std::vector<Command>& Commands() { return Registry(); }

const Command* FindCommand(const std::string& name) {
  for (const Command& command : Commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

const Verb* FindVerb(const Command& command, const std::string& name) {
  for (const Verb& verb : command.verbs) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

// ---- parsing ------------------------------------------------------------------

std::optional<std::string> ParsedArgs::Value(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArgs::Values(const std::string& name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>() : it->second;
}

std::string ParseProblem::Text(const Verb& verb) const {
  if (kind != kMissingValue) return "unexpected argument '" + arg + "'";
  const Option* option = FindOption(verb, arg);
  return arg + " needs " + (option != nullptr && option->needs != nullptr ? option->needs : "a value");
}

std::optional<ParseProblem> ParseArgs(const Verb& verb, const std::vector<std::string>& args, std::size_t first,
                                      ParsedArgs* pParsed) {
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (verb.wordsOnly) {
      pParsed->operands.push_back(arg);
    } else if (const Option* option = FindOption(verb, arg)) {
      if (option->value == nullptr) {
        pParsed->options[arg].emplace_back();
        continue;
      }
      if (i + 1 >= args.size()) return ParseProblem{ParseProblem::kMissingValue, arg};
      pParsed->options[arg].push_back(args[++i]);
    } else if (IsOptionLike(arg)) {
      return ParseProblem{ParseProblem::kUnknownOption, arg};
    } else if (pParsed->operands.size() >= verb.maxOperands) {
      return ParseProblem{ParseProblem::kTooManyOperands, arg};
    } else {
      pParsed->operands.push_back(arg);
    }
  }
  return std::nullopt;
}

ParsedArgs ParseOrThrow(const Command& command, const Verb& verb, const std::vector<std::string>& args,
                        std::size_t first) {
  ParsedArgs parsed;
  if (std::optional<ParseProblem> problem = ParseArgs(verb, args, first, &parsed)) {
    throw UsageError(command.name,
                     command.problemText != nullptr ? command.problemText(verb, *problem) : problem->Text(verb));
  }
  return parsed;
}

const Verb& VerbOrThrow(const Command& command, const std::vector<std::string>& args) {
  const char* own = command.verbProblem;
  if (args.empty()) throw UsageError(command.name, own != nullptr ? own : "missing verb");
  const Verb* verb = FindVerb(command, args[0]);
  if (verb == nullptr || args[0].empty()) {
    throw UsageError(command.name, own != nullptr ? own : "unknown verb '" + args[0] + "'");
  }
  return *verb;
}

// ---- help and completion --------------------------------------------------------

std::string UsageLine(const Command& command, const Verb& verb) {
  std::string line = std::string("ostrid ") + command.name;
  auto add = [&line](const std::string& word) {
    if (!word.empty()) line += " " + word;
  };
  add(verb.name);
  if (verb.synopsis != nullptr) {
    add(verb.synopsis);
    return line;
  }
  add(verb.operands);
  for (const Option& option : verb.options) {
    std::string word = option.name;
    if (option.value != nullptr) word += std::string(" ") + option.value;
    add(option.required ? word : "[" + word + "]");
  }
  return line;
}

std::string HelpText(const Command& command) {
  std::string text;
  for (const Verb& verb : command.verbs) {
    text += (text.empty() ? "usage: " : "       ") + UsageLine(command, verb) + "\n";
  }
  if (command.moreUsage != nullptr) text += std::string("       ") + command.moreUsage + "\n";
  return text + "\n" + command.description;
}

std::string TopHelpText() {
  std::string text = "usage: ostrid COMMAND [ARGS...]\n\ncommands:\n";
  for (const Command& c : Commands()) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-8s %s\n", c.name, c.summary);
    text += line;
  }
  return text +
         "\n`ostrid COMMAND --help` describes a command; `ostrid --version` prints the version.\n"
         "The device root is $OSTRID_DEVICE (default ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device);\n"
         "`ostrid daemon status` shows the one in use.\n";
}

std::vector<std::string> Completions(const std::vector<std::string>& words) {
  std::vector<std::string> offered;
  if (words.empty()) {
    for (const Command& c : Commands()) offered.emplace_back(c.name);
    offered.insert(offered.end(), {"--help", "--version"});
    return offered;
  }
  const Command* command = FindCommand(words[0]);
  if (command == nullptr || command->verbs.empty()) return offered;
  const Verb* verb = nullptr;
  if (command->verbs.size() == 1 && command->verbs[0].name[0] == '\0') {
    verb = &command->verbs[0];
  } else if (words.size() == 1) {
    for (const Verb& v : command->verbs) offered.emplace_back(v.name);
    offered.emplace_back("--help");
    return offered;
  } else {
    verb = FindVerb(*command, words[1]);
  }
  if (verb == nullptr) return offered;
  const Option* last = words.size() > 1 ? FindOption(*verb, words.back()) : nullptr;
  if (last != nullptr && last->value != nullptr) return offered;
  return OptionWords(*verb);
}

// ---- shared helpers -------------------------------------------------------------

bool ParseSeconds(const std::string& text, DWORD* pMilliseconds) {
  std::size_t digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return false;
    }
  }
  if (digits == 0 || dots > 1 || text.size() > 32) return false;
  double ms = std::ceil(std::stod(text) * 1000.0);
  if (!(ms < static_cast<double>(INFINITE))) return false;
  *pMilliseconds = static_cast<DWORD>(ms);
  return true;
}

void TimeoutOption(const std::string& command, const ParsedArgs& parsed, DWORD* pMilliseconds) {
  std::optional<std::string> text = parsed.Value("--timeout");
  if (text && !ParseSeconds(*text, pMilliseconds)) throw UsageError(command, "bad --timeout '" + *text + "'");
}

std::string LocalIsoTime(std::int64_t milliseconds, bool bMilliseconds) {
  const std::int64_t wholeSeconds = milliseconds >= 0 ? milliseconds / 1000 : (milliseconds - 999) / 1000;
  const std::time_t seconds = static_cast<std::time_t>(wholeSeconds);
  const int fraction = static_cast<int>(milliseconds - wholeSeconds * 1000);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(milliseconds);
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return std::to_string(milliseconds);
  std::string iso = text;
  if (bMilliseconds) {
    std::snprintf(text, sizeof text, ".%03d", fraction);
    iso += text;
  }
  const long offset = (local.tm_gmtoff / 60) % (24 * 60);  // minutes, under a day
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  return iso + text;
}

bool ParsePort(const std::string& text, std::uint16_t* pPort) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > 65535) return false;
  *pPort = static_cast<std::uint16_t>(value);
  return true;
}

void RequireExistingDevice() {
  platform::SetDeviceCreationAllowed(false);
  const std::string root = platform::DeviceRootPath();
  if (root.empty()) throw ToolError("no device root: there is no home directory (set OSTRID_DEVICE)");
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw ToolError("no device at " + root + " (set OSTRID_DEVICE or start the daemon to create it)");
  }
}

bool IsHelpArg(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

bool WantsHelp(const std::vector<std::string>& args) { return std::any_of(args.begin(), args.end(), IsHelpArg); }

// ---- main ---------------------------------------------------------------------

namespace {

int RunCommand(const Command& command, const std::vector<std::string>& args) {
  if (!command.ownHelp && WantsHelp(args)) {
    std::fputs(HelpText(command).c_str(), stdout);
    return 0;
  }
  // A root that cannot be a device is named before any command trips over it
  // with a bare error number.
  if (!WantsHelp(args)) {
    std::string problem = DeviceRootProblem(platform::DeviceRootPath());
    if (!problem.empty()) throw ToolError(problem + " (set OSTRID_DEVICE to a directory)");
  }
  return command.run(args);
}

}  // namespace

int Main(int argc, char** argv, const char* version) {
  // Installed as the VM (`ostrid vm install`), the program is the daemon's
  // push launch.
  std::string_view program = argc > 0 ? argv[0] : "";
  if (program.substr(program.rfind('/') + 1) == kVmProgramName) {
    return RunPushLaunch(std::vector<std::string>(argv + 1, argv + argc));
  }
  if (argc < 2) {
    std::fputs(TopHelpText().c_str(), stderr);
    return 1;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(TopHelpText().c_str(), stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("ostrid %s\n", version);
    return 0;
  }
  if (name == "--complete") {
    for (const std::string& word : Completions(std::vector<std::string>(argv + 2, argv + argc))) {
      std::printf("%s\n", word.c_str());
    }
    return 0;
  }
  try {
    const Command* command = FindCommand(name);
    if (command == nullptr) throw ToolError("unknown command '" + name + "' (see ostrid --help)");
    return RunCommand(*command, std::vector<std::string>(argv + 2, argv + argc));
  } catch (const ToolError& e) {
    std::fprintf(stderr, "ostrid: %s\n", e.what());
    std::fflush(stdout);
    return e.Status();
  }
}

}  // namespace tools
