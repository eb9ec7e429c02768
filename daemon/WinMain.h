// The daemon's entry: WinMain, the window procedure of the hidden daemon
// window, and Winsock2Obj, the scope object that starts and ends Winsock.
//
// WinMain runs on the main thread while the process-wide objects live
// (DaemonGlobals, built by the executable before it and destroyed after it).
// It refuses to run twice on a device (a window of class "OstridDaemon"
// exists: exit 0 at once, the log untouched), creates the hidden window,
// opens the trace log, starts Winsock and the IPC server thread, registers
// with the radio (RilMsgHandler::Init, up to 99 attempts 2 s apart), and runs
// the message loop until the window receives WM_DESTROY: posted by the IPC
// server thread when it ends, or by anyone else to stop the daemon. The main
// thread reads its messages during the registration's pauses too, so a
// WM_DESTROY then ends the daemon at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win_types.h"
#include "platform/winsock.h"

// The window class of the daemon, also its single-instance key.
inline constexpr const WCHAR* kDaemonWindowClass = u"OstridDaemon";
// The trace log's file name in the Ostrid_Dir directory.
inline constexpr const WCHAR* kDaemonLogFileName = u"OstridDaemon.log.txt";

// The exit code of a daemon that ended because of a failure of its own (the
// IPC server ended by itself, the radio registration was given up, an
// exception reached WinMain, the window could not be made). A daemon asked
// to stop, or finding another instance running, exits with 0.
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

// The pauses of the radio registration on the main thread. A pause reads and
// dispatches the thread's messages until its time is up, so a stop request
// (WM_DESTROY to the daemon window, posted by the IPC server thread, another
// process or a stop signal) ends it, and the registration, at once. A timer
// thread of its own posts the message that ends a pause on time; it lives as
// long as this object.
class RegistrationPause {
 public:
  // hWnd: a window of the calling thread (the daemon window), whose procedure
  // gets the messages dispatched during a pause. Starts the timer thread;
  // throws std::system_error when it cannot.
  explicit RegistrationPause(HWND hWnd);
  // Ends and joins the timer thread.
  ~RegistrationPause();
  RegistrationPause(const RegistrationPause&) = delete;
  RegistrationPause& operator=(const RegistrationPause&) = delete;

  // Waits dwMilliseconds, dispatching the calling thread's messages. True
  // when the time is up; false when the message loop must end (WM_QUIT was
  // taken, or GetMessageW failed), the exit code then in ExitCode(). Call on
  // the thread that made the window.
  bool Wait(DWORD dwMilliseconds);
  // After a Wait that gave false: 0 for a stop (WM_QUIT, whatever its
  // wParam), kDaemonFailureExitCode for a failed GetMessageW.
  int ExitCode() const { return m_nExitCode; }

 private:
  void RunTimer();

  HWND m_hWnd;
  int m_nExitCode = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // The end of the running pause, if any, and its number (the wParam of the
  // message that ends it).
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  WPARAM m_nPause = 0;
  bool m_bEnding = false;
  std::thread m_timer;
};

// The procedure of the daemon window: WM_CREATE gives 0, WM_DESTROY posts
// WM_QUIT (0) and gives 0, everything else goes to DefWindowProcW.
LRESULT DaemonWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Runs the daemon and returns its exit code: 0 when another instance runs or
// the daemon was asked to stop, kDaemonFailureExitCode when it ended by a
// failure of its own. Only the instance handle is used. Requires the
// process-wide objects (DaemonGlobals).
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
