// A connected socket read as a byte stream, so that the IPC packet handlers
// read through the data streams without knowing about sockets.
//
// The stream uses the socket and never closes it: the connection thread that
// owns the socket closes it. All calls block as the socket does.
#pragma once

#include "platform/winsock.h"
#include "utils/IIOInterfaces.h"

class SocketInputStream : public IInputStream {
 public:
  explicit SocketInputStream(SOCKET socket) : m_socket(socket) {}

  // One receive of up to nCount bytes: the number that arrived (possibly
  // fewer than asked). A null buffer or a count below 1 returns 0 without
  // receiving. The end of the connection and a receive error also return 0,
  // each after one ERROR trace line; Read never throws.
  int Read(void* pBuffer, int nCount) override;

  // The next byte as 0..255, or -1 at the end of the connection or on a
  // receive error.
  int ReadByte() override;

  // One receive of up to nCount bytes (at most kSkipChunkBytes at a time),
  // which are dropped: the number received, 0 when the peer has closed or
  // nCount is below 1. A receive error writes an ERROR trace line and throws
  // IOException with its text and the converted Winsock error.
  int Skip(int nCount) override;

  // The bytes that can be read without blocking. A failed query writes an
  // ERROR trace line and throws IOException as Skip does.
  int Available() override;

  // The largest piece Skip drops in one call, so that a huge count costs no
  // more memory than this.
  static constexpr int kSkipChunkBytes = 64 * 1024;

 private:
  SOCKET m_socket;
};
