// ostrid-daemon: the daemon as a Linux program. It takes no arguments: its
// whole configuration is the device root (OSTRID_DEVICE, see
// platform/device.h) and the registry in it.
//
// The process-wide objects are built before WinMain runs and destroyed after
// it returns, in the daemon's fixed order (daemon/DaemonGlobals.h; the log
// mutex and the trace log's file object belong to the trace log, which
// builds them on first use and never destroys them); before they go, the IPC
// server and its connection threads are ended. SIGTERM and SIGINT stop the daemon
// the way WM_DESTROY does: a thread that waits for them posts WM_DESTROY to
// the daemon window.
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/DaemonIpcThread.h"
#include "daemon/StatusSnapshot.h"
#include "daemon/WinMain.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace {

constexpr int kUsageExitCode = 2;
constexpr DWORD kWindowPollMilliseconds = 10;

// Each stop signal posts WM_DESTROY to the daemon window, once the window
// exists (a signal during start-up stops the daemon as soon as its message
// loop runs).
void PostDestroyToDaemonWindow() {
  HWND hWnd = GetDaemonWindow();
  while (hWnd == nullptr) {
    Sleep(kWindowPollMilliseconds);
    hWnd = GetDaemonWindow();
  }
  PostMessageW(hWnd, WM_DESTROY, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are looked at before anything starts: the daemon takes none but
  // --help and --version.
  if (argc > 1) {
    if (std::strcmp(argv[1], "--version") == 0 && argc == 2) {
      std::printf("ostrid-daemon %s\n", OSTRID_VERSION);
      return 0;
    }
    bool bHelp = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(bHelp ? stdout : stderr,
                 "usage: ostrid-daemon [--help | --version]\n"
                 "Runs the device's daemon until it receives SIGTERM or SIGINT, or WM_DESTROY\n"
                 "(`ostrid daemon stop`). It takes no other arguments: the device root is\n"
                 "$OSTRID_DEVICE, its settings are under HKCU\\Software\\Ostrid.\n");
    return bHelp ? 0 : kUsageExitCode;
  }
  platform::HandleStopSignals(PostDestroyToDaemonWindow);
  try {
    DaemonGlobals globals;
    status::SnapshotPublisher snapshot(globals.m_listenerRegistry);
    status::ArmedWaitPublisher armedWait(globals.m_wmaSmsNciData);
    int nExitCode = WinMain(nullptr, nullptr, nullptr, 0);
    // No connection thread may outlive the objects it uses.
    GetDaemonIpcThread().EndServing();
    return nExitCode;
  } catch (const HresultException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, "main", false, true, u"caught %d(%s)", e.m_hr, e.getMessage().c_str());
  } catch (const std::exception& e) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "main", false, true, "%s", e.what());
  }
  return kDaemonFailureExitCode;
}
