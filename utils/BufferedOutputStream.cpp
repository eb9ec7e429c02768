// An output stream that collects an answer and sends it in one piece.
#include "utils/BufferedOutputStream.h"

#include <exception>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

BufferedOutputStream::BufferedOutputStream(IOutputStream& target)
    : m_pTarget(&target), m_nUncaughtAtStart(std::uncaught_exceptions()) {}

BufferedOutputStream::~BufferedOutputStream() noexcept(false) {
  if (std::uncaught_exceptions() <= m_nUncaughtAtStart) {
    Flush();
    return;
  }
  // Unwinding: a second exception would end the process.
  int nPending = m_buffer.GetSize();
  try {
    Flush();
  } catch (...) {
    TraceLog_Printf(TRACE_LEVEL_ERROR, "BufferedOutputStream::~BufferedOutputStream", false, true,
                    "Flush() failed while another exception propagates, dropped bytes=%d", nPending);
  }
}

int BufferedOutputStream::Write(const void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount < 1) return 0;
  m_buffer.Append(pBuffer, nCount);
  return nCount;
}

int BufferedOutputStream::WriteByte(BYTE byte) {
  m_buffer.Append(byte);
  return 1;
}

bool BufferedOutputStream::Flush() {
  int nSize = m_buffer.GetSize();
  if (nSize == 0) return true;
  int nWritten = m_pTarget->WriteAtMost(m_buffer.GetBuffer(), nSize);
  if (nWritten != nSize) {
    if (nWritten > 0) {
      ByteArray rest(m_buffer.GetBufferAt(nWritten), nSize - nWritten);
      m_buffer = rest;
    }
    throw IOException(u"write data truncated", static_cast<HRESULT>(ERROR_WRITE_FAULT));
  }
  m_buffer.Resize(0);
  return true;
}
