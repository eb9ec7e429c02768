// ostrid: the device's command-line tool (registry, events, windows, the VM
// stand-in, the daemon). See `ostrid --help`.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/device.h"
#include "tools/Command.h"
#include "tools/Environment.h"
#include "tools/VmPush.h"

namespace tools {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

int PrintUsage(FILE* out) {
  std::fprintf(out, "usage: ostrid COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out,
               "\n`ostrid COMMAND --help` describes a command; `ostrid --version` prints the version.\n"
               "The device root is $OSTRID_DEVICE (default ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/device);\n"
               "`ostrid daemon status` shows the one in use.\n");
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

bool ParsePort(const std::string& text, std::uint16_t* pPort) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value < 1 || value > 65535) return false;
  *pPort = static_cast<std::uint16_t>(value);
  return true;
}

int FailUsage(const std::string& command, const std::string& problem) {
  return Fail(problem + " (see ostrid " + command + " --help)");
}

bool RequireExistingDevice() {
  platform::SetDeviceCreationAllowed(false);
  const std::string root = platform::DeviceRootPath();
  if (root.empty()) {
    Fail("no device root: there is no home directory (set OSTRID_DEVICE)");
    return false;
  }
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail("no device at " + root + " (set OSTRID_DEVICE or start the daemon to create it)");
    return false;
  }
  return true;
}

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
  if (name == "--version") {
    std::printf("ostrid %s\n", OSTRID_VERSION);
    return 0;
  }
  for (const tools::Command& c : tools::Commands()) {
    if (name != c.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    // A root that cannot be a device is named before any command trips over
    // it with a bare error number.
    if (!tools::WantsHelp(args)) {
      std::string problem = tools::DeviceRootProblem(platform::DeviceRootPath());
      if (!problem.empty()) return tools::Fail(problem + " (set OSTRID_DEVICE to a directory)");
    }
    return c.run(args);
  }
  return tools::Fail("unknown command '" + name + "' (see ostrid --help)");
}
