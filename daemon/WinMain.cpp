#include "daemon/WinMain.h"

#include <exception>
#include <optional>
#include <typeinfo>

#include "daemon/DaemonGlobals.h"
#include "daemon/DaemonIpcThread.h"
#include "daemon/TraceLogFile.h"
#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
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
    case WM_CREATE:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hWnd, uMsg, wParam, lParam);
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
  HWND hWnd = CreateWindowExW(0, kDaemonWindowClass, nullptr, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, hInstance, nullptr);
  if (hWnd == nullptr) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "CreateWindowExW() failed, error=%d",
                    static_cast<int>(GetLastError()));
  }
  return hWnd;
}

// Runs the message loop until WM_QUIT; returns the quit message's exit code,
// or kDaemonFailureExitCode when the loop itself fails.
int RunMessageLoop() {
  MSG msg{};
  for (;;) {
    BOOL bResult = GetMessageW(&msg, nullptr, 0, 0);
    if (bResult == 0) return static_cast<int>(msg.wParam);
    if (bResult < 0) {
      TraceLog_Printf(TRACE_LEVEL_ERROR, "WinMain", false, true, "GetMessageW() failed, error=%d",
                      static_cast<int>(GetLastError()));
      return kDaemonFailureExitCode;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

// ---- WinMain ------------------------------------------------------------------

int WinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR /*lpCmdLine*/, int /*nCmdShow*/) {
  SetDaemonInstance(hInstance);
  if (FindWindowW(kDaemonWindowClass, nullptr) != nullptr) return 0;
  HWND hWnd = CreateDaemonWindow(hInstance);
  if (hWnd == nullptr) return kDaemonFailureExitCode;
  SetDaemonWindow(hWnd);

  TraceLog_Init(kDaemonLogFileName, true);
  int nExitCode = kDaemonFailureExitCode;
  std::optional<Winsock2Obj> winsock;
  try {
    winsock.emplace();
    GetDaemonIpcThread().start(CJavaThread::START_RESUMED);
    try {
      nExitCode = RunMessageLoop();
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
  TraceLog_Uninit();
  winsock.reset();
  TraceLog_Uninit();
  // The server thread ending by itself (no port, no registry, an accept that
  // cannot go on) is what ended the loop: a failure, not a requested stop.
  if (GetDaemonIpcThread().HasEnded()) nExitCode = kDaemonFailureExitCode;
  return nExitCode;
}
