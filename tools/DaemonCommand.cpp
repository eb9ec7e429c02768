// `ostrid daemon`: looks at, stops and waits for the device's daemon.
//
//   ostrid daemon status                      is its window alive, and its address
//   ostrid daemon stop [--timeout S]          posts WM_DESTROY and waits for the end
//   ostrid daemon wait-started [--timeout S]  waits for OstridDaemonStartedEvent
//
// The daemon is found by its window class "OstridDaemon"; its address is the
// registry value OstridDaemon under HKCU\Software\Ostrid.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "daemon/MsgStoreDisk.h"
#include "daemon/RegUtil.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/strings.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tools/Command.h"

namespace {

const char kUsage[] =
    "usage: ostrid daemon status\n"
    "       ostrid daemon stop [--timeout S]\n"
    "       ostrid daemon wait-started [--timeout S]\n"
    "\n"
    "status        prints whether the daemon runs (its window of class\n"
    "              \"OstridDaemon\" is alive) and the address it published in\n"
    "              HKCU\\Software\\Ostrid\\OstridDaemon, and what the message\n"
    "              store (store.db) holds; exit 0 when it runs, 1 when it\n"
    "              does not.\n"
    "stop          posts WM_DESTROY to the daemon's window and waits until the\n"
    "              daemon has ended (at most S seconds, default 30); exit 1\n"
    "              when no daemon runs or it has not ended in time.\n"
    "wait-started  waits until the daemon listens (the named event\n"
    "              OstridDaemonStartedEvent is set) and prints its address;\n"
    "              exit 1 when S seconds (default: no limit) pass first.\n"
    "S is a decimal number of seconds (\"5\", \"0.5\").\n";

constexpr const WCHAR* kDaemonClass = u"OstridDaemon";
constexpr const WCHAR* kStartedEvent = ipc::kStartedEventName;
constexpr DWORD kDefaultStopMilliseconds = 30000;
constexpr DWORD kPollMilliseconds = 20;

int Usage(const std::string& problem) { return tools::Fail(problem + " (see ostrid daemon --help)"); }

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

// The message store's line: what store.db holds, read without the daemon,
// e.g. "messages: 2 stored (ports 5000, 5001), 1 waiting segment (port 5002)".
std::string MsgStoreLine() {
  MsgStoreSummary summary;
  std::string strError;
  if (!ReadMsgStoreSummary("", &summary, &strError)) return "messages: store.db cannot be read (" + strError + ")";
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

int Status() {
  HWND hWnd = FindWindowW(kDaemonClass, nullptr);
  if (hWnd != nullptr) {
    std::printf("daemon: running (window %s)\n", HandleText(hWnd).c_str());
  } else {
    std::printf("daemon: not running\n");
  }
  std::printf("OstridDaemon: %s\n", PublishedAddress().c_str());
  std::printf("%s\n", MsgStoreLine().c_str());
  return hWnd != nullptr ? 0 : 1;
}

int Stop(DWORD dwTimeout) {
  HWND hWnd = FindWindowW(kDaemonClass, nullptr);
  if (hWnd == nullptr) return tools::Fail("the daemon is not running");
  if (!PostMessageW(hWnd, WM_DESTROY, 0, 0)) {
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return 0;  // it ended meanwhile
    return tools::Fail("cannot post WM_DESTROY to the daemon: error " + std::to_string(GetLastError()));
  }
  // The window's endpoint goes away with the process, after the daemon has
  // closed its log and its sockets.
  DWORD dwWaited = 0;
  while (IsWindow(hWnd)) {
    if (dwWaited >= dwTimeout) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", dwTimeout / 1000.0);
      return tools::Fail(std::string("the daemon has not ended within ") + seconds + " s");
    }
    Sleep(kPollMilliseconds);
    dwWaited += kPollMilliseconds;
  }
  return 0;
}

int WaitStarted(DWORD dwTimeout) {
  // Holding the event while waiting lets a daemon that starts later open and
  // set this very event.
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, kStartedEvent);
  if (hEvent == nullptr) {
    return tools::Fail("cannot open event OstridDaemonStartedEvent: error " + std::to_string(GetLastError()));
  }
  DWORD dwResult = WaitForSingleObject(hEvent, dwTimeout);
  DWORD dwErr = GetLastError();
  CloseHandle(hEvent);
  switch (dwResult) {
    case WAIT_OBJECT_0: std::printf("started: %s\n", PublishedAddress().c_str()); return 0;
    case WAIT_TIMEOUT: return tools::Fail("timed out waiting for the daemon to start");
    default: return tools::Fail("cannot wait for OstridDaemonStartedEvent: error " + std::to_string(dwErr));
  }
}

int Run(const std::vector<std::string>& args) {
  if (tools::WantsHelp(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return Usage("missing verb");
  const std::string& verb = args[0];
  if (verb != "status" && verb != "stop" && verb != "wait-started") return Usage("unknown verb '" + verb + "'");

  DWORD dwTimeout = verb == "stop" ? kDefaultStopMilliseconds : INFINITE;
  std::string problem;
  if (!tools::ParseTimeoutOption(args, 1, verb != "status", &dwTimeout, &problem)) return Usage(problem);

  if (verb == "status") return Status();
  if (verb == "stop") return Stop(dwTimeout);
  return WaitStarted(dwTimeout);
}

const tools::CommandRegistration kRegistration({"daemon", "show, stop or wait for the daemon", Run});

}  // namespace
