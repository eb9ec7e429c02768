// `ostrid radio`: the simulated network the project ships as the device's
// radio, and the commands that hand it SMS, look at what it was sent and
// inject faults.
//
//   ostrid radio serve [--number NUMBER] [--no-loopback]
//   ostrid radio serve --modem at:PATH[,BAUD]
//   ostrid radio deliver --pdu HEX... | --from ADDR (--text T [--ucs2] | --hex HEX) ...
//   ostrid radio sent [--json] [--ok]
//   ostrid radio fault FAULT...
//
// The network's logic is network/SimNetwork, its socket network/RadioLink; this
// file reads the options and prints.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/ControlProtocol.h"
#include "network/DeliverBuilder.h"
#include "network/ModemService.h"
#include "network/Outbox.h"
#include "network/RadioLink.h"
#include "network/SimNetwork.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/gsm7_alphabet.h"
#include "platform/radio_protocol.h"
#include "platform/signals.h"
#include "platform/strings.h"
#include "platform/tpdu.h"
#include "platform/window.h"
#include "tools/Command.h"
#include "tools/DeliverOptions.h"
#include "tools/Environment.h"

namespace {

namespace deliver = tools::deliver;

const char kDescription[] =
    "serve    runs the simulated network for this device in the foreground, at\n"
    "         run/radio.sock, until SIGTERM or SIGINT, and prints\n"
    "         \"radio: serving NUMBER at PATH\" once it listens. NUMBER is the\n"
    "         device's own (default +15555550100): an SMS sent to it comes back\n"
    "         as an SMS-DELIVER from it, unless --no-loopback. Every SMS-SUBMIT\n"
    "         it receives is kept in radio/outbox.jsonl with what became of it\n"
    "         (\"result\": \"ok\", \"failed\" with its \"error\" word, \"refused\"\n"
    "         with its \"code\", or \"unanswered\"). With --modem, a GSM modem\n"
    "         on the serial port PATH (at BAUD, default 115200) is the radio\n"
    "         instead, and every AT exchange is printed.\n"
    "deliver  hands the device an SMS and waits (at most 30 s) until every RIL\n"
    "         handle registered for messages has taken it. --pdu gives\n"
    "         SMS-DELIVER TPDUs in hex, several for the parts of one message.\n"
    "         Otherwise it is built: --from \"+digits\" (international),\n"
    "         \"digits\" (national) or a name (alphanumeric); --text is sent as\n"
    "         GSM 7-bit, or as UCS-2 when the GSM alphabet lacks one of its\n"
    "         characters or with --ucs2; --hex as 8-bit data; --port adds\n"
    "         the 16-bit application port element, 1 to 65535 (source port\n"
    "         --src-port, default the same port); --time is the time stamp,\n"
    "         ISO-8601 with Z or +hh:mm (default now, UTC); --parts N cuts the\n"
    "         payload evenly into N concatenated parts with reference --ref\n"
    "         (0..255, default 1).\n"
    "sent     lists the outbox, one line an SMS (time stamps in local time; a\n"
    "         send the network did not take ends FAILED error=WORD, REFUSED\n"
    "         code=CODE or UNANSWERED); --ok lists only the sends it took;\n"
    "         --json prints the JSON lines as stored (with --ok, those of the\n"
    "         sends taken; a line without \"result\" was taken).\n"
    "fault    changes the running network, each fault until used up or cleared:\n"
    "           refuse-registrations N [--code HEX]  RIL_Initialize fails N times\n"
    "                                                (default code 0x81000704)\n"
    "           refuse-sends N [--code HEX]          RIL_SendMsg is refused N times\n"
    "                                                (default code 0x81000704)\n"
    "           fail-sends N --word HEX [--skip K]   after K good sends, N sends end\n"
    "                                                in RIL_RESULT_ERROR with the word\n"
    "           delay-results MS                     each send's result waits MS ms\n"
    "           silent                               sends are accepted, never answered\n"
    "           clear                                ends every fault\n";

constexpr const char* kDefaultNumber = "+15555550100";
// The network answers a delivery within 30 s; this leaves it room.
constexpr int kControlTimeoutMilliseconds = 45000;

int Run(const std::vector<std::string>& args);

const tools::Command kRadio{
    .name = "radio",
    .summary = "run the simulated network, hand it SMS, inject faults",
    .verbs = {{.name = "serve",
               .options = {{"--number", "NUMBER", "a number"}, {"--no-loopback"}, {"--modem", "at:PATH[,BAUD]"}},
               .maxOperands = 0},
              {.name = "deliver",
               .options = deliver::PlainNeeds({deliver::kPdu, deliver::kFrom, deliver::kText, deliver::kUcs2,
                                               deliver::kHex, deliver::kPort, deliver::kSourcePort, deliver::kTime,
                                               deliver::kParts, deliver::kReference}),
               .maxOperands = 0,
               .synopsis = "--pdu HEX [--pdu HEX...]\n"
                           "       ostrid radio deliver --from ADDR (--text T [--ucs2] | --hex HEX) [--port P "
                           "[--src-port S]]\n"
                           "                            [--time ISO-8601] [--parts N [--ref R]]"},
              {.name = "sent", .options = {{"--json"}, {"--ok"}}, .maxOperands = 0},
              {.name = "fault",
               .options = {{"--code", "HEX"}, {"--word", "HEX"}, {"--skip", "K"}},
               .synopsis = "FAULT",
               .wordsOnly = true}},
    .description = kDescription,
    .run = Run,
};

int Usage(const std::string& problem) { throw tools::UsageError("radio", problem); }

std::string RootProblem() { return "cannot use the device root: error " + std::to_string(GetLastError()); }

// The radio socket's path; empty when the device root is unavailable (or its
// run/ is a symbolic link).
std::string SocketPath() {
  const std::string root = platform::DeviceRoot();
  if (root.empty()) return root;
  if (!platform::OpenDeviceDir(platform::paths::kRunDir, false).Valid() && GetLastError() != ERROR_PATH_NOT_FOUND) {
    return "";
  }
  return platform::paths::Under(root, platform::paths::kRadioSocket);
}

// A plain decimal from 0 to `high`.
bool ParseUnsigned(const std::string& text, std::uint32_t high, std::uint32_t* pValue) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(text);
  if (value > high) return false;
  *pValue = static_cast<std::uint32_t>(value);
  return true;
}

// Whether a daemon runs on this device (its window is alive).
bool DaemonRuns() { return FindWindowW(u"OstridDaemon", nullptr) != nullptr; }

// Sends a control frame and prints the network's answer; the exit status.
int Control(const coding::Bytes& request) {
  const std::string socketPath = SocketPath();
  if (socketPath.empty()) throw tools::ToolError(RootProblem());
  simnet::ControlReplyFrame reply;
  std::string problem;
  switch (simnet::CallRadio(socketPath, request, kControlTimeoutMilliseconds, &reply, &problem)) {
    case simnet::ControlStatus::kNotRunning:
      throw tools::ToolError("the radio is not running (start it with: ostrid radio serve)");
    case simnet::ControlStatus::kFailed: throw tools::ToolError(problem);
    case simnet::ControlStatus::kAnswered: break;
  }
  if (reply.status != 0) {
    // With a daemon running, nobody registered means it has not yet: its
    // first registration comes a moment after it listens.
    if (reply.text == simnet::kNoDeviceRegistered && DaemonRuns()) {
      throw tools::ToolError(
          "the daemon has not registered with the radio yet (wait for it with: ostrid daemon wait-registered)",
          reply.status);
    }
    throw tools::ToolError(reply.text, reply.status);
  }
  if (!reply.text.empty()) std::printf("%s\n", reply.text.c_str());
  return 0;
}

// Serves the device's radio socket with a modem broker.
int ServeModem(const std::string& spec, simnet::RadioServer* server, const std::string& socketPath) {
  simnet::ModemOptions options;
  std::string problem;
  if (!simnet::ParseModemSpec(spec, &options, &problem)) return Usage(problem);
  simnet::ModemService modem(options, [](const std::string& line) {
    std::printf("[INFO] %s\n", line.c_str());
    std::fflush(stdout);
  });
  std::printf("radio: serving modem %s at %s\n", spec.c_str(), socketPath.c_str());
  std::fflush(stdout);
  std::thread thread([&modem] { modem.Run(); });
  server->Serve(&modem, nullptr, [&modem] { modem.Stop(); });
  modem.Stop();
  thread.join();
  return 0;
}

int Serve(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kRadio, *tools::FindVerb(kRadio, "serve"), args, 1);
  const std::optional<std::string> modemSpec = parsed.Value("--modem");
  if (modemSpec && (parsed.Has("--number") || parsed.Has("--no-loopback"))) {
    return Usage("--modem goes alone: the modem's SIM has the number");
  }
  const std::string numberText = parsed.Value("--number").value_or(kDefaultNumber);
  const bool bLoopback = !parsed.Has("--no-loopback");
  std::optional<simnet::Number> number = simnet::ParseNumber(numberText);
  if (!number) {
    return Usage("bad --number '" + numberText + "' (digits, after + for an international number, such as " +
                 kDefaultNumber + ")");
  }
  const std::string radioDir = platform::DeviceSubdir(platform::paths::kRadioDir);
  if (radioDir.empty() || platform::DeviceSubdir(platform::paths::kRunDir).empty()) {
    throw tools::ToolError(RootProblem());
  }
  const std::string socketPath = SocketPath();

  simnet::RadioServer server;
  std::string problem;
  bool bAlreadyServing = false;
  if (!server.Open(socketPath, &problem, &bAlreadyServing)) {
    // Name the network that holds the device, where Linux tells.
    std::optional<tools::SocketHolder> holder;
    if (bAlreadyServing && tools::UnixSocketListening(socketPath, &holder) && holder) {
      problem = "the radio (pid " + std::to_string(holder->pid) + ", " + holder->command +
                ") is already serving this device at " + socketPath + " (stop it first)";
    }
    throw tools::ToolError(problem);
  }
  // Before the network starts any thread, so that every thread has the stop
  // signals blocked.
  platform::HandleStopSignals([stop = server.StopHandle()] { stop->Pull(); });
  if (modemSpec) return ServeModem(*modemSpec, &server, socketPath);

  simnet::SimNetwork::Options options;
  options.loopback = bLoopback;
  simnet::SimNetwork network(options);
  simnet::Subscriber* subscriber = network.AddSubscriber(*number, platform::paths::Under(platform::DeviceRoot(),
                                                                                         platform::paths::kOutbox));
  std::printf("radio: serving %s at %s%s\n", number->Text().c_str(), socketPath.c_str(),
              bLoopback ? "" : " (no loopback)");
  std::fflush(stdout);
  server.Serve(subscriber, subscriber, [&network] { network.Stop(); });
  return 0;
}

int Deliver(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kRadio, *tools::FindVerb(kRadio, "deliver"), args, 1);
  const std::vector<std::string> pdus = parsed.Values("--pdu");
  const std::optional<std::string> from = parsed.Value("--from"), text = parsed.Value("--text"),
                                   hex = parsed.Value("--hex"), port = parsed.Value("--port"),
                                   sourcePort = parsed.Value("--src-port"), time = parsed.Value("--time"),
                                   parts = parsed.Value("--parts"), reference = parsed.Value("--ref");
  const bool bUcs2 = parsed.Has("--ucs2");

  simnet::ControlDeliverFrame request;
  if (!pdus.empty()) {
    if (from || text || hex || port || sourcePort || time || parts || reference || bUcs2) {
      return Usage("--pdu goes alone: the PDU holds the sender, time and payload");
    }
    if (pdus.size() > simnet::kMaxControlParts) {
      return Usage("at most " + std::to_string(simnet::kMaxControlParts) + " --pdu");
    }
    for (std::size_t i = 0; i < pdus.size(); ++i) {
      const std::string part = pdus.size() > 1 ? "part " + std::to_string(i + 1) + ": " : "";
      tpdu::Result<coding::Bytes> bytes = tpdu::ParseHex(pdus[i]);
      if (!bytes) throw tools::ToolError(part + bytes.error().Message() + " (check the PDU)");
      tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(*bytes);
      if (!deliver) throw tools::ToolError(part + deliver.error().Message() + " (check the PDU)");
      request.tpdus.push_back(std::move(bytes).value());
    }
    return Control(simnet::Encode(request));
  }

  if (!from) return Usage("deliver needs --pdu HEX, or --from ADDR with --text T or --hex HEX");
  if (!text && !hex) return Usage("deliver needs --text T or --hex HEX");
  if (text && hex) return Usage("--text and --hex exclude each other");
  if (bUcs2 && !text) return Usage("--ucs2 goes with --text");
  if (sourcePort && !port) return Usage("--src-port goes with --port");

  simnet::DeliverRequest build;
  std::string problem;
  if (!simnet::ParseSender(*from, &build.sender, &problem)) return Usage(problem);
  if (text) {
    // UCS-2 when asked, or when the GSM 7-bit alphabet cannot carry the text.
    const bool bWide = bUcs2 || !gsm7::IsEncodable(platform::Utf8ToUtf16(*text));
    build.payload = bWide ? simnet::DeliverRequest::Payload::kUcs2Text : simnet::DeliverRequest::Payload::kGsmText;
    build.text = *text;
  } else {
    build.payload = simnet::DeliverRequest::Payload::kData;
    tpdu::Result<coding::Bytes> data = tpdu::ParseHex(*hex);
    if (!data) return Usage("bad --hex: " + data.error().reason);
    build.data = std::move(data).value();
  }
  std::uint32_t value = 0;
  if (port) {
    std::uint16_t wPort = 0;
    if (!tools::ParsePort(*port, &wPort)) return Usage("bad --port '" + *port + "' (1 to 65535)");
    build.port = wPort;
    build.sourcePort = wPort;
    if (sourcePort) {
      if (!tools::ParsePort(*sourcePort, &wPort)) return Usage("bad --src-port '" + *sourcePort + "' (1 to 65535)");
      build.sourcePort = wPort;
    }
  }
  if (parts) {
    if (!ParseUnsigned(*parts, 255, &value) || value == 0) return Usage("bad --parts '" + *parts + "' (1 to 255)");
    build.parts = value;
  }
  if (reference) {
    if (build.parts < 2) return Usage("--ref goes with --parts N above 1");
    if (!ParseUnsigned(*reference, 255, &value)) return Usage("bad --ref '" + *reference + "' (0 to 255)");
    build.reference = static_cast<std::uint8_t>(value);
  }
  if (time) {
    if (!simnet::ParseIsoTime(*time, &build.time, &problem)) return Usage(problem);
  } else {
    tpdu::Result<tpdu::Timestamp> now = tpdu::TimestampFromUnixSeconds(static_cast<std::int64_t>(std::time(nullptr)));
    if (!now) throw tools::ToolError("the system clock is outside what an SMS time stamp can carry (give --time)");
    build.time = *now;
  }
  if (!simnet::BuildDeliveries(build, &request.tpdus, &problem)) throw tools::ToolError(problem);
  return Control(simnet::Encode(request));
}

// A record's time ("2024-05-01T12:00:00Z") in local time; as it is when it
// has another form.
std::string LocalTime(const std::string& utc) {
  std::tm parts{};
  const char* end = ::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (end == nullptr || *end != '\0') return utc;
  return tools::LocalIsoTime(static_cast<std::int64_t>(::timegm(&parts)) * 1000, false);
}

int Sent(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kRadio, *tools::FindVerb(kRadio, "sent"), args, 1);
  const bool bJson = parsed.Has("--json");
  const bool bOnlyTaken = parsed.Has("--ok");
  const std::string root = platform::DeviceRoot();
  if (root.empty()) throw tools::ToolError(RootProblem());
  const std::string path = platform::paths::Under(root, platform::paths::kOutbox);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT) return 0;  // nothing was sent yet
    throw tools::ToolError("cannot read " + path + ": " + std::strerror(errno));
  }
  if (bJson && !bOnlyTaken) {
    std::cout << file.rdbuf();  // the records as stored
    return 0;
  }
  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(file, line)) {
    ++lineNumber;
    if (line.empty()) continue;
    std::string problem;
    std::optional<simnet::OutboxEntry> entry = simnet::ParseOutboxLine(line, &problem);
    if (!entry) {
      std::cout.flush();
      throw tools::ToolError(path + " line " + std::to_string(lineNumber) + ": " + problem);
    }
    if (bOnlyTaken && !entry->result.Taken()) continue;
    if (bJson) {
      std::cout << line << '\n';
    } else {
      std::cout << simnet::SummaryLine(entry->submit, LocalTime(entry->time), entry->result) << '\n';
    }
  }
  return 0;
}

int Fault(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kRadio, *tools::FindVerb(kRadio, "fault"), args, 1);
  if (parsed.operands.empty()) return Usage("missing fault");
  std::string spec;
  for (std::size_t i = 0; i < parsed.operands.size(); ++i) spec += (i > 0 ? " " : "") + parsed.operands[i];
  // Checked here as well as by the network, so that a mistyped fault is a
  // command-line error like any other.
  simnet::Fault fault;
  std::string problem;
  if (!simnet::ParseFault(spec, &fault, &problem)) return Usage(problem);
  return Control(simnet::Encode(simnet::ControlFaultFrame{spec}));
}

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kRadio, args);
  const std::string name = verb.name;
  if (name == "serve") return Serve(args);
  if (name == "deliver") return Deliver(args);
  if (name == "sent") return Sent(args);
  return Fault(args);
}

const tools::CommandRegistration kRegistration(kRadio);

}  // namespace
