#include "utils/SocketInputStream.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

namespace {

// One receive; errno is cleared first so that a closed connection, which
// sets no error, reports 0 rather than an older call's error.
int ReceiveOnce(SOCKET socket, void* pBuffer, int nCount, int& nErr) {
  errno = 0;
  ssize_t nReceived = recv(socket, pBuffer, static_cast<std::size_t>(nCount), 0);
  nErr = nReceived < 0 ? WSAGetLastError() : 0;
  return static_cast<int>(nReceived);
}

// Writes the ERROR line "[<function>]<text>err=<error>" and throws an
// IOException with the same text minus the tag.
[[noreturn]] void ThrowSocketError(const char* pszFuncName, const char* pszText, int nErr) {
  throw IOException(ErrorLineMessage(pszFuncName, pszText, "err", "=", static_cast<std::uint32_t>(nErr)),
                    SystemErrorCode(nErr));
}

}  // namespace

int SocketInputStream::Read(void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount <= 0) return 0;
  int nErr = 0;
  int nReceived = ReceiveOnce(m_socket, pBuffer, nCount, nErr);
  if (nReceived > 0) return nReceived;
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
  std::vector<BYTE> scratch(static_cast<std::size_t>(nCount < kSkipChunkBytes ? nCount : kSkipChunkBytes));
  int nErr = 0;
  int nReceived = ReceiveOnce(m_socket, scratch.data(), static_cast<int>(scratch.size()), nErr);
  if (nReceived < 0) ThrowSocketError("SocketInputStream::Skip", "Socket recv() failed, ", nErr);
  return nReceived;
}

int SocketInputStream::Available() {
  u_long nAvailable = 0;
  if (ioctlsocket(m_socket, FIONREAD, &nAvailable) != 0) {
    ThrowSocketError("SocketInputStream::Available", "Socket ioctlsocket() failed, ", WSAGetLastError());
  }
  return nAvailable > static_cast<u_long>(INT_MAX) ? INT_MAX : static_cast<int>(nAvailable);
}
