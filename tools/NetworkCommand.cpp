// `ostrid network`: one simulated network for several devices, and the
// commands that make a device a member, take it off and inject faults per
// member.
//
//   ostrid network serve [--dir NETDIR] [--http HOST:PORT] [--queue-limit N]
//   ostrid network join [--number NUMBER] [--dir NETDIR]
//   ostrid network leave [--dir NETDIR]
//   ostrid network fault [--dir NETDIR] NUMBER FAULT...
//   ostrid network gateway exec [--dir NETDIR] [--timeout S] -- PROGRAM ARGS...
//   ostrid network gateway modem at:PATH[,BAUD] [--to NUMBER] [--port-member PORT=NUMBER]...
//                                [--retry S] [--dir NETDIR]
//   ostrid network send [--dir NETDIR] --from NUMBER --to MEMBER (--text T | --hex H | --pdu HEX)
//                       [--port P] [--parts N]
//   ostrid network status [--dir NETDIR] [--json]
//   ostrid network messages [--dir NETDIR] [--json] [--follow]
//
// The network's logic is network/NetworkServer; this file reads the options
// and prints. `status` asks the running network over its control socket
// (only it knows the handles); `messages` reads NETDIR/network.db read-only,
// so it also works while the network is stopped.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/ConsoleServer.h"
#include "daemon/IpcProtocol.h"
#include "network/ControlProtocol.h"
#include "network/DeliverBuilder.h"
#include "network/DeviceFiles.h"
#include "network/GatewayExec.h"
#include "network/GatewayModem.h"
#include "network/MessageLog.h"
#include "network/MessageStore.h"
#include "network/NetworkServer.h"
#include "network/Outbox.h"
#include "network/RadioLink.h"
#include "network/SimNetwork.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/signals.h"
#include "platform/tpdu.h"
#include "tools/Command.h"
#include "tools/DeliverOptions.h"
#include "tools/Environment.h"
#include "tools/VmClient.h"

namespace {

// Limits appear here as plain text, so a change in the code needs a change here too: 30 and 60
// seconds for --timeout are the starting value and kMaxGatewayTimeoutMilliseconds in Gateway.
const char kDescription[] =
    "serve    runs one network for several devices in the foreground until\n"
    "         SIGTERM or SIGINT, and prints \"network: serving NETDIR\" once it\n"
    "         listens at NETDIR/network.sock. It serves the run/radio.sock of\n"
    "         each member and routes an SMS to the member whose number it\n"
    "         names; the members are kept in NETDIR/members across restarts.\n"
    "         A message for a member whose daemon is not registered waits in\n"
    "         NETDIR/network.db and is handed over, in order, when it\n"
    "         registers; it expires after its validity period (three days\n"
    "         when it gives none). At most N messages (--queue-limit, default\n"
    "         1000) wait for one member; a send past that fails with the\n"
    "         radio's error 0x81000448 (a congested network).\n"
    "         NETDIR defaults to ${XDG_STATE_HOME:-$HOME/.local/state}/ostrid/network.\n"
    "join     makes the device of OSTRID_DEVICE a member and prints its number\n"
    "         and address: NUMBER when given, else the one the device kept\n"
    "         (radio/number), else the first free one from +15555550101; its\n"
    "         address is 127.0.0.N, N from 2 (radio/address).\n"
    "leave    takes the device off the network; it keeps its number.\n"
    "fault    changes one member, each fault until used up or cleared: the\n"
    "         faults of `ostrid radio fault`, and\n"
    "           detach                               messages to it are not delivered\n"
    "           drop N                               the next N messages to it are lost\n"
    "gateway  exec registers as the network's gateway and, for each SMS a member\n"
    "         sends to a number no member has, runs PROGRAM with ARGS (no shell)\n"
    "         and one JSON object on its standard input: \"from\" (the sender),\n"
    "         then the fields of `ostrid radio sent --json` (\"to\", the decoded\n"
    "         fields, \"pdu\": the TPDU in hex). Exit status 0 is the sender's\n"
    "         success; any other status a failure with the error word 0x81000448\n"
    "         (try again later); a program that cannot be run, runs longer than\n"
    "         --timeout S (default 30, at most 60; then it is killed) or dies from\n"
    "         a signal a failure with 0x81000447. Its output is printed on\n"
    "         standard error (the first 4096 bytes). At most 4 run at once.\n"
    "         Prints \"gateway: registered at PATH\" once registered; runs until\n"
    "         SIGTERM or SIGINT. Without a gateway such SMS are undeliverable.\n"
    "         modem at:PATH[,BAUD] sends such SMS through the GSM modem at PATH\n"
    "         (AT+CMGS; its +CMGS reference or +CMS ERROR word is the result), and\n"
    "         hands the SMS the modem receives to the member --to NUMBER (default:\n"
    "         the network's only member), acknowledging each to the modem once the\n"
    "         member's device took it. Logs each exchange with the modem.\n"
    "send     hands the member whose number --to names an SMS from outside, from\n"
    "         --from (any number, or a name), and waits (at most 30 s) until its\n"
    "         device took it: --text as GSM 7-bit, --hex as 8-bit data, or --pdu\n"
    "         the SMS-DELIVER TPDUs in hex (the parts of one message; --from, if\n"
    "         given, must be their sender); --port and --parts as for\n"
    "         `ostrid radio deliver`.\n"
    "status   lists the members of the running network: number, address,\n"
    "         whether its daemon listens on ADDRESS:27021, its registered\n"
    "         handles and the messages waiting for it.\n"
    "messages lists the network's record of every message it took:\n"
    "         waiting, delivered (to which device, when, its answer),\n"
    "         undeliverable (why) or handed to the gateway, with the outcome\n"
    "         a status report would give when the sender asked for one.\n"
    "         --follow goes on printing each change; --json prints one JSON\n"
    "         object a line.\n";

// A join or a fault is answered at once; this leaves room for a busy host.
constexpr int kControlTimeoutMilliseconds = 15000;

// Declared ahead because the two refer to each other: kNetwork stores the address of Run, and Run
// looks its verb up in kNetwork.
int Run(const std::vector<std::string>& args);

// Only gateway and send are parsed through this table. Serve, Join, Leave, Fault, Status and
// Messages walk their arguments by hand, so an option added here for one of those verbs must also
// be added to its function, or it ends in a usage error or is taken for an operand. fault and
// gateway set no maxOperands because they take words that are not options.
const tools::Command kNetwork{
    .name = "network",
    .summary = "run one network for several devices, join and leave it",
    .verbs =
        {{.name = "serve",
          .options = {{"--dir", "NETDIR", "a folder"},
                      {"--http", "HOST:PORT", "an address and port"},
                      {"--queue-limit", "N", "a number of messages"}},
          .maxOperands = 0},
         {.name = "join",
          .options = {{"--number", "NUMBER", "a number"}, {"--dir", "NETDIR", "a folder"}},
          .maxOperands = 0},
         {.name = "leave", .options = {{"--dir", "NETDIR", "a folder"}}, .maxOperands = 0},
         {.name = "fault", .options = {{"--dir", "NETDIR", "a folder"}}, .synopsis = "[--dir NETDIR] NUMBER FAULT"},
         {.name = "gateway",
          .options = {{"--dir", "NETDIR", "a folder"},
                      {"--timeout", "S", "a number of seconds"},
                      {"--to", "NUMBER", "a member's number"},
                      {"--port-member", "PORT=NUMBER", "a port and a member's number"},
                      {"--retry", "S", "a number of seconds"}},
          .synopsis = "exec [--dir NETDIR] [--timeout S] -- PROGRAM [ARGS...]\n"
                      "                          modem at:PATH[,BAUD] [--to NUMBER] [--port-member PORT=NUMBER]...\n"
                      "                                [--retry S] [--dir NETDIR]"},
         {.name = "send",
          .options = {{"--dir", "NETDIR", "a folder"},
                      tools::deliver::kFrom,
                      {"--to", "MEMBER", "a member's number"},
                      tools::deliver::kText,
                      tools::deliver::kHex,
                      tools::deliver::kPdu,
                      tools::deliver::kPort,
                      tools::deliver::kParts},
          .maxOperands = 0,
          .synopsis = "[--dir NETDIR] --from NUMBER --to MEMBER (--text T | --hex H | --pdu HEX...)\n"
                      "                          [--port P] [--parts N]"},
         {.name = "status", .options = {{"--dir", "NETDIR", "a folder"}, {"--json"}}, .maxOperands = 0},
         {.name = "messages",
          .options = {{"--dir", "NETDIR", "a folder"}, {"--json"}, {"--follow"}},
          .maxOperands = 0}},
    .description = kDescription,
    .run = Run,
};

// For a command line that is wrong in itself; a failure met while working is thrown as
// tools::ToolError instead. Because it never returns, callers go on to dereference an optional
// right after `if (!x) Usage(...)` with no else branch.
[[noreturn]] void Usage(const std::string& problem) { throw tools::UsageError("network", problem); }

// A plain decimal of at most 9 digits.
bool ParseCount(const std::string& text, std::uint64_t* pValue) {
  // Nine digits reach 999999999 at most, so the sum below cannot overflow. Leading zeros count
  // towards the nine. On failure *pValue keeps its old value; zero is accepted, so callers that
  // need at least 1 test for it themselves.
  if (text.empty() || text.size() > 9) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *pValue = value;
  return true;
}

// A relative path in either variable is passed over, since the folder would then depend on where
// the command was started and two commands could miss each other's network. With neither usable
// the result is empty, which EnsureDir turns into an error.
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
  // Being a loop, it takes repeated options and the last one wins. For `leave --dir /a --dir /b`
  // the index goes 1, 3, 5 and *pDir ends as /b. When the word at the index is not --dir, nothing
  // changes.
  while (*pIndex < args.size() && args[*pIndex] == "--dir") {
    if (*pIndex + 1 >= args.size()) {
      Usage("--dir needs a folder");
    }
    *pDir = args[*pIndex + 1];
    *pIndex += 2;
  }
}

// Must run before the folder is used to build a path. An explicit `--dir ""` counts as not given
// and gets the default too.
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
  // kNotRunning gets a message of its own because the user can mend it by starting the network;
  // kFailed passes on the reason CallSocket gave.
  switch (simnet::CallSocket(socketPath, request, kControlTimeoutMilliseconds, pReply, &problem)) {
    case simnet::ControlStatus::kNotRunning:
      throw tools::ToolError("no network is running at " + dir + " (start it with: ostrid network serve)");
    case simnet::ControlStatus::kFailed: throw tools::ToolError(problem);
    case simnet::ControlStatus::kAnswered: break;
  }
  // Reached only for kAnswered, as both other outcomes leave by an exception. Status relies on
  // that and does not look at the result.
  return true;
}

// Prints a plain reply; the exit status.
int Reply(const radio::FrameReader::Frame& frame) {
  simnet::ControlReplyFrame reply;
  // The kind is compared before the payload is decoded, so the bytes of another frame are never
  // read as a control reply.
  if (frame.kind != simnet::kControlReply || !simnet::Decode(frame.payload, &reply)) {
    throw tools::ToolError("the network answered with a frame it should not have sent");
  }
  if (reply.status != 0) throw tools::ToolError(reply.text, reply.status);
  if (!reply.text.empty()) std::printf("%s\n", reply.text.c_str());
  return 0;
}

// --http HOST:PORT ("[::1]:8080" for IPv6).
console::ConsoleOptions ConsoleAt(const std::string& text) {
  // The last colon is the one that splits, so the colons inside an IPv6 host stay with the host.
  // "[::1]:8080" gives "[::1]" and "8080", and the brackets come off below, leaving "::1". A text
  // such as ":8080", with no host, is refused.
  const std::size_t colon = text.rfind(':');
  std::uint16_t wPort = 0;
  console::ConsoleOptions options;
  if (colon == std::string::npos || colon == 0) Usage("bad --http '" + text + "' (HOST:PORT, such as 127.0.0.1:8080)");
  options.host = text.substr(0, colon);
  if (options.host.size() > 2 && options.host.front() == '[' && options.host.back() == ']')
    options.host = options.host.substr(1, options.host.size() - 2);
  const std::string port = text.substr(colon + 1);
  // Zero is handled apart from ParsePort because it is allowed here, while elsewhere in this file,
  // as for --port of send, the range starts at 1.
  if (port == "0") {
    options.port = 0;
  } else if (tools::ParsePort(port, &wPort)) {
    options.port = wPort;
  } else {
    Usage("bad --http port '" + port + "' (0 to 65535)");
  }
  // A variable that is set but empty counts as unset, so the console gets a fresh token then. An
  // empty token from NewToken stops the command, so the console is never started without one.
  const char* fixed = std::getenv("OSTRID_CONSOLE_TOKEN");
  options.token = fixed != nullptr && fixed[0] != '\0' ? fixed : console::NewToken();
  if (options.token.empty()) throw tools::ToolError("cannot make the console's token (no random numbers)");
  return options;
}

// Runs in a fixed order: read and check the options, make the parent folders, build the server,
// take over the stop signals, open the server, start the console, announce, and then block in
// Serve until stopped. A failure before the announcement is thrown, so the "serving" line is not
// printed for a network that did not come up.
int Serve(const std::vector<std::string>& args) {
  std::string dir;
  std::optional<std::string> http;
  simnet::SimNetwork::Options options;
  // The index starts at 1 because args[0] is the verb, and the loop has no step of its own: each
  // branch moves i past what it used. A new branch that forgets this loops for ever.
  for (std::size_t i = 1; i < args.size();) {
    if (args[i] == "--dir") {
      TakeDir(args, &i, &dir);
    } else if (args[i] == "--http") {
      if (i + 1 >= args.size()) Usage("--http needs HOST:PORT");
      http = args[i + 1];
      i += 2;
    } else if (args[i] == "--queue-limit") {
      std::uint64_t limit = 0;
      // The bounds test comes first so that args[i + 1] is read only when it exists. Zero is
      // refused here because ParseCount accepts it.
      if (i + 1 >= args.size() || !ParseCount(args[i + 1], &limit) || limit < 1 || limit > 1000000) {
        Usage("--queue-limit needs a number of messages from 1 to 1000000");
      }
      options.queueLimit = static_cast<std::size_t>(limit);
      i += 2;
    } else {
      Usage("unexpected argument '" + args[i] + "'");
    }
  }
  EnsureDir(&dir);
  // Checked before any folder is made or socket opened, so a bad --http leaves nothing behind on
  // disk.
  std::optional<console::ConsoleOptions> consoleOptions;
  if (http) consoleOptions = ConsoleAt(*http);
  // A name without a slash lies in the current folder, and one such as "/net" lies in the root;
  // neither has parents to make.
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // The parents of the default folder, as a device root's are made.
    const std::string parent = dir.substr(0, slash);
    // Makes one folder for each prefix that ends at a slash or at the end. For "/a/b/net" the
    // parent is "/a/b", and the calls are mkdir "/a" and mkdir "/a/b". Starting at 1 skips the
    // leading slash. The results are ignored because mkdir fails on a folder that already exists,
    // which is the usual case. The last folder, dir itself, is not made here.
    for (std::size_t at = 1; at <= parent.size(); ++at) {
      if (at == parent.size() || parent[at] == '/') ::mkdir(parent.substr(0, at).c_str(), 0700);
    }
  }
  // Must be declared before the server and the console, which reach it through the reference and
  // the pointer handed to them below. Locals are destroyed in reverse order, so the log outlives
  // both.
  simnet::MessageLog log;
  // The log feeds the console alone, so without --http no callback is set and the log stays empty.
  // The callbacks must be in place before options is moved into the server.
  if (consoleOptions) {
    options.onRouted = [&log](const simnet::RouteReport& report) { log.Routed(report); };
    options.onInjected = [&log](const simnet::NetworkSendFrame& frame, const simnet::ControlReplyFrame& reply) {
      log.Injected(frame, reply);
    };
  }
  simnet::NetworkServer server{std::move(options)};
  if (consoleOptions)
    server.OnMembersChanged([&log](const std::string& number, bool bJoined) { log.MemberChanged(number, bJoined); });
  // Before any member's thread starts, so that every thread has the stop
  // signals blocked.
  platform::HandleStopSignals([stop = server.StopHandle()] { stop->Pull(); });
  std::string problem;
  // The member threads can start from here on, so what they use (the log, the callbacks and the
  // signal handling) has to be set up above this line.
  if (!server.Open(dir, &problem)) throw tools::ToolError(problem);
  std::unique_ptr<console::ConsoleServer> console;
  if (consoleOptions) {
    consoleOptions->netDir = dir;
    consoleOptions->log = &log;
    // Only a warning: serving goes on, since listening beyond this host may be just what --http
    // was given for. The test needs the host before consoleOptions is moved into the console
    // below.
    if (!console::IsLoopback(consoleOptions->host)) {
      std::fprintf(stderr,
                   "WARN: the console listens at %s, which is not loopback: anyone who can reach it and has the "
                   "token may send messages\n",
                   consoleOptions->host.c_str());
    }
    console = std::make_unique<console::ConsoleServer>(std::move(*consoleOptions));
    if (!console->Start(&problem)) throw tools::ToolError(problem);
  }
  // Printed only after Open, and the console if there is one, have succeeded, so a script may wait
  // for this line and then send requests. The flush matters when standard output is a pipe or a
  // file: it is buffered there, and Serve would block with the lines still unseen.
  std::printf("network: serving %s\n", dir.c_str());
  if (console) std::printf("console: %s\n", console->Address().c_str());
  std::fflush(stdout);
  server.Serve();
  // Stopped explicitly once Serve has returned, while the server and the log that the console uses
  // still exist.
  if (console) console->Stop();
  return 0;
}

// The number comes from the first source that has one: --number, then the one the device kept,
// then the network's own choice, asked for by leaving request.number empty. The device's files are
// written only after the network has agreed, so a refused join leaves them as they were.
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
    // Sends the text of the parsed number, not what was typed, so the network gets the form that
    // Number::Text gives.
    request.number = number->Text();
  }
  // The root tells the network which device is joining. Leave sends the same value, so both must
  // run with the same device selected to mean the same member.
  request.root = platform::DeviceRoot();
  if (request.root.empty())
    throw tools::ToolError("cannot use the device root: error " + std::to_string(GetLastError()));
  // The kept number is read only when none was given, so a number file that cannot be read does
  // not stop a join with --number.
  if (!numberText) {
    std::optional<simnet::Number> kept;
    if (!simnet::ReadDeviceNumber(&kept, &problem)) throw tools::ToolError(problem);
    if (kept) request.number = kept->Text();
  }
  // The address from an earlier join goes along with the request; the one that counts is in the
  // reply and is written back below.
  request.address = simnet::ReadDeviceAddressFile();
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(request), &frame)) return 1;
  simnet::JoinedFrame reply;
  // Reply cannot be used here, since a join is answered with a JoinedFrame that carries the number
  // and address besides the status and text.
  if (frame.kind != simnet::kNetworkJoined || !simnet::Decode(frame.payload, &reply)) {
    throw tools::ToolError("the network answered with a frame it should not have sent");
  }
  if (reply.status != 0) throw tools::ToolError(reply.text, reply.status);
  // The number is parsed again because WriteDeviceNumber takes a Number, and this also keeps a
  // malformed reply out of the device's file.
  std::optional<simnet::Number> number = simnet::ParseNumber(reply.number);
  if (!number) throw tools::ToolError("the network gave no number");
  // Both files are needed, and the address is written only if the number was. The first failure is
  // the one reported, through the shared problem text.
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
  // TakeDir has used up the leading --dir options, so a word that is still left is one this verb
  // does not know.
  if (i < args.size()) Usage("unexpected argument '" + args[i] + "'");
  EnsureDir(&dir);
  const std::string root = platform::DeviceRoot();
  if (root.empty()) throw tools::ToolError("cannot use the device root: error " + std::to_string(GetLastError()));
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(simnet::LeaveFrame{root}), &frame)) return 1;
  const int status = Reply(frame);
  std::string problem;
  // The address file goes only after the network has let the device go; a refusal has already left
  // through Reply's exception with the file untouched. The number is not cleared, so a later join
  // can ask for it again.
  if (status == 0 && !simnet::ClearDeviceAddressFile(&problem)) throw tools::ToolError(problem);
  return status;
}

// Options must come before NUMBER, because all that follows it belongs to the fault. In `fault
// --dir /n +15555550101 drop 3`, TakeDir moves i from 1 to 3, args[3] is the number and the rest
// becomes the text "drop 3". A --dir placed after the number would end up in that text.
int Fault(const std::vector<std::string>& args) {
  std::size_t i = 1;
  std::string dir;
  TakeDir(args, &i, &dir);
  if (i >= args.size()) Usage("fault needs a member's NUMBER and a FAULT");
  const std::string number = args[i++];
  // Only a check: the number is sent to the network as it was typed.
  if (!simnet::ParseNumber(number)) Usage("bad NUMBER '" + number + "' (a member's number)");
  if (i >= args.size()) Usage("missing fault");
  std::string spec;
  for (std::size_t k = i; k < args.size(); ++k) spec += (k > i ? " " : "") + args[k];
  simnet::Fault fault;
  std::string problem;
  // Parsed here so that a misspelt fault is a usage error even when no network is running. The
  // parsed value is not used further; the network is sent the text.
  if (!simnet::ParseMemberFault(spec, &fault, &problem)) Usage(problem);
  EnsureDir(&dir);
  radio::FrameReader::Frame frame;
  if (!Call(dir, simnet::Encode(simnet::MemberFaultFrame{number, spec}), &frame)) return 1;
  return Reply(frame);
}

// The longest a gateway's program may be given to run: the network waits
// longer for its answer (network/Gateway.h).
constexpr DWORD kMaxGatewayTimeoutMilliseconds = 60000;
// A send waits for the member's device (at most 30 s); this leaves room.
constexpr int kSendTimeoutMilliseconds = 45000;

// The longest wait before a message the network did not take is offered again.
constexpr std::uint64_t kMaxRetrySeconds = 3600;

// `gateway modem at:PATH[,BAUD]`: the modem's log goes to standard output.
int ModemGatewayVerb(const std::vector<std::string>& args) {
  tools::ParsedArgs parsed;
  const std::vector<std::string> options(args.begin() + 2, args.end());
  // The 0 is where parsing starts: both leading words are already cut off here, while Gateway
  // passes 1 because its slice still begins with "exec".
  if (std::optional<tools::ParseProblem> problem = tools::ParseArgs(*tools::FindVerb(kNetwork, "gateway"), options, 0,
                                                                    &parsed)) {
    Usage(problem->Text(*tools::FindVerb(kNetwork, "gateway")));
  }
  if (parsed.operands.size() != 1) Usage("gateway modem needs the modem: at:/dev/serial/by-id/NAME[,BAUD]");
  // Both kinds of gateway share one option table, so ParseArgs accepts the options of either, and
  // those of the other kind have to be refused by hand. Gateway does the same for the options of
  // modem.
  if (parsed.Has("--timeout")) Usage("--timeout is for gateway exec");
  simnet::ModemGateway::Options gatewayOptions;
  std::string problem;
  if (!simnet::ParseModemSpec(parsed.operands[0], &gatewayOptions.modem, &problem)) Usage(problem);
  // Left empty when not given, which stands for the network's only member; the check below
  // therefore skips an empty text.
  gatewayOptions.to = parsed.Value("--to").value_or("");
  if (!gatewayOptions.to.empty() && !simnet::ParseNumber(gatewayOptions.to)) {
    Usage("bad --to '" + gatewayOptions.to + "' (a member's number, such as +15555550101)");
  }
  // May be given several times, and each mapping goes into the same portMembers. The first bad one
  // stops the command.
  for (const std::string& mapping : parsed.Values("--port-member")) {
    if (!simnet::ParsePortMember(mapping, &gatewayOptions.portMembers, &problem)) Usage(problem);
  }
  if (const std::optional<std::string> retry = parsed.Value("--retry")) {
    std::uint64_t seconds = 0;
    // The upper bound must match the 3600 written out in the message. Without --retry the interval
    // already in the modem options stays.
    if (!ParseCount(*retry, &seconds) || seconds == 0 || seconds > kMaxRetrySeconds) {
      Usage("bad --retry '" + *retry + "' (seconds, from 1 to 3600)");
    }
    gatewayOptions.modem.retryInterval = std::chrono::seconds(seconds);
  }
  std::string dir = parsed.Value("--dir").value_or("");
  EnsureDir(&dir);
  // Flushed after each line so that someone reading the log through a pipe or from a file sees an
  // exchange when it happens, not when the buffer fills.
  simnet::ModemGateway gateway(gatewayOptions, [](const std::string& line) {
    std::printf("[INFO] %s\n", line.c_str());
    std::fflush(stdout);
  });
  // Set up before Serve, which blocks until the stop handle is pulled. The handler keeps its own
  // copy of the handle and no reference to the gateway.
  platform::HandleStopSignals([stop = gateway.StopHandle()] { stop->Pull(); });
  if (gateway.Serve(dir + "/" + simnet::kNetworkSocketName, &problem) != 0) throw tools::ToolError(problem);
  return 0;
}

// Splits the command line at the first "--" after the kind: what precedes it is for this command,
// and what follows goes to the program untouched, even words that look like options. For `gateway
// exec --timeout 5 -- prog -v`, end is 4, the options are "exec --timeout 5", and argv is "prog"
// and "-v".
int Gateway(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[1] == "modem") return ModemGatewayVerb(args);
  if (args.size() < 2 || args[1] != "exec")
    Usage("gateway needs the kind 'exec' or 'modem' (ostrid network gateway exec -- PROGRAM)");
  std::size_t end = 2;
  while (end < args.size() && args[end] != "--") ++end;
  // One test covers two cases: no "--" at all, where end equals args.size(), and a "--" with no
  // program after it.
  if (end + 1 >= args.size()) Usage("gateway exec needs -- PROGRAM [ARGS...]");
  const std::vector<std::string> options(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(end));
  tools::ParsedArgs parsed;
  if (std::optional<tools::ParseProblem> problem = tools::ParseArgs(*tools::FindVerb(kNetwork, "gateway"), options, 1,
                                                                    &parsed)) {
    Usage(problem->Text(*tools::FindVerb(kNetwork, "gateway")));
  }
  // Catches a word before the "--" that belongs to no option, such as a program name put on the
  // wrong side of it.
  if (!parsed.operands.empty()) Usage("unexpected argument '" + parsed.operands[0] + "'");
  for (const char* option : {"--to", "--port-member", "--retry"}) {
    if (parsed.Has(option)) Usage(std::string(option) + " is for gateway modem");
  }
  DWORD timeout = 30000;
  tools::TimeoutOption("network", parsed, &timeout);
  // The value is in milliseconds by now. The upper bound has to stay below the time the network
  // waits for a gateway's answer, or a message could be given up while its program still runs.
  if (timeout == 0 || timeout > kMaxGatewayTimeoutMilliseconds)
    Usage("bad --timeout (more than 0 and at most 60 seconds)");
  std::string dir = parsed.Value("--dir").value_or("");
  EnsureDir(&dir);
  simnet::ExecGateway::Options gatewayOptions;
  gatewayOptions.argv.assign(args.begin() + static_cast<std::ptrdiff_t>(end) + 1, args.end());
  gatewayOptions.timeout = std::chrono::milliseconds(timeout);
  simnet::ExecGateway gateway(gatewayOptions);
  platform::HandleStopSignals([stop = gateway.StopHandle()] { stop->Pull(); });
  std::string problem;
  if (gateway.Serve(dir + "/" + simnet::kNetworkSocketName, &problem) != 0) throw tools::ToolError(problem);
  return 0;
}

// A plain decimal from 1 to `high`.
bool ParseCount(const std::string& text, std::uint32_t high, std::uint32_t* pValue) {
  // The checks make the conversion below sound: std::stoul throws on a text without digits and on
  // one too large, and neither gets past this line. This overload differs from the one above in
  // refusing zero and taking an upper bound; the number of arguments picks between them.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > high) return false;
  *pValue = static_cast<std::uint32_t>(value);
  return true;
}

// The SMS-DELIVER TPDUs of `network send`'s --pdu options.
std::vector<coding::Bytes> GivenPdus(const std::vector<std::string>& pdus, const std::optional<std::string>& from) {
  if (pdus.size() > simnet::kMaxControlParts) Usage("at most " + std::to_string(simnet::kMaxControlParts) + " --pdu");
  std::vector<coding::Bytes> tpdus;
  for (std::size_t i = 0; i < pdus.size(); ++i) {
    // Errors name the part only when there are several: with three PDUs a fault in the second
    // starts with "part 2: ", with a single one there is no prefix.
    const std::string part = pdus.size() > 1 ? "part " + std::to_string(i + 1) + ": " : "";
    tpdu::Result<coding::Bytes> bytes = tpdu::ParseHex(pdus[i]);
    if (!bytes) throw tools::ToolError(part + bytes.error().Message() + " (check the PDU)");
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(*bytes);
    if (!deliver) throw tools::ToolError(part + deliver.error().Message() + " (check the PDU)");
    const std::string sender = simnet::AddressText(deliver->originatingAddress);
    // Compared as text, so --from has to be written just as AddressText writes the sender,
    // including a leading plus.
    if (from && *from != sender) {
      Usage(part + "the PDU is from " + sender + ", not --from " + *from + " (leave --from out or make them agree)");
    }
    tpdus.push_back(std::move(bytes).value());
  }
  return tpdus;
}

// Builds the TPDUs on this side, from a text, from data or from ready PDUs, and sends them in one
// request. All options but --dir are checked before the socket is touched, so a mistake in them is
// reported even when no network is running.
int Send(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kNetwork, *tools::FindVerb(kNetwork, "send"), args, 1);
  const std::optional<std::string> from = parsed.Value("--from"), to = parsed.Value("--to"),
                                   text = parsed.Value("--text"), hex = parsed.Value("--hex"),
                                   port = parsed.Value("--port"), parts = parsed.Value("--parts");
  const std::vector<std::string> pdus = parsed.Values("--pdu");
  if (!to) Usage("send needs --to MEMBER (a member's number)");
  std::optional<simnet::Number> member = simnet::ParseNumber(*to);
  if (!member) Usage("bad --to '" + *to + "' (a member's number, such as " + simnet::kFirstMemberNumber + ")");
  // Exactly one kind of content must be given. Several --pdu options count as one kind, since they
  // are the parts of a single message.
  if ((text ? 1 : 0) + (hex ? 1 : 0) + (pdus.empty() ? 0 : 1) != 1)
    Usage("send needs one of --text T, --hex H or --pdu HEX");
  simnet::NetworkSendFrame request;
  request.to = member->Text();
  if (!pdus.empty()) {
    // Refused rather than ignored, because the PDUs are sent as they are and these options would
    // have no effect on them.
    if (port || parts) Usage("--pdu goes without --port and --parts: the PDU holds them");
    request.tpdus = GivenPdus(pdus, from);
  } else {
    // Needed only on this branch; with --pdu the sender is already in the TPDU and --from is
    // merely compared with it.
    if (!from) Usage("send needs --from NUMBER (the sender: any number, or a name)");
    simnet::DeliverRequest build;
    std::string problem;
    if (!simnet::ParseSender(*from, &build.sender, &problem)) Usage(problem);
    // A text leaves build.payload at its initial value; only --hex switches it to kData.
    if (text) {
      build.text = *text;
    } else {
      build.payload = simnet::DeliverRequest::Payload::kData;
      tpdu::Result<coding::Bytes> data = tpdu::ParseHex(*hex);
      if (!data) Usage("bad --hex: " + data.error().reason);
      build.data = std::move(data).value();
    }
    if (port) {
      std::uint16_t wPort = 0;
      if (!tools::ParsePort(*port, &wPort)) Usage("bad --port '" + *port + "' (1 to 65535)");
      // The one --port value serves as both destination and source port of the message.
      build.port = wPort;
      build.sourcePort = wPort;
    }
    // Without --parts, build.parts keeps its initial value. The 255 in the message stands for
    // kMaxControlParts, the same bound that limits the number of --pdu options.
    if (parts && !ParseCount(*parts, simnet::kMaxControlParts, &build.parts))
      Usage("bad --parts '" + *parts + "' (1 to 255)");
    // The time stamp is taken now, when the message is built, not when the device receives it. It
    // can fail because an SMS time stamp holds only two digits of the year.
    tpdu::Result<tpdu::Timestamp> now = tpdu::TimestampFromUnixSeconds(static_cast<std::int64_t>(std::time(nullptr)));
    if (!now) throw tools::ToolError("the system clock is outside what an SMS time stamp can carry");
    build.time = *now;
    if (!simnet::BuildDeliveries(build, &request.tpdus, &problem)) throw tools::ToolError(problem);
  }
  std::string dir = parsed.Value("--dir").value_or("");
  EnsureDir(&dir);
  radio::FrameReader::Frame frame;
  std::string problem;
  // Goes to CallSocket directly and not through Call, whose 15 seconds are too short here: the
  // answer comes only after the member's device took the message, which may need 30 seconds.
  switch (simnet::CallSocket(dir + "/" + simnet::kNetworkSocketName, simnet::Encode(request), kSendTimeoutMilliseconds,
                             &frame, &problem)) {
    case simnet::ControlStatus::kNotRunning:
      throw tools::ToolError("no network is running at " + dir + " (start it with: ostrid network serve)");
    case simnet::ControlStatus::kFailed: throw tools::ToolError(problem);
    case simnet::ControlStatus::kAnswered: break;
  }
  return Reply(frame);
}

// Takes --dir and the flags `flags` from args[1...]; a usage error for
// anything else.
std::vector<bool> TakeFlags(const std::vector<std::string>& args, std::vector<std::string> flags, std::string* pDir) {
  std::vector<bool> given(flags.size(), false);
  for (std::size_t i = 1; i < args.size();) {
    if (args[i] == "--dir") {
      TakeDir(args, &i, pDir);
      continue;
    }
    auto flag = std::find(flags.begin(), flags.end(), args[i]);
    if (flag == flags.end()) Usage("unexpected argument '" + args[i] + "'");
    given[static_cast<std::size_t>(flag - flags.begin())] = true;
    ++i;
  }
  EnsureDir(pDir);
  return given;
}

// Whether the daemon of a member listens on its address's IPC port.
bool DaemonListens(const std::string& address) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) return false;
  return tools::TcpPortListening(ipv4, static_cast<std::uint16_t>(ipc::kPort), nullptr);
}

int Status(const std::vector<std::string>& args) {
  std::string dir;
  const bool bJson = TakeFlags(args, {"--json"}, &dir)[0];
  radio::FrameReader::Frame frame;
  // Returns only with a frame in hand, since Call throws on the other outcomes.
  Call(dir, simnet::Encode(simnet::StatusRequestFrame{}), &frame);
  simnet::NetworkStatusFrame status;
  if (frame.kind != simnet::kNetworkStatusReply || !simnet::Decode(frame.payload, &status)) {
    throw tools::ToolError("the network answered with a frame it should not have sent (is it an older ostrid?)");
  }
  if (bJson) {
    // The object is put together by hand: strings go through JsonString, while numbers and true or
    // false stand bare. A new text field must go through JsonString as well, or a quote in it
    // would break the output.
    std::string json = "{\"dir\":" + tools::vm::JsonString(dir) +
                       ",\"queueLimit\":" + std::to_string(status.queueLimit) + ",\"members\":[";
    for (std::size_t i = 0; i < status.members.size(); ++i) {
      const simnet::MemberStatus& m = status.members[i];
      json += std::string(i > 0 ? "," : "") + "{\"number\":" + tools::vm::JsonString(m.number) +
              ",\"address\":" + tools::vm::JsonString(m.address) + ",\"root\":" + tools::vm::JsonString(m.root) +
              ",\"served\":" + (m.served ? "true" : "false") +
              ",\"daemonRunning\":" + (DaemonListens(m.address) ? "true" : "false") +
              ",\"handles\":" + std::to_string(m.handles) + ",\"messageHandles\":" + std::to_string(m.messageHandles) +
              ",\"waiting\":" + std::to_string(m.waiting) + ",\"outstanding\":" + std::to_string(m.outstanding) + "}";
    }
    std::printf("%s]}\n", json.c_str());
    return 0;
  }
  // The listing for people shows less than the JSON: the outstanding count appears only there. An
  // empty network still gets its first line, then a hint how to join.
  std::printf("network: serving %s (at most %u messages wait for a member)\n", dir.c_str(), status.queueLimit);
  if (status.members.empty()) std::printf("no members (join one with: ostrid network join)\n");
  for (const simnet::MemberStatus& m : status.members) {
    std::printf("%s at %s: %s, daemon %s, %u handle%s (%u for messages), %u waiting; %s\n", m.number.c_str(),
                m.address.c_str(), m.served ? "served" : "not served",
                DaemonListens(m.address) ? "running" : "not running", m.handles, m.handles == 1 ? "" : "s",
                m.messageHandles, m.waiting, m.root.c_str());
  }
  return 0;
}

std::string UtcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its type; the bare number of seconds is printed
  // then, so an odd value in the database does not stop the listing.
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  // The format takes 20 characters for a four-digit year, as in "1970-01-01T00:00:00Z" for 0, so
  // 32 leaves room for the end mark.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string HexWord(std::int32_t value) {
  char text[16];
  // Error words have the top bit set and are negative as std::int32_t: -2130705336 becomes
  // "0x81000448". The cast gives %X the unsigned value it expects.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<std::uint32_t>(value));
  return text;
}

// Each object has the same keys whatever the state of the message: what does not apply is null and
// not left out, so a reader need not test for missing keys.
std::string RecordJson(const simnet::MessageRecord& r) {
  std::string json = "{\"id\":" + std::to_string(r.id) + ",\"taken\":" + tools::vm::JsonString(UtcText(r.taken)) +
                     ",\"sender\":" + tools::vm::JsonString(r.sender) +
                     ",\"destination\":" + tools::vm::JsonString(r.destination) +
                     ",\"member\":" + (r.member.empty() ? std::string("null") : tools::vm::JsonString("+" + r.member)) +
                     ",\"reference\":" + std::to_string(r.reference) + ",\"part\":" + std::to_string(r.part) +
                     ",\"parts\":" + std::to_string(r.parts) + ",\"state\":" + tools::vm::JsonString(r.state) +
                     ",\"expires\":" + tools::vm::JsonString(UtcText(r.expires)) +
                     ",\"attempts\":" + std::to_string(r.attempts);
  json += ",\"deliveredTo\":" + (r.device.empty() ? std::string("null") : tools::vm::JsonString(r.device));
  json += ",\"deliveredAt\":" + (r.deliveredAt ? tools::vm::JsonString(UtcText(*r.deliveredAt)) : std::string("null"));
  json += ",\"answer\":" + (r.answer ? tools::vm::JsonString(HexWord(*r.answer)) : std::string("null"));
  json += ",\"reason\":" + (r.reason.empty() ? std::string("null") : tools::vm::JsonString(r.reason));
  // Null means that the sender asked for no report; r.status is shown only when one was requested.
  json += ",\"statusReport\":" + (r.reportRequested ? tools::vm::JsonString(r.status) : std::string("null"));
  return json + "}";
}

// The middle part depends on the state: a delivered message names its device and time, a waiting
// one its member and expiry, and others the reason if there is one. The part numbers appear only
// for a message of several parts.
std::string RecordLine(const simnet::MessageRecord& r) {
  std::string line = std::to_string(r.id) + " " + UtcText(r.taken) + " " + r.sender + " -> " + r.destination +
                     " mr=" + std::to_string(r.reference);
  if (r.parts > 1) line += " part " + std::to_string(r.part) + "/" + std::to_string(r.parts);
  line += " " + r.state;
  if (r.state == simnet::kStateDelivered) {
    line += " to " + r.device + " at " + (r.deliveredAt ? UtcText(*r.deliveredAt) : "?");
    // The attempts are shown as refusals that came before the delivery: 1 gives " after 1
    // refusal", 2 gives " after 2 refusals", and 0 adds nothing.
    if (r.attempts > 0) line += " after " + std::to_string(r.attempts) + " refusal" + (r.attempts == 1 ? "" : "s");
  } else if (r.state == simnet::kStateWaiting) {
    line += " for +" + r.member + " until " + UtcText(r.expires);
    // A waiting message that already has an answer was offered and turned down, so that answer is
    // shown as the last refusal.
    if (r.answer) line += " (refused " + std::to_string(r.attempts) + "x, last " + HexWord(*r.answer) + ")";
  } else if (!r.reason.empty()) {
    line += ": " + r.reason;
  }
  if (r.reportRequested) line += "; status report: " + r.status;
  return line;
}

// Prints what the database holds, sorted by id, and with --follow goes on polling it for changes.
// It does not call the running network, so no control socket is needed.
int Messages(const std::vector<std::string>& args) {
  std::string dir;
  const std::vector<bool> flags = TakeFlags(args, {"--json", "--follow"}, &dir);
  const bool bJson = flags[0];
  const bool bFollow = flags[1];
  const std::string path = dir + "/" + simnet::kDatabaseFileName;
  // Tested before opening so that a folder where no network has run gives a hint what to do, not
  // an error of the database.
  if (::access(path.c_str(), F_OK) != 0) {
    throw tools::ToolError("no messages at " + dir +
                           " (has a network run there? start one with: ostrid network serve)");
  }
  std::string problem;
  std::unique_ptr<simnet::MessageStore> store = simnet::MessageStore::Open(path, false, &problem);
  if (!store) throw tools::ToolError(problem);
  auto print = [bJson](const simnet::MessageRecord& r) {
    std::printf("%s\n", (bJson ? RecordJson(r) : RecordLine(r)).c_str());
  };
  // Every record once, in the order taken.
  std::vector<simnet::MessageRecord> all;
  // The cursor into the record of changes: ChangedAfter gives up to 1000 records changed after
  // this version. Taking the last record's version as the next cursor requires each page to come
  // in rising order of version.
  std::int64_t version = 0;
  for (;;) {
    std::vector<simnet::MessageRecord> page = store->ChangedAfter(version, 1000);
    // Only an empty page ends the reading, not a short one. With 2500 records the pages hold 1000,
    // 1000 and 500, and a fourth call finds nothing.
    if (page.empty()) break;
    version = page.back().version;
    for (simnet::MessageRecord& r : page) all.push_back(std::move(r));
  }
  // The pages come in the order of change, in which a message taken early but delivered late
  // stands near the end. Sorting by id puts the list in the order the messages were taken.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const simnet::MessageRecord& r : all) print(r);
  std::fflush(stdout);
  // Goes on from the version the first reading ended at, so a change made while the list was being
  // printed is still shown. bFollow does not change, so with --follow only ending the process
  // stops this loop.
  while (bFollow) {
    // Each change as it comes, a line each.
    std::vector<simnet::MessageRecord> page = store->ChangedAfter(version, 1000);
    for (const simnet::MessageRecord& r : page) print(r);
    // Waits 200 ms only when there was nothing new; after a page with records it asks again at
    // once, so a backlog of several pages is printed without pauses.
    if (page.empty()) {
      ::usleep(200 * 1000);
    } else {
      version = page.back().version;
      std::fflush(stdout);
    }
  }
  return 0;
}

int Run(const std::vector<std::string>& args) {
  // Throws for a missing or unknown verb, so the comparisons below see only names from kNetwork.
  const tools::Verb& verb = tools::VerbOrThrow(kNetwork, args);
  const std::string name = verb.name;
  if (name == "serve") return Serve(args);
  if (name == "join") return Join(args);
  if (name == "leave") return Leave(args);
  if (name == "gateway") return Gateway(args);
  if (name == "send") return Send(args);
  if (name == "status") return Status(args);
  if (name == "messages") return Messages(args);
  // Reached for "fault", the one verb not compared above. A verb added to kNetwork needs its own
  // line before this one, or it would run as a fault.
  return Fault(args);
}

// Has to stay below kNetwork: objects in one source file are initialised from top to bottom, so
// the command is complete when it is registered.
const tools::CommandRegistration kRegistration(kNetwork);

}  // namespace
