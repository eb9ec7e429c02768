// CJavaThread (see CJavaThread.h).
#include "utils/CJavaThread.h"

#include <exception>
#include <typeinfo>

#include "core/Exceptions.h"
#include "core/TraceLog.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"

namespace {

// Calls `step` and logs whatever it throws under "CJavaThread::ThreadRunProc"
// with the thread's name; nothing goes further.
template <class Step>
void RunCatchingAll(const std::string& strName, Step step) {
  try {
    step();
  } catch (const HresultException& e) {
    TraceLine(TRACE_LEVEL_ERROR, "CJavaThread::ThreadRunProc")
        << "[" << strName << "] caught " << static_cast<std::int32_t>(e.m_hr);
  } catch (const std::exception& e) {
    TraceLine(TRACE_LEVEL_ERROR, "CJavaThread::ThreadRunProc")
        << "[" << strName << "] caught " << typeid(e).name() << "(" << e.what() << ")";
  } catch (...) {
    TraceLine(TRACE_LEVEL_ERROR, "CJavaThread::ThreadRunProc") << "[" << strName << "] caught unknown exception";
  }
}

}  // namespace

CJavaThread::CJavaThread(const std::string& strName, DWORD dwStackSize, bool bSelfDelete)
    : m_hThread(nullptr),
      m_dwThreadId(0),
      m_nState(STATE_NOT_RUNNING),
      m_bSelfDelete(bSelfDelete),
      m_strName(strName),
      m_dwStackSize(dwStackSize) {}

CJavaThread::~CJavaThread() { clear(); }

void CJavaThread::start(int nMode) {
  if (m_hThread != nullptr) {
    if (!CloseHandle(m_hThread)) {
      ThrowSystemError<HresultException>("CJavaThread::start", GetLastError(), "[", m_strName,
                                         "] CloseHandle() failed, ");
    }
    m_hThread = nullptr;
  }
  // A creation failure shows when resume fails.
  m_hThread = CreateThread(nullptr, m_dwStackSize, ThreadRunProc, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, &m_dwThreadId);
  m_nState = STATE_SUSPENDED;
  if (nMode == START_RESUMED) resume();
}

void CJavaThread::resume() {
  if (m_nState == STATE_RESUMED) return;
  m_nState = STATE_RESUMED;
  // Once the thread runs, a self-deleting object may be gone: only the
  // failure path, in which the thread never ran, touches it again.
  if (ResumeThread(m_hThread) == 0xFFFFFFFFu) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "CJavaThread::resume") << "[" << m_strName << "] ResumeThread() failed, "
                                                        << "err"
                                                        << "=" << dwErr;
  }
}

void CJavaThread::clear() {
  if (m_hThread == nullptr) return;
  m_nState = STATE_NOT_RUNNING;
  if (!CloseHandle(m_hThread)) {
    DWORD dwErr = GetLastError();
    TraceLine(TRACE_LEVEL_ERROR, "CJavaThread::clear") << "[" << m_strName << "] CloseHandle("
                                                       << "m_hThread"
                                                       << "=" << TraceHex(m_hThread) << ") failed, "
                                                       << "err"
                                                       << "=" << dwErr;
  }
  m_hThread = nullptr;
  m_dwThreadId = 0;
  m_strName.clear();
}

DWORD CJavaThread::ThreadRunProc(void* pParam) {
  CJavaThread* pThread = static_cast<CJavaThread*>(pParam);
  RunCatchingAll(pThread->m_strName, [pThread] { pThread->run(); });
  pThread->m_nState = STATE_NOT_RUNNING;
  // finalize is guarded the same way: an exception leaving a thread entry
  // would end the whole process.
  RunCatchingAll(pThread->m_strName, [pThread] { pThread->finalize(); });
  if (pThread->m_bSelfDelete) delete pThread;
  return 0;
}
