#include "utils/SocketInputStream.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

namespace {

// One receive; errno is cleared first so that a closed connection, which
// sets no error, reports 0 rather than an older call's error.
int ReceiveOnce(SOCKET socket, void* pBuffer, int nCount, int nFlags, int& nErr) {
  errno = 0;
  int nReceived = recv(socket, static_cast<char*>(pBuffer), nCount, nFlags);
  nErr = nReceived < 0 ? WSAGetLastError() : 0;
  return nReceived;
}

// Writes the ERROR line "[<function>]<text>err=<error>" and throws an
// IOException with the same text minus the tag.
[[noreturn]] void ThrowSocketError(const char* pszFuncName, const char* pszText, int nErr) {
  throw IOException(ErrorLineMessage(pszFuncName, pszText, "err", "=", static_cast<std::uint32_t>(nErr)),
                    SystemErrorCode(nErr));
}

}  // namespace

int SocketInputStream::Fill(int& nErr) {
  m_nStart = 0;
  m_nEnd = 0;
  int nReceived = ReceiveOnce(m_socket, m_buffer.data(), kBufferBytes, 0, nErr);
  if (nReceived > 0) m_nEnd = nReceived;
  return nReceived;
}

int SocketInputStream::TakeBuffered(void* pBuffer, int nCount) {
  int nTaken = m_nEnd - m_nStart < nCount ? m_nEnd - m_nStart : nCount;
  if (pBuffer != nullptr) std::memcpy(pBuffer, m_buffer.data() + m_nStart, static_cast<std::size_t>(nTaken));
  m_nStart += nTaken;
  return nTaken;
}

int SocketInputStream::Read(void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount <= 0) return 0;
  if (m_nStart < m_nEnd) return TakeBuffered(pBuffer, nCount);
  int nErr = 0;
  int nReceived = nCount >= kBufferBytes ? ReceiveOnce(m_socket, pBuffer, nCount, 0, nErr) : Fill(nErr);
  if (nReceived > 0) return nCount >= kBufferBytes ? nReceived : TakeBuffered(pBuffer, nCount);
  const char* pszText = nReceived == 0 ? "Socket recv() failed, connection has been gracefully closed, "
                                       : "Socket recv() failed, ";
  TraceLine(TRACE_LEVEL_ERROR, "SocketInputStream::Read") << pszText << "err"
                                                          << "=" << static_cast<std::uint32_t>(nErr);
  return 0;
}

int SocketInputStream::ReadByte() {
  BYTE byte = 0;
  return Read(&byte, 1) == 1 ? byte : -1;
}

int SocketInputStream::Skip(int nCount) {
  if (nCount <= 0) return 0;
  if (m_nStart == m_nEnd) {
    int nErr = 0;
    if (Fill(nErr) < 0) ThrowSocketError("SocketInputStream::Skip", "Socket recv() failed, ", nErr);
  }
  return TakeBuffered(nullptr, nCount);
}

int SocketInputStream::Available() {
  u_long nWaiting = 0;
  if (ioctlsocket(m_socket, FIONREAD, &nWaiting) != 0) {
    ThrowSocketError("SocketInputStream::Available", "Socket ioctlsocket() failed, ", WSAGetLastError());
  }
  const u_long nAvailable = nWaiting + static_cast<u_long>(m_nEnd - m_nStart);
  return nAvailable > static_cast<u_long>(INT_MAX) ? INT_MAX : static_cast<int>(nAvailable);
}

bool SocketInputStream::WaitForByte() {
  if (m_nStart < m_nEnd) return true;
  BYTE byte = 0;
  int nErr = 0;
  return ReceiveOnce(m_socket, &byte, 1, MSG_PEEK, nErr) == 1;
}
