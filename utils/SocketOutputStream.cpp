#include "utils/SocketOutputStream.h"

#include <cerrno>
#include <cstdint>

#include "core/Exceptions.h"
#include "core/TraceLog.h"

int SocketOutputStream::Write(const void* pBuffer, int nCount) {
  if (pBuffer == nullptr || nCount <= 0) return 0;
  errno = 0;
  int nSent = send(m_socket, static_cast<const char*>(pBuffer), nCount, 0);
  if (nSent > 0) return nSent;
  int nErr = nSent < 0 ? WSAGetLastError() : 0;
  const char* pszText = nSent == 0 ? "Socket send() failed, connection has been gracefully closed, "
                                   : "Socket send() failed, ";
  throw IOException(ErrorLineMessage("SocketOutputStream::Write", pszText, "dwErr", "=",
                                     static_cast<std::uint32_t>(nErr)),
                    SystemErrorCode(nErr));
}

int SocketOutputStream::WriteByte(BYTE byte) { return Write(&byte, 1); }
