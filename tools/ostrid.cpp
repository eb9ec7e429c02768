// ostrid: the device's command-line tool (registry, events, windows, the VM
// stand-in, the daemon, the simulated radio). See `ostrid --help`; the
// skeleton is tools/Command.h.
#include "tools/Command.h"

int main(int argc, char** argv) { return tools::Main(argc, argv, OSTRID_VERSION); }
