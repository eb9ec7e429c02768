// The test-kit wait state.
#include "daemon/WmaSmsNciData.h"

#include <stdexcept>
#include <utility>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/threads.h"
#include "utils/WinHandle.h"

WmaSmsNciData::WmaSmsNciData() : m_hEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (m_hEvent == nullptr) {
    ThrowSystemError<HresultException>("WmaSmsNciData::WmaSmsNciData", GetLastError(), "CreateEvent() failed, ");
  }
}

WmaSmsNciData::~WmaSmsNciData() { WinHandle(m_hEvent).Close(); }

void WmaSmsNciData::WaitForEvent(INT nPort, DWORD dwMilliseconds, const std::function<bool()>& bWaiterGone) {
  {
    platform::MutexLock lock(&m_lock);
    ResetEvent(m_hEvent);
    m_nMsgIndex.store(-1);
    m_nWaitPort.store(nPort);
  }
  TellArmObserver(nPort);
  // In slices when someone can tell that the waiter has gone; the time limit
  // holds for the whole wait.
  const DWORD dwStart = GetTickCount();
  DWORD dwResult = WAIT_TIMEOUT;
  for (;;) {
    const DWORD dwElapsed = GetTickCount() - dwStart;
    const DWORD dwLeft = dwElapsed < dwMilliseconds ? dwMilliseconds - dwElapsed : 0;
    const DWORD dwSlice = bWaiterGone && dwLeft > kGoneCheckMilliseconds ? kGoneCheckMilliseconds : dwLeft;
    dwResult = WaitForSingleObject(m_hEvent, dwSlice);
    if (dwResult != WAIT_TIMEOUT || dwSlice == dwLeft || bWaiterGone()) break;
  }
  if (dwResult == WAIT_ABANDONED) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "WmaSmsNciData::WaitForEvent", false, true,
                    "WaitForSingleObject() failed, WAIT_ABANDONED");
    {
      platform::MutexLock lock(&m_lock);
      m_nMsgIndex.store(-1);
      m_nWaitPort.store(-1);
    }
    throw std::runtime_error("WaitForSingleObject() failed, WAIT_ABANDONED");
  }
}

bool WmaSmsNciData::Signal(INT nPort, INT nMsgIndex) {
  platform::MutexLock lock(&m_lock);
  if (nPort == -1 || m_nWaitPort.load() != nPort || m_nMsgIndex.load() != -1) return false;
  m_nMsgIndex.store(nMsgIndex);
  SetEvent(m_hEvent);
  return true;
}

WmaSmsNciData::Claim::Claim(WmaSmsNciData& data) : m_data(data), m_bHeld(!data.m_bClaimed.exchange(true)) {}

void WmaSmsNciData::Claim::Release() {
  if (!m_bHeld) return;
  {
    platform::MutexLock lock(&m_data.m_lock);
    m_data.m_nMsgIndex.store(-1);
    m_data.m_nWaitPort.store(-1);
  }
  m_data.TellArmObserver(-1);
  m_bHeld = false;
  m_data.m_bClaimed.store(false);
}

void WmaSmsNciData::SetArmObserver(ArmObserver observer) {
  platform::MutexLock lock(&m_observerLock);
  m_armObserver = std::move(observer);
}

void WmaSmsNciData::TellArmObserver(INT nPort) {
  ArmObserver observer;
  {
    platform::MutexLock lock(&m_observerLock);
    observer = m_armObserver;
  }
  if (observer) observer(nPort);
}
