// A live window of the test process (see TestWindow.h).
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/window.h"

namespace testsupport {
namespace {

constexpr const WCHAR* kClassName = u"OstridTestWindow";
// The last of the private message ids: the end of what TakeMessages takes.
constexpr UINT kMarkerMessage = 0x7FFF;

LRESULT TestWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

TestWindow::TestWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = TestWndProc;
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);  // a second window finds the class registered already
  m_hWnd = CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (m_hWnd == nullptr) {
    ADD_FAILURE() << "CreateWindowExW failed, error=" << GetLastError();
    return;
  }
  m_bAlive = true;
}

TestWindow::~TestWindow() { Destroy(); }

void TestWindow::Destroy() {
  if (m_bAlive) DestroyWindow(m_hWnd);
  m_bAlive = false;
}

DWORD TestWindow::Number() const { return HandleToDword(m_hWnd); }

std::vector<MSG> TestWindow::TakeMessages() {
  std::vector<MSG> messages;
  if (!PostMessageW(m_hWnd, kMarkerMessage, 0, 0)) {
    ADD_FAILURE() << "PostMessageW of the marker failed, error=" << GetLastError();
    return messages;
  }
  for (;;) {
    MSG msg{};
    BOOL bResult = GetMessageW(&msg, m_hWnd, 0, 0);
    if (bResult <= 0) {
      ADD_FAILURE() << "GetMessageW gave " << bResult << ", error=" << GetLastError();
      return messages;
    }
    if (msg.message == kMarkerMessage) return messages;
    messages.push_back(msg);
  }
}

}  // namespace testsupport
