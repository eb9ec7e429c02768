// A connected socket written as a byte stream, the counterpart of
// SocketInputStream. The stream uses the socket and never closes it. Sends
// never raise SIGPIPE.
#pragma once

#include "platform/winsock.h"
#include "utils/IIOInterfaces.h"

class SocketOutputStream : public IOutputStream {
 public:
  explicit SocketOutputStream(SOCKET socket) : m_socket(socket) {}

  // One send of nCount bytes: the number sent (possibly fewer). A null
  // buffer or a count below 1 returns 0 without sending. A send that sends
  // nothing or fails writes an ERROR trace line and throws IOException with
  // its text and the converted Winsock error.
  int Write(const void* pBuffer, int nCount) override;

  // Write of that one byte; returns its result.
  int WriteByte(BYTE byte) override;

 private:
  SOCKET m_socket;
};
