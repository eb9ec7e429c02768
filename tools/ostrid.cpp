// ostrid: the device's command-line tool (registry, events, windows, the VM
// stand-in, the daemon). See `ostrid --help`.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "tools/Command.h"
#include "tools/VmPush.h"

namespace tools {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

// Seconds as a plain decimal ("5", "0.25"), to milliseconds rounded up.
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

int PrintUsage(FILE* out) {
  std::fprintf(out, "usage: ostrid COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n`ostrid COMMAND --help` describes a command. The device root is $OSTRID_DEVICE\n"
               "(default ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device).\n");
  return out == stdout ? 0 : 1;
}

}  // namespace

CommandRegistration::CommandRegistration(const Command& command) {
  auto& commands = Registry();
  commands.push_back(command);
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
}

const std::vector<Command>& Commands() { return Registry(); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "ostrid: %s\n", message.c_str());
  return 1;
}

bool IsHelpArg(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

bool WantsHelp(const std::vector<std::string>& args) { return std::any_of(args.begin(), args.end(), IsHelpArg); }

bool ParseTimeoutOption(const std::vector<std::string>& args, std::size_t first, bool bTimeoutAllowed,
                        DWORD* pMilliseconds, std::string* pProblem) {
  for (std::size_t i = first; i < args.size(); ++i) {
    if (bTimeoutAllowed && args[i] == "--timeout") {
      if (i + 1 >= args.size()) {
        *pProblem = "--timeout needs a number of seconds";
        return false;
      }
      if (!ParseSeconds(args[i + 1], pMilliseconds)) {
        *pProblem = "bad --timeout '" + args[i + 1] + "'";
        return false;
      }
      ++i;
    } else {
      *pProblem = "unexpected argument '" + args[i] + "'";
      return false;
    }
  }
  return true;
}

}  // namespace tools

int main(int argc, char** argv) {
  // Installed as the VM (`ostrid vm install`), the program is the daemon's
  // push launch.
  std::string_view program = argc > 0 ? argv[0] : "";
  if (program.substr(program.rfind('/') + 1) == tools::kVmProgramName) {
    return tools::RunPushLaunch(std::vector<std::string>(argv + 1, argv + argc));
  }
  if (argc < 2) return tools::PrintUsage(stderr);
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return tools::PrintUsage(stdout);
  for (const tools::Command& c : tools::Commands()) {
    if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return tools::Fail("unknown command '" + name + "' (see ostrid --help)");
}
