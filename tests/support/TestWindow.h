// A live window of the test process, as a VM's listener window: other
// processes of the device can test and post to it while it lives.
// Requires a device root (testsupport::TempDevice) for its whole life.
#pragma once

#include <vector>

#include "platform/win_types.h"
#include "platform/window.h"

namespace testsupport {

class TestWindow {
 public:
  // Creates the window (a test failure when that fails).
  TestWindow();
  // Destroys the window unless Destroy did.
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // Destroys the window now: from here on it is no longer a window.
  void Destroy();

  HWND Get() const { return m_hWnd; }
  // The handle as the 32-bit number a VM passes.
  DWORD Number() const;

  // Every message queued for the window so far, in order, taken from the
  // queue: posts a marker message and takes the window's messages up to it.
  // Call on the thread that made the window; a failure (the marker cannot be
  // posted, the queue cannot be read) is a test failure.
  std::vector<MSG> TakeMessages();

 private:
  HWND m_hWnd = nullptr;
  bool m_bAlive = false;
};

}  // namespace testsupport
