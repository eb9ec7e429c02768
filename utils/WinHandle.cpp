// WinHandle (see WinHandle.h).
#include "utils/WinHandle.h"

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/handles.h"

WinHandle::~WinHandle() { Close(); }

void WinHandle::Close() {
  if (m_hHandle == nullptr || m_hHandle == INVALID_HANDLE_VALUE) return;
  if (!CloseHandle(m_hHandle)) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "WinHandle::Close") << "CloseHandle(" << TraceHex(m_hHandle) << ") failed, "
                                                     << "err"
                                                     << "=" << dwErr;
  }
  m_hHandle = nullptr;
}
