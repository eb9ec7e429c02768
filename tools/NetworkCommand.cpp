// `ostrid network`: one simulated network for several devices, and the
// commands that make a device a member, take it off and inject faults per
// member.
//
//   ostrid network serve [--dir NETDIR]
//   ostrid network join [--number NUMBER] [--dir NETDIR]
//   ostrid network leave [--dir NETDIR]
//   ostrid network fault [--dir NETDIR] NUMBER FAULT...
//
// The network's logic is network/NetworkServer; this file reads the options
// and prints.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/DeviceFiles.h"
#include "network/NetworkServer.h"
#include "network/RadioLink.h"
#include "network/SimNetwork.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/signals.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "serve    runs one network for several devices in the foreground until\n"
    "         SIGTERM or SIGINT, and prints \"network: serving NETDIR\" once it\n"
    "         listens at NETDIR/network.sock. It serves the run/radio.sock of\n"
    "         each member and routes an SMS to the member whose number it\n"
    "         names; the members are kept in NETDIR/members across restarts.\n"
    "         NETDIR defaults to ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/network.\n"
    "join     makes the device of OSTRID_DEVICE a member and prints its number\n"
    "         and address: NUMBER when given, else the one the device kept\n"
    "         (radio/number), else the first free one from +15555550101; its\n"
    "         address is 127.0.0.N, N from 2 (radio/address).\n"
    "leave    takes the device off the network; it keeps its number.\n"
    "fault    changes one member, each fault until used up or cleared: the\n"
    "         faults of `ostrid radio fault`, and\n"
    "           detach                               messages to it are not delivered\n"
    "           drop N                               the next N messages to it are lost\n";

// A join or a fault is answered at once; this leaves room for a busy host.
constexpr int kControlTimeoutMilliseconds = 15000;

int Run(const std::vector<std::string>& args);

const tools::Command kNetwork{
    .name = "network",
    .summary = "run one network for several devices, join and leave it",
    .verbs = {{.name = "serve", .options = {{"--dir", "NETDIR", "a folder"}}, .maxOperands = 0},
              {.name = "join",
               .options = {{"--number", "NUMBER", "a number"}, {"--dir", "NETDIR", "a folder"}},
               .maxOperands = 0},
              {.name = "leave", .options = {{"--dir", "NETDIR", "a folder"}}, .maxOperands = 0},
              {.name = "fault",
               .options = {{"--dir", "NETDIR", "a folder"}},
               .synopsis = "[--dir NETDIR] NUMBER FAULT"}},
    .description = kDescription,
    .run = Run,
};

[[noreturn]] void Usage(const std::string& problem) { throw tools::UsageError("network", problem); }

std::string DefaultDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/ostrid/network";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.local/state/ostrid/network";
}

// Takes "--dir NETDIR" from args[i...] while it leads; a usage error when it
// lacks its value.
void TakeDir(const std::vector<std::string>& args, std::size_t* pIndex, std::string* pDir) {
  while (*pIndex < args.size() && args[*pIndex] == "--dir") {
    if (*pIndex + 1 >= args.size()) {
      Usage("--dir needs a folder");
    }
    *pDir = args[*pIndex + 1];
    *pIndex += 2;
  }
}

void EnsureDir(std::string* pDir) {
  if (pDir->empty()) *pDir = DefaultDir();
  if (pDir->empty()) {
    throw tools::ToolError("no home directory to keep the network in (give --dir NETDIR)");
  }
}

// Sends a request to the network at `dir`; false after one line when it is
// not running or does not answer.
bool Call(const std::string& dir, const coding::Bytes& request, radio::FrameReader::Frame* pReply) {
  std::string problem;
  const std::string socketPath = dir + "/" + simnet::kNetworkSocketName;
  switch (simnet::CallSocket(socketPath, request, kControlTimeoutMilliseconds, pReply, &problem)) {
    case simnet::ControlStatus::kNotRunning:
      throw tools::ToolError("no network is running at " + dir + " (start it with: ostrid network serve)");
    case simnet::ControlStatus::kFailed: throw tools::ToolError(problem);
    case simnet::ControlStatus::kAnswered: break;
  }
  return true;
}

// Prints a plain reply; the exit status.
int Reply(const radio::FrameReader::Frame& frame) {
  simnet::ControlReplyFrame reply;
  if (frame.kind != simnet::kControlReply || !simnet::Decode(frame.payload, &reply)) {
    throw tools::ToolError("the network answered with a frame it should not have sent");
  }
  if (reply.status != 0) throw tools::ToolError(reply.text, reply.status);
  if (!reply.text.empty()) std::printf("%s\n", reply.text.c_str());
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::string dir;
  TakeDir(args, &i, &dir);
  if (i < args.size()) Usage("unexpected argument '" + args[i] + "'");
  EnsureDir(&dir);
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // The parents of the default folder, as a device root's are made.
    const std::string parent = dir.substr(0, slash);
    for (std::size_t at = 1; at <= parent.size(); ++at) {
      if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0700);
    }
  }
  simnet::NetworkServer server{simnet::SimNetwork::Options{}};
  // Before any member's thread starts, so that every thread has the stop
  // signals blocked.
  platform::HandleStopSignals([stop = server.StopHandle()] { stop->Pull(); });
  std::string problem;
  if (!server.Open(dir, &problem)) throw tools::ToolError(problem);
  std::printf("network: serving %s\n", dir.c_str());
  std::fflush(stdout);
  server.Serve();
  return 0;
}

int Join(const std::vector<std::string>& args) {
  std::string dir;
  std::optional<std::string> numberText;
  for (std::size_t i = 1; i < args.size();) {
    if (args[i] == "--dir") {
      TakeDir(args, &i, &dir);
    } else if (args[i] == "--number" && i + 1 < args.size()) {
      numberText = args[i + 1];
      i += 2;
    } else if (args[i] == "--number") {
      Usage("--number needs a number");
    } else {
      Usage("unexpected argument '" + args[i] + "'");
    }
  }
  EnsureDir(&dir);
  std::string problem;
  simnet::JoinFrame request;
  if (numberText) {
    std::optional<simnet::Number> number = simnet::ParseNumber(*numberText);
    if (!number) {
      Usage("bad --number '" + *numberText + "' (digits, after + for an international number, such as " +
            simnet::kFirstMemberNumber + ")");
    }
    request.number = number->Text();
  }
  request.root = platform::DeviceRoot();
  if (request.root.empty())
    throw tools::ToolError("cannot use the device root: error " + std::to_string(GetLastError()));
  if (!numberText) {
    std::optional<simnet::Number> kept;
    if (!simnet::ReadDeviceNumber(&kept, &problem)) throw tools::ToolError(problem);
    if (kept) request.number = kept->Text();
  }
  request.address = simnet::ReadDeviceAddressFile();
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(request), &frame)) return 1;
  simnet::JoinedFrame reply;
  if (frame.kind != simnet::kNetworkJoined || !simnet::Decode(frame.payload, &reply)) {
    throw tools::ToolError("the network answered with a frame it should not have sent");
  }
  if (reply.status != 0) throw tools::ToolError(reply.text, reply.status);
  std::optional<simnet::Number> number = simnet::ParseNumber(reply.number);
  if (!number) throw tools::ToolError("the network gave no number");
  if (!simnet::WriteDeviceNumber(*number, &problem) || !simnet::WriteDeviceAddressFile(reply.address, &problem)) {
    throw tools::ToolError(problem);
  }
  std::printf("joined as %s at %s\n", reply.number.c_str(), reply.address.c_str());
  return 0;
}

int Leave(const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::string dir;
  TakeDir(args, &i, &dir);
  if (i < args.size()) Usage("unexpected argument '" + args[i] + "'");
  EnsureDir(&dir);
  const std::string root = platform::DeviceRoot();
  if (root.empty()) throw tools::ToolError("cannot use the device root: error " + std::to_string(GetLastError()));
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(simnet::LeaveFrame{root}), &frame)) return 1;
  const int status = Reply(frame);
  std::string problem;
  if (status == 0 && !simnet::ClearDeviceAddressFile(&problem)) throw tools::ToolError(problem);
  return status;
}

int Fault(const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::string dir;
  TakeDir(args, &i, &dir);
  if (i >= args.size()) Usage("fault needs a member's NUMBER and a FAULT");
  const std::string number = args[i++];
  if (!simnet::ParseNumber(number)) Usage("bad NUMBER '" + number + "' (a member's number)");
  if (i >= args.size()) Usage("missing fault");
  std::string spec;
  for (std::size_t k = i; k < args.size(); ++k) spec += (k > i ? " " : "") + args[k];
  simnet::Fault fault;
  std::string problem;
  if (!simnet::ParseMemberFault(spec, &fault, &problem)) Usage(problem);
  EnsureDir(&dir);
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(simnet::MemberFaultFrame{number, spec}), &frame)) return 1;
  return Reply(frame);
}

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kNetwork, args);
  const std::string name = verb.name;
  if (name == "serve") return Serve(args);
  if (name == "join") return Join(args);
  if (name == "leave") return Leave(args);
  return Fault(args);
}

const tools::CommandRegistration kRegistration(kNetwork);

}  // namespace
