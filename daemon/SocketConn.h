// The IPC server's listening socket: creation, binding, listening and
// accepting, with the daemon's log lines and exceptions for each failure.
//
// A SocketConn holds at most one socket (INVALID_SOCKET when none) and is used
// by one thread; only StopAccepting may be called from another. The destructor
// shuts the socket down and closes it; there is no other way to close it.
#pragma once

#include <atomic>
#include <string>

#include "platform/winsock.h"

class SocketConn {
 public:
  SocketConn() = default;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;
  // Shuts the socket down in both directions and closes it, if one is held;
  // errors are ignored.
  virtual ~SocketConn();

  // Creates an IPv4 TCP socket. On failure logs "socket() failed, error = %d"
  // and throws IOException "socket() failed" with the converted Winsock
  // error.
  void Create();

  // Binds to the dotted-quad address (all interfaces when empty) and port.
  // Returns 0 or the Winsock error; logs nothing, throws nothing.
  int Bind(const std::string& strAddress, int nPort);

  // Listens with the backlog. On failure logs "listen() failed, error=%d" and
  // throws IOException "listen() failed" with the converted Winsock error.
  void Listen(int nBacklog);

  // Waits for a connection and returns its socket, which the caller owns.
  // strClient becomes "<dotted address>:<port>" of the peer, and the line
  // "accept() return client(<client>)" is logged at ERROR level (so the log
  // file is flushed for every connection). On failure logs
  // "accept() failed, error=%d" and throws IOException "accept() failed"
  // with the converted Winsock error. After StopAccepting it returns
  // INVALID_SOCKET instead, without a line: the end was asked for.
  SOCKET Accept(std::string& strClient);

  // Ends accepting from any thread: an Accept that waits returns, and every
  // later one returns at once, with INVALID_SOCKET and no line. The socket
  // stays held (shut down) until the destructor closes it. Safe to call
  // before the socket exists, and again.
  void StopAccepting();

  // The held socket, or INVALID_SOCKET.
  SOCKET GetSocket() const { return m_socket; }

 private:
  std::atomic<SOCKET> m_socket{INVALID_SOCKET};
  std::atomic<bool> m_bStopping{false};
};
