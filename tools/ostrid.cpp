// ostrid: the device's command-line tool (registry, events, windows, the VM
// stand-in, the daemon, the radio). See `ostrid --help`.
#include <algorithm>
#include <cstdio>

#include "tools/Command.h"

namespace tools {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

int PrintUsage(FILE* out) {
  std::fprintf(out, "usage: ostrid COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
  std::fprintf(out, "\n`ostrid COMMAND --help` describes a command. The device root is $OSTRID_DEVICE\n"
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

bool WantsHelp(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h" || a == "/?"; });
}

}  // namespace tools

int main(int argc, char** argv) {
  if (argc < 2) return tools::PrintUsage(stderr);
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") return tools::PrintUsage(stdout);
  for (const tools::Command& c : tools::Commands()) {
    if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  return tools::Fail("unknown command '" + name + "' (see ostrid --help)");
}
