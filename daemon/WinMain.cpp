#include "daemon/WinMain.h"

#include <exception>
#include <optional>
#include <typeinfo>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/DaemonIpcThread.h"
#include "daemon/IpcProtocol.h"
#include "daemon/MsgStoreStartup.h"
#include "daemon/RilMsgHandler.h"
#include "daemon/TraceLogFile.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "utils/CJavaThread.h"

// ---- Winsock2Obj --------------------------------------------------------------

Winsock2Obj::Winsock2Obj() {
  int nResult = WSAStartup(0x0202, &m_wsaData);
  if (nResult != 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "Winsock2Obj::Winsock2Obj", false, true, "WSAStartup() failed, result=%d",
                    nResult);
    throw IOException(u"WSAStartup() failed", SystemErrorCode(nResult));
  }
}

Winsock2Obj::~Winsock2Obj() { WSACleanup(); }

// ---- The window ---------------------------------------------------------------

LRESULT DaemonWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_CREATE: return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hWnd, uMsg, wParam, lParam);
  }
}

namespace {

// Registers the class and creates the hidden, disabled window. Null on
// failure, with an ERROR line on the debug output (the log is not open yet).
HWND CreateDaemonWindow(HINSTANCE hInstance) {
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = DaemonWndProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = hInstance;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  wc.lpszClassName = kDaemonWindowClass;
  if (RegisterClassW(&wc) == 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "RegisterClassW() failed, error=%d",
                    static_cast<int>(GetLastError()));
    return nullptr;
  }
  HWND hWnd = CreateWindowExW(0, kDaemonWindowClass, nullptr, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, nullptr, nullptr, hInstance, nullptr);
  if (hWnd == nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "CreateWindowExW() failed, error=%d",
                    static_cast<int>(GetLastError()));
  }
  return hWnd;
}

// A started event that some program of the device held across the end of an
// earlier daemon (a crash leaves it set) says nothing about this one: it is
// reset here, before this daemon's window appears, so that a waiter that
// finds the event set and a daemon window alive knows this daemon listens.
// An event nobody holds is not created.
void ResetLeftOverStartedEvent() {
  HANDLE hEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, ipc::kStartedEventName);
  if (hEvent == nullptr) return;
  ResetEvent(hEvent);
  CloseHandle(hEvent);
}

// The message that ends a registration pause (wParam: the pause's number),
// and the time before a post of it that found the queue full is tried again.
constexpr UINT kPauseOverMessage = WM_USER + 1;
constexpr DWORD kPostRetryMilliseconds = 10;

// Takes the calling thread's next message into *pMsg. The exit code when the
// loop must end: 0 for WM_QUIT (a stop), or kDaemonFailureExitCode when
// GetMessageW fails (with an ERROR line). The quit message's wParam is not
// used: any process may post a WM_QUIT to the daemon window, and the exit
// status tells the daemon's own outcome only.
std::optional<int> NextMessage(MSG* pMsg) {
  BOOL bResult = GetMessageW(pMsg, nullptr, 0, 0);
  if (bResult == 0) return 0;
  if (bResult < 0) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "GetMessageW() failed, error=%d",
                    static_cast<int>(GetLastError()));
    return kDaemonFailureExitCode;
  }
  return std::nullopt;
}

// Runs the message loop until WM_QUIT; returns 0, or kDaemonFailureExitCode
// when the loop itself fails.
int RunMessageLoop() {
  MSG msg{};
  for (;;) {
    if (std::optional<int> nExitCode = NextMessage(&msg)) return *nExitCode;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

// ---- RegistrationPause ----------------------------------------------------------

RegistrationPause::RegistrationPause(HWND hWnd) : m_hWnd(hWnd) {
  m_timer = std::thread([this] { RunTimer(); });
}

RegistrationPause::~RegistrationPause() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnding = true;
  }
  m_changed.notify_all();
  m_timer.join();
}

bool RegistrationPause::Wait(DWORD dwMilliseconds) {
  WPARAM nPause = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    nPause = ++m_nPause;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
  }
  m_changed.notify_all();
  MSG msg{};
  for (;;) {
    if (std::optional<int> nExitCode = NextMessage(&msg)) {
      m_nExitCode = *nExitCode;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_deadline.reset();
      return false;
    }
    if (msg.hwnd == m_hWnd && msg.message == kPauseOverMessage) {
      // One of an earlier pause that ended otherwise is passed over.
      if (msg.wParam == nPause) return true;
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void RegistrationPause::RunTimer() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_bEnding || m_deadline.has_value(); });
    if (m_bEnding) return;
    const auto deadline = *m_deadline;
    if (m_changed.wait_until(lock, deadline, [this] { return m_bEnding || !m_deadline.has_value(); })) continue;
    // A window of this process: the post only queues the message, and fails
    // only while the queue is full, which the main thread is emptying.
    if (PostMessageW(m_hWnd, kPauseOverMessage, m_nPause, 0)) {
      m_deadline.reset();
    } else {
      m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPostRetryMilliseconds);
    }
  }
}

// ---- WinMain ------------------------------------------------------------------

int WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR /*lpCmdLine*/, int /*nCmdShow*/) {
  SetDaemonInstance(hInstance);
  if (FindWindowW(kDaemonWindowClass, nullptr) != nullptr) return 0;
  ResetLeftOverStartedEvent();
  HWND hWnd = CreateDaemonWindow(hInstance);
  if (hWnd == nullptr) return kDaemonFailureExitCode;
  SetDaemonWindow(hWnd);

  TraceLog_Init(kDaemonLogFileName, true);
  // What a daemon before this one stored is there before any VM or radio
  // can reach the store.
  LoadMsgStore(GetMsgStore());
  int nExitCode = kDaemonFailureExitCode;
  std::optional<Winsock2Obj> winsock;
  try {
    winsock.emplace();
    // Made before the server thread starts, so that its timer thread is
    // there by the time the start is announced.
    std::optional<RegistrationPause> pause(std::in_place, hWnd);
    GetDaemonIpcThread().start(CJavaThread::START_RESUMED);
    try {
      auto pauseFor = [&pause](DWORD dwMilliseconds) { return pause->Wait(dwMilliseconds); };
      const bool bRegistered = GetRilMsgHandler().Init(GetRilReceiveHandle().Location(), pauseFor);
      const int nStopExitCode = pause->ExitCode();
      pause.reset();
      // Asked to stop during the registration: the loop is not entered.
      nExitCode = bRegistered ? RunMessageLoop() : nStopExitCode;
      TraceLog_Uninit();
    } catch (const std::exception& e) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "%s", e.what());
      TraceLog_Uninit();
      nExitCode = kDaemonFailureExitCode;
    }
  } catch (const HresultException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, "WinMain", false, true, u"caught %d(%s)", e.m_hr, e.getMessage().c_str());
    nExitCode = kDaemonFailureExitCode;
  } catch (const CppException& e) {
    TraceLog_PrintfW(TRACE_LEVEL_ERROR, "WinMain", false, true, u"caught CppException(%s)", e.getMessage().c_str());
    nExitCode = kDaemonFailureExitCode;
  } catch (...) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "caught unknown exception");
    nExitCode = kDaemonFailureExitCode;
  }
  // No notification may run while the process-wide objects are destroyed.
  GetRilReceiveHandle().Close();
  TraceLog_Uninit();
  winsock.reset();
  TraceLog_Uninit();
  // The server thread ending by itself (no port, no registry, an accept that
  // cannot go on) is what ended the loop: a failure, not a requested stop.
  if (GetDaemonIpcThread().HasEnded()) nExitCode = kDaemonFailureExitCode;
  return nExitCode;
}
