// CEvent (see Synchronizers.h).
#include "utils/Synchronizers.h"

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"

CEvent::CEvent(const std::u16string& strName, bool bManualReset) : m_strName(strName), m_hEvent(nullptr) {
  m_hEvent = CreateEventW(nullptr, bManualReset ? TRUE : FALSE, FALSE, m_strName.c_str());
  if (m_hEvent == nullptr) {
    ThrowSystemError<HresultException>("CEvent::CEvent", GetLastError(), "CreateEvent(", m_strName, ") failed, ");
  }
}

CEvent::~CEvent() {
  if (!CloseHandle(m_hEvent)) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "CEvent::~CEvent") << "CloseHandle(" << m_strName << ") failed, "
                                                    << "err"
                                                    << "=" << dwErr;
  }
}

void CEvent::SetEvent() {
  if (!EventModify(m_hEvent, EVENT_SET)) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "CEvent::SetEvent") << "SetEvent(" << m_strName << ") failed, "
                                                     << "err"
                                                     << "=" << dwErr;
  }
}
