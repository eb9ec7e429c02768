// `ostrid daemon`: looks at, stops and waits for the device's daemon.
//
//   ostrid daemon status [--json]             which device, what runs, what the daemon holds
//   ostrid daemon messages [--json] [--follow] the messages store.db holds, taking nothing
//   ostrid daemon stop [--timeout S]          posts WM_DESTROY and waits for the end
//   ostrid daemon wait-started [--timeout S]  waits for OstridDaemonStartedEvent
//   ostrid daemon wait-registered [--timeout S] waits until the radio holds the daemon's handle
//
// The daemon is found by its window class "OstridDaemon"; its address is the
// registry value OstridDaemon under HKCU\Software\Ostrid; its listeners come
// from the snapshot it keeps in run/daemon-status (daemon/StatusSnapshot.h);
// whether it is registered with the radio, from the radio's answer to a
// control query (network/ControlProtocol.h).
// `status` only reads: it never creates a device.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "daemon/MsgStoreDisk.h"
#include "daemon/RegUtil.h"
#include "daemon/StatusSnapshot.h"
#include "network/RadioLink.h"
#include "platform/device.h"
#include "platform/device_address.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tools/Command.h"
#include "tools/DaemonMessages.h"
#include "tools/Environment.h"
#include "tools/VmClient.h"

namespace {

const char kDescription[] =
    "status        prints the device root in use, whether the daemon runs (its\n"
    "              window of class \"OstridDaemon\" is alive) and whether the\n"
    "              simulated network (ostrid radio serve) runs and holds the\n"
    "              daemon's registration, the address the\n"
    "              daemon published in HKCU\\Software\\Ostrid\\OstridDaemon, the\n"
    "              process listening on its port, and the daemon's listeners\n"
    "              (port -> window), and what the message store (store.db)\n"
    "              holds, also while the daemon is stopped. With --json one\n"
    "              object on one line:\n"
    "                {\"device\":\"/root\",\n"
    "                 \"daemon\":{\"running\":true,\"window\":\"0x0000ABCD\"},\n"
    "                 \"radio\":{\"running\":true,\"socket\":\"/root/run/radio.sock\",\n"
    "                          \"registered\":true},\n"
    "                 \"address\":\"127.0.0.1:27021\",\n"
    "                 \"port\":{\"number\":27021,\"listening\":true,\n"
    "                         \"holder\":{\"pid\":4242,\"command\":\"ostrid-daemon\"}},\n"
    "                 \"listeners\":[{\"port\":5000,\"window\":\"0x0000ABCE\",\"alive\":true}],\n"
    "                 \"messages\":{\"stored\":2,\n"
    "                             \"storedPorts\":[{\"port\":5000,\"count\":2}],\n"
    "                             \"waiting\":0,\"waitingPorts\":[]}}\n"
    "              (each port once, in order, with how many it holds; window,\n"
    "              address, holder, registered and messages are null when\n"
    "              unknown, the radio does not run or there is no store.db;\n"
    "              registered: a handle of the daemon is registered for\n"
    "              messages with the radio). It never\n"
    "              creates a device: on a missing root it says so and exits 1.\n"
    "              Exit 0 when the daemon runs, 1 when it does not.\n"
    "stop          posts WM_DESTROY to the daemon's window and waits until the\n"
    "              daemon has ended (at most S seconds, default 30); exit 1\n"
    "              when no daemon runs or it has not ended in time.\n"
    "wait-started  waits until the daemon listens (the named event\n"
    "              OstridDaemonStartedEvent is set while the daemon's window\n"
    "              is alive) and prints its address;\n"
    "              exit 1 when S seconds (default: no limit) pass first.\n"
    "wait-registered  waits until the daemon runs and its RIL handle for\n"
    "              messages is registered with the radio serving the device\n"
    "              (from then on `ostrid radio deliver` reaches it), and\n"
    "              prints \"registered: radio at PATH\"; exit 1, with a line\n"
    "              saying what is missing, when S seconds (default: no limit)\n"
    "              pass first.\n"
    "messages      lists what the message store (store.db) holds, taking\n"
    "              nothing, whether the daemon runs or not: per message its\n"
    "              slot, state (stored, or waiting for parts), port, sender,\n"
    "              time (ISO-8601 local time), parts received/expected, size\n"
    "              in bytes, binary: no|yes and its text or data (hex). With\n"
    "              --json one array on one line: [{\"slot\":0,\"state\":\"stored\",\n"
    "              \"port\":5000,\"sender\":\"+4471234567\",\"timestamp\":MS,\n"
    "              \"partsReceived\":1,\"partsExpected\":1,\"size\":2,\n"
    "              \"binary\":false,\"text\":\"Hi\"}] (\"data\":HEX when binary).\n"
    "              --follow prints the listing again (after a line \"--\")\n"
    "              each time it changes, until SIGINT or SIGTERM (exit 0).\n"
    "S is a decimal number of seconds (\"5\", \"0.5\").\n";

constexpr const WCHAR* kDaemonClass = u"OstridDaemon";
constexpr const WCHAR* kStartedEvent = ipc::kStartedEventName;
constexpr DWORD kDefaultStopMilliseconds = 30000;
constexpr DWORD kPollMilliseconds = 20;
// How long the radio may take to answer a query.
constexpr int kQueryMilliseconds = 5000;

// The published address, or a note that there is none.
std::string PublishedAddress() {
  std::u16string address = GetSettingString(u"OstridDaemon");
  return address.empty() ? "(not set)" : platform::Utf16ToUtf8(address);
}

std::string HandleText(HWND hWnd) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(HandleToDword(hWnd)));
  return text;
}

std::string JsonOrNull(const std::optional<std::string>& text) { return text ? tools::vm::JsonString(*text) : "null"; }

// ---- status -------------------------------------------------------------------

// What `status` found.
struct StatusReport {
  std::string root;
  HWND hDaemonWnd = nullptr;
  std::string radioSocket;
  bool bRadioRunning = false;
  // Whether a handle for messages is registered with the radio; nullopt when
  // the radio did not answer the query.
  std::optional<bool> radioRegistered;
  std::optional<std::string> address;  // the published one
  std::uint16_t wPort = ipc::kPort;    // the port of the address, else the daemon's own
  // The address whose port is looked at: the published one, else the
  // device's own; empty when neither is known (then any address counts).
  std::string portAddress;
  bool bPortListening = false;
  std::optional<tools::SocketHolder> portHolder;
  std::vector<status::ListenerEntry> listeners;
};

// The listeners of the snapshot the live daemon wrote; none when there is no
// snapshot or a dead daemon left it.
std::vector<status::ListenerEntry> LiveListeners(const std::string& root, HWND hDaemonWnd) {
  if (hDaemonWnd == nullptr) return {};
  std::ifstream file(platform::paths::Under(root, platform::paths::kDaemonStatus), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::optional<status::Snapshot> snapshot = status::DecodeSnapshot(text.str());
  if (!snapshot || snapshot->dwDaemonWindow != HandleToDword(hDaemonWnd)) return {};
  return snapshot->listeners;
}

// The device's own address, or empty after its problem went to standard
// error as one line (status goes on without it: it shows what it can).
std::string OwnAddress() {
  std::string address;
  std::string problem;
  if (platform::ReadDeviceAddress(&address, &problem)) return address;
  std::fprintf(stderr, "ostrid: %s\n", problem.c_str());
  return "";
}

// Whether a listener holds `port` for `address` (any address when empty).
bool PortHeld(const std::string& address, std::uint16_t wPort, std::optional<tools::SocketHolder>* pHolder) {
  in_addr ipv4{};
  if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &ipv4) != 1) {
    return tools::TcpPortListening(wPort, pHolder);
  }
  return tools::TcpPortListening(ipv4, wPort, pHolder);
}

// The port as the tool names it: "27021" on the address every lone device
// has, "127.0.0.2:27021" on another.
std::string PortText(const std::string& address, std::uint16_t wPort) {
  if (address.empty() || address == platform::kDefaultDeviceAddress) return std::to_string(wPort);
  return address + ":" + std::to_string(wPort);
}

StatusReport Gather() {
  StatusReport report;
  report.root = platform::DeviceRoot();
  report.hDaemonWnd = FindWindowW(kDaemonClass, nullptr);
  report.radioSocket = platform::paths::Under(report.root, platform::paths::kRadioSocket);
  report.bRadioRunning = simnet::RadioIsServing(report.radioSocket);
  simnet::ControlStateFrame state;
  std::string problem;
  if (report.bRadioRunning && simnet::QueryRadio(report.radioSocket, kQueryMilliseconds, &state, &problem) ==
                                  simnet::ControlStatus::kAnswered) {
    report.radioRegistered = state.messageHandles > 0;
  }
  std::u16string address = GetSettingString(u"OstridDaemon");
  if (!address.empty()) {
    report.address = platform::Utf16ToUtf8(address);
    std::uint16_t wPort = 0;
    in_addr ipv4{};
    std::size_t colon = report.address->rfind(':');
    if (colon != std::string::npos && tools::ParsePort(report.address->substr(colon + 1), &wPort)) {
      report.wPort = wPort;
      const std::string host = report.address->substr(0, colon);
      if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) report.portAddress = host;
    }
  }
  if (report.portAddress.empty()) report.portAddress = OwnAddress();
  report.bPortListening = PortHeld(report.portAddress, report.wPort, &report.portHolder);
  report.listeners = LiveListeners(report.root, report.hDaemonWnd);
  return report;
}

// The message store's line: what store.db holds, read without the daemon,
// e.g. "messages: 2 stored (ports 5000, 5001), 1 waiting segment (port 5002)".
std::string MsgStoreLine(const MsgStoreSummary& summary, bool bRead, const std::string& strError) {
  if (!bRead) return "messages: store.db cannot be read (" + strError + ")";
  if (!summary.bExists) return "messages: no store.db";
  // "N <what>" and the distinct ports in brackets.
  auto counted = [](const std::vector<INT>& ports, const std::string& strWhat) {
    std::string text = std::to_string(ports.size()) + " ";
    text += strWhat;
    const std::set<INT> distinct(ports.begin(), ports.end());
    if (distinct.empty()) return text;
    text += distinct.size() == 1 ? " (port " : " (ports ";
    const char* pszSeparator = "";
    for (INT nPort : distinct) {
      text += pszSeparator;
      text += std::to_string(nPort);
      pszSeparator = ", ";
    }
    return text + ")";
  };
  const std::size_t nSegments = summary.segmentPorts.size();
  return "messages: " + counted(summary.messagePorts, "stored") + ", " +
         counted(summary.segmentPorts, nSegments == 1 ? "waiting segment" : "waiting segments");
}

// The stored messages' line of the text report.
void PrintMessageStore(const std::string& root) {
  MsgStoreSummary summary;
  std::string strError;
  bool bRead = ReadMsgStoreSummary(platform::paths::Under(root, platform::paths::kStoreDb), &summary, &strError);
  std::printf("%s\n", MsgStoreLine(summary, bRead, strError).c_str());
}

// A JSON array of each port once, in order, with its count:
// [{"port":5000,"count":2}].
std::string JsonPorts(const std::vector<INT>& ports) {
  std::map<INT, std::size_t> counts;
  for (INT nPort : ports) ++counts[nPort];
  std::string json = "[";
  for (const auto& [nPort, count] : counts) {
    if (json.size() > 1) json += ",";
    json += "{\"port\":" + std::to_string(nPort) + ",\"count\":" + std::to_string(count) + "}";
  }
  return json + "]";
}

// The stored messages as a JSON object, or null when there is no readable
// store.db.
std::string MessageStoreJson(const std::string& root) {
  MsgStoreSummary summary;
  std::string strError;
  if (!ReadMsgStoreSummary(platform::paths::Under(root, platform::paths::kStoreDb), &summary, &strError) ||
      !summary.bExists)
    return "null";
  std::string json = "{\"stored\":" + std::to_string(summary.messagePorts.size());
  json += ",\"storedPorts\":" + JsonPorts(summary.messagePorts);
  json += ",\"waiting\":" + std::to_string(summary.segmentPorts.size());
  json += ",\"waitingPorts\":" + JsonPorts(summary.segmentPorts);
  return json + "}";
}

void PrintStatusText(const StatusReport& report) {
  std::printf("device: %s\n", report.root.c_str());
  if (report.hDaemonWnd != nullptr) {
    std::printf("daemon: running (window %s)\n", HandleText(report.hDaemonWnd).c_str());
  } else {
    std::printf("daemon: not running\n");
  }
  if (report.bRadioRunning) {
    const char* registered = !report.radioRegistered   ? ""
                             : *report.radioRegistered ? ", daemon registered"
                                                       : ", daemon not registered";
    std::printf("radio: running at %s%s\n", report.radioSocket.c_str(), registered);
  } else {
    std::printf("radio: not running (start it with: ostrid radio serve)\n");
  }
  std::printf("OstridDaemon: %s\n", report.address ? report.address->c_str() : "(not set)");
  std::string port = "port: " + PortText(report.portAddress, report.wPort);
  if (!report.bPortListening) {
    port += " free";
  } else if (report.portHolder) {
    port += " held by " + tools::HolderText(*report.portHolder);
  } else {
    port += " held by a process this user cannot see";
  }
  std::printf("%s\n", port.c_str());
  std::string listeners = "listeners:";
  if (report.listeners.empty()) listeners += " none";
  for (std::size_t i = 0; i < report.listeners.size(); ++i) {
    const status::ListenerEntry& entry = report.listeners[i];
    HWND hWnd = DwordToHwnd(entry.dwWindow);
    listeners += (i == 0 ? " " : ", ") + std::to_string(entry.nPort) + " -> " + HandleText(hWnd);
    if (IsWindow(hWnd) != 1) listeners += " (window gone)";
  }
  std::printf("%s\n", listeners.c_str());
  PrintMessageStore(report.root);
}

void PrintStatusJson(const StatusReport& report) {
  std::string json = "{\"device\":" + tools::vm::JsonString(report.root);
  json += ",\"daemon\":{\"running\":";
  json += report.hDaemonWnd != nullptr ? "true" : "false";
  json += ",\"window\":" +
          JsonOrNull(report.hDaemonWnd != nullptr ? std::optional(HandleText(report.hDaemonWnd)) : std::nullopt) + "}";
  json += ",\"radio\":{\"running\":";
  json += report.bRadioRunning ? "true" : "false";
  json += ",\"socket\":" + tools::vm::JsonString(report.radioSocket);
  json += ",\"registered\":";
  json += !report.radioRegistered ? "null" : *report.radioRegistered ? "true" : "false";
  json += "}";
  json += ",\"address\":" + JsonOrNull(report.address);
  json += ",\"port\":{\"number\":" + std::to_string(report.wPort) + ",\"listening\":";
  json += report.bPortListening ? "true" : "false";
  json += ",\"holder\":";
  if (report.portHolder) {
    json += "{\"pid\":" + std::to_string(report.portHolder->pid) +
            ",\"command\":" + tools::vm::JsonString(report.portHolder->command) + "}";
  } else {
    json += "null";
  }
  json += "},\"listeners\":[";
  for (std::size_t i = 0; i < report.listeners.size(); ++i) {
    const status::ListenerEntry& entry = report.listeners[i];
    HWND hWnd = DwordToHwnd(entry.dwWindow);
    if (i > 0) json += ",";
    json += "{\"port\":" + std::to_string(entry.nPort) + ",\"window\":\"" + HandleText(hWnd) + "\",\"alive\":";
    json += IsWindow(hWnd) == 1 ? "true}" : "false}";
  }
  json += "],\"messages\":" + MessageStoreJson(report.root) + "}";
  std::printf("%s\n", json.c_str());
}

int Status(bool bJson) {
  tools::RequireExistingDevice();
  StatusReport report = Gather();
  if (bJson) {
    PrintStatusJson(report);
  } else {
    PrintStatusText(report);
  }
  return report.hDaemonWnd != nullptr ? 0 : 1;
}

// ---- stop and wait-started ------------------------------------------------------

int Stop(DWORD dwTimeout) {
  HWND hWnd = FindWindowW(kDaemonClass, nullptr);
  if (hWnd == nullptr) throw tools::ToolError("the daemon is not running");
  if (!PostMessageW(hWnd, WM_DESTROY, 0, 0)) {
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return 0;  // it ended meanwhile
    throw tools::ToolError("cannot post WM_DESTROY to the daemon: error " + std::to_string(GetLastError()));
  }
  // The window's endpoint goes away with the process, after the daemon has
  // closed its log and its sockets.
  DWORD dwWaited = 0;
  while (IsWindow(hWnd)) {
    if (dwWaited >= dwTimeout) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", dwTimeout / 1000.0);
      throw tools::ToolError(std::string("the daemon has not ended within ") + seconds + " s");
    }
    Sleep(kPollMilliseconds);
    dwWaited += kPollMilliseconds;
  }
  return 0;
}

// What keeps the daemon from starting, as far as the tool sees it: no daemon
// at all, or its port taken by another process.
std::string WhyNotStarted() {
  if (FindWindowW(kDaemonClass, nullptr) != nullptr) return "";
  std::optional<tools::SocketHolder> holder;
  std::string address;
  std::string problem;
  if (!platform::ReadDeviceAddress(&address, &problem)) return " (" + problem + ")";
  if (PortHeld(address, ipc::kPort, &holder)) {
    return " (port " + PortText(address, ipc::kPort) + " is held by " +
           (holder ? tools::HolderText(*holder) : std::string("a process this user cannot see")) +
           ", so the daemon cannot listen there)";
  }
  return " (the daemon is not running: see ostrid daemon status)";
}

int WaitStarted(DWORD dwTimeout) {
  // Holding the event while waiting lets a daemon that starts later open and
  // set this very event.
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, kStartedEvent);
  if (hEvent == nullptr) {
    throw tools::ToolError("cannot open event OstridDaemonStartedEvent: error " + std::to_string(GetLastError()));
  }
  // A set event counts while a daemon window lives: with none, it is what a
  // daemon that died left behind (the next one resets it before its window
  // appears), and the wait goes on. So the window is looked for first, and
  // the event must still be set after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
  DWORD dwResult = WAIT_TIMEOUT;
  DWORD dwErr = 0;
  for (DWORD dwLeft = dwTimeout;;) {
    dwResult = WaitForSingleObject(hEvent, dwLeft);
    dwErr = GetLastError();
    if (dwResult != WAIT_OBJECT_0) break;
    if (FindWindowW(kDaemonClass, nullptr) != nullptr && WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0) break;
    Sleep(kPollMilliseconds);
    if (dwTimeout == INFINITE) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      dwResult = WAIT_TIMEOUT;
      break;
    }
    dwLeft = static_cast<DWORD>(left.count());
  }
  CloseHandle(hEvent);
  switch (dwResult) {
    case WAIT_OBJECT_0: std::printf("started: %s\n", PublishedAddress().c_str()); return 0;
    case WAIT_TIMEOUT: throw tools::ToolError("timed out waiting for the daemon to start" + WhyNotStarted());
    default: throw tools::ToolError("cannot wait for OstridDaemonStartedEvent: error " + std::to_string(dwErr));
  }
}

// ---- wait-registered --------------------------------------------------------------

// Whether the daemon is registered with the radio, and else why not (one
// bracketed reason for the time-out line).
bool Registered(const std::string& socketPath, std::string* pWhyNot) {
  if (FindWindowW(kDaemonClass, nullptr) == nullptr) {
    *pWhyNot = "the daemon is not running: see ostrid daemon status";
    return false;
  }
  simnet::ControlStateFrame state;
  std::string problem;
  switch (simnet::QueryRadio(socketPath, kQueryMilliseconds, &state, &problem)) {
    case simnet::ControlStatus::kNotRunning:
      *pWhyNot = "the radio is not running: start it with ostrid radio serve";
      return false;
    case simnet::ControlStatus::kFailed: *pWhyNot = problem; return false;
    case simnet::ControlStatus::kAnswered: break;
  }
  if (state.messageHandles > 0) return true;
  *pWhyNot = "the daemon runs but has no handle registered with the radio: see ostrid log";
  return false;
}

int WaitRegistered(DWORD dwTimeout) {
  tools::RequireExistingDevice();
  const std::string socketPath = platform::paths::Under(platform::DeviceRoot(), platform::paths::kRadioSocket);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
  std::string whyNot;
  while (!Registered(socketPath, &whyNot)) {
    if (dwTimeout != INFINITE && std::chrono::steady_clock::now() >= deadline) {
      throw tools::ToolError("timed out waiting for the daemon to register with the radio (" + whyNot + ")");
    }
    Sleep(kPollMilliseconds);
  }
  std::printf("registered: radio at %s\n", socketPath.c_str());
  return 0;
}

int Run(const std::vector<std::string>& args);

const tools::Option kTimeout{"--timeout", "S", "a number of seconds"};

const tools::Command kDaemon{
    .name = "daemon",
    .summary = "show, stop or wait for the daemon",
    .verbs = {{.name = "status", .options = {{"--json"}}, .maxOperands = 0},
              {.name = "stop", .options = {kTimeout}, .maxOperands = 0},
              {.name = "wait-started", .options = {kTimeout}, .maxOperands = 0},
              {.name = "wait-registered", .options = {kTimeout}, .maxOperands = 0},
              {.name = "messages", .options = {{"--json"}, {"--follow"}}, .maxOperands = 0}},
    .description = kDescription,
    .run = Run,
};

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kDaemon, args);
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kDaemon, verb, args, 1);
  if (verb.name == std::string("status")) return Status(parsed.Has("--json"));
  if (verb.name == std::string("messages"))
    return tools::RunDaemonMessages(parsed.Has("--json"), parsed.Has("--follow"));
  DWORD dwTimeout = verb.name == std::string("stop") ? kDefaultStopMilliseconds : INFINITE;
  tools::TimeoutOption("daemon", parsed, &dwTimeout);
  // Stopping needs a daemon, which a missing root cannot have: a mistyped
  // OSTRID_DEVICE is said so, and not made.
  if (verb.name == std::string("stop")) {
    tools::RequireExistingDevice();
    return Stop(dwTimeout);
  }
  if (verb.name == std::string("wait-registered")) return WaitRegistered(dwTimeout);
  return WaitStarted(dwTimeout);
}

const tools::CommandRegistration kRegistration(kDaemon);

}  // namespace
