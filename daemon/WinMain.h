// The daemon's entry: WinMain, the window procedure of the hidden daemon
// window, and Winsock2Obj, the scope object that starts and ends Winsock.
//
// WinMain runs on the main thread while the process-wide objects live
// (DaemonGlobals, built by the executable before it and destroyed after it).
// It refuses to run twice on a device (a window of class "OstridDaemon"
// exists: exit 0 at once, the log untouched), creates the hidden window,
// opens the trace log, starts Winsock and the IPC server thread, and runs the
// message loop until the window receives WM_DESTROY: posted by the IPC server
// thread when it ends, or by anyone else to stop the daemon.
#pragma once

#include "platform/win_types.h"
#include "platform/winsock.h"

// The window class of the daemon, also its single-instance key.
inline constexpr const WCHAR* kDaemonWindowClass = u"OstridDaemon";
// The trace log's file name in the Ostrid_Dir directory.
inline constexpr const WCHAR* kDaemonLogFileName = u"OstridDaemon.log.txt";

// The exit code of a daemon that ended because of a failure of its own (the
// IPC server ended by itself, an exception reached WinMain, the window could
// not be made). A daemon asked to stop, or finding another instance running,
// exits with 0.
inline constexpr int kDaemonFailureExitCode = 1;

// Starts Winsock 2.2; the destructor cleans it up. On failure logs
// "WSAStartup() failed, result=%d" and throws IOException "WSAStartup()
// failed" with the converted result.
class Winsock2Obj {
 public:
  Winsock2Obj();
  ~Winsock2Obj();
  Winsock2Obj(const Winsock2Obj&) = delete;
  Winsock2Obj& operator=(const Winsock2Obj&) = delete;

 private:
  WSADATA m_wsaData;
};

// The procedure of the daemon window: WM_CREATE gives 0, WM_DESTROY posts
// WM_QUIT (0) and gives 0, everything else goes to DefWindowProcW.
LRESULT DaemonWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Runs the daemon and returns its exit code: 0 when another instance runs or
// the daemon was asked to stop, kDaemonFailureExitCode when it ended by a
// failure of its own. Only the instance handle is used. Requires the
// process-wide objects (DaemonGlobals).
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
