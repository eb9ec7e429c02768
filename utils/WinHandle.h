// WinHandle: the owner of one kernel handle (a thread, an event, a mutex, a
// file), which it closes exactly once. A null handle and
// INVALID_HANDLE_VALUE both mean that none is held.
#pragma once

#include "platform/win_types.h"

class WinHandle {
 public:
  explicit WinHandle(HANDLE hHandle = nullptr) : m_hHandle(hHandle) {}
  // Closes the handle (see Close).
  ~WinHandle();
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;

  // Closes a held handle; a failure is logged under "WinHandle::Close" and
  // not thrown. Afterwards no handle is held, so a second call does nothing.
  void Close();

  // The held handle (null or INVALID_HANDLE_VALUE when none).
  HANDLE Get() const { return m_hHandle; }

 private:
  HANDLE m_hHandle;
};
