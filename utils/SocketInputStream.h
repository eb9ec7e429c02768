// A connected socket read as a byte stream, so that the IPC packet handlers
// read through the data streams without knowing about sockets.
//
// The stream keeps what one receive brought beyond what its caller asked for
// and hands it out before it receives again, so that a request whose fields
// the data streams read one by one costs one receive, not one per field. What
// a caller sees is the same as with one receive per call: each call gives at
// most what has arrived, blocks only when nothing has, and reports the end of
// the connection or a receive error the moment it would have met them.
//
// The stream uses the socket and never closes it: the connection thread that
// owns the socket closes it. Once a stream has read from a socket, read the
// socket through that stream only (it may hold bytes already received). All
// calls block as the socket does. One thread uses a stream at a time.
#pragma once

#include <array>

#include "platform/winsock.h"
#include "utils/IIOInterfaces.h"

class SocketInputStream : public IInputStream {
 public:
  explicit SocketInputStream(SOCKET socket) : m_socket(socket) {}

  // Up to nCount bytes: those already received first; when there are none,
  // one receive (into the caller's buffer for a count of kBufferBytes or more,
  // else into the stream's). Returns the number given (possibly fewer than
  // asked). A null buffer or a count below 1 returns 0 without receiving. The
  // end of the connection and a receive error also return 0, each after one
  // ERROR trace line; Read never throws.
  int Read(void* pBuffer, int nCount) override;

  // The next byte as 0..255, or -1 at the end of the connection or on a
  // receive error.
  int ReadByte() override;

  // Drops up to nCount bytes: those already received, or, when there are
  // none, what one receive brings (at most kBufferBytes). Returns the number
  // dropped: 0 when the peer has closed or nCount is below 1. A receive error
  // writes an ERROR trace line and throws IOException with its text and the
  // converted Winsock error.
  int Skip(int nCount) override;

  // The bytes that can be read without blocking: those already received and
  // those waiting at the socket. A failed query writes an ERROR trace line and
  // throws IOException as Skip does.
  int Available() override;

  // Blocks until a byte can be read or the connection has ended. True when a
  // byte can be read; false at the end of the connection or on a receive
  // error, which are left for the next Read to meet and report (nothing is
  // consumed and nothing is logged here).
  bool WaitForByte();

  // The socket read (still owned by the connection thread).
  SOCKET GetSocket() const { return m_socket; }

  // The stream's buffer: the most one receive brings into it.
  static constexpr int kBufferBytes = 4096;

 private:
  // One receive into the stream's buffer, which must be empty. The count
  // received (then buffered), 0 at the end of the connection, or -1 on an
  // error, with its Winsock number in nErr.
  int Fill(int& nErr);
  // Moves up to nCount buffered bytes to pBuffer (null: drops them); returns
  // how many.
  int TakeBuffered(void* pBuffer, int nCount);

  SOCKET m_socket;
  std::array<BYTE, kBufferBytes> m_buffer;
  int m_nStart = 0;  // the next buffered byte
  int m_nEnd = 0;    // one past the last buffered byte
};
