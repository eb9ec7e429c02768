#include "daemon/SocketConn.h"

#include <cstring>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "core/TraceLog.h"

SocketConn::~SocketConn() {
  if (m_socket == INVALID_SOCKET) return;
  shutdown(m_socket, SD_BOTH);
  closesocket(m_socket);
  m_socket = INVALID_SOCKET;
}

void SocketConn::Create() {
  m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (m_socket == INVALID_SOCKET) {
    int nErr = WSAGetLastError();
    TraceLog_Printf(TRACE_LEVEL_ERROR, "SocketConn::Create", false, true, "socket() failed, error = %d", nErr);
    throw IOException(u"socket() failed", SystemErrorCode(nErr));
  }
  // A restarted server must get its port back while connections of the
  // previous run linger in TIME_WAIT, as it does on the phone; a port another
  // socket listens on still fails to bind.
  int nReuse = 1;
  setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof nReuse);
}

int SocketConn::Bind(const std::string& strAddress, int nPort) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(nPort));
  address.sin_addr.s_addr = strAddress.empty() ? htonl(INADDR_ANY) : inet_addr(strAddress.c_str());
  if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return WSAGetLastError();
  }
  return 0;
}

void SocketConn::Listen(int nBacklog) {
  if (listen(m_socket, nBacklog) != 0) {
    int nErr = WSAGetLastError();
    TraceLog_Printf(TRACE_LEVEL_ERROR, "SocketConn::Listen", false, true, "listen() failed, error=%d", nErr);
    throw IOException(u"listen() failed", SystemErrorCode(nErr));
  }
}

void SocketConn::StopAccepting() {
  // The flag comes first, so that the accept this wakes sees it.
  m_bStopping = true;
  SOCKET socket = m_socket.load();
  if (socket != INVALID_SOCKET) shutdown(socket, SD_BOTH);
}

SOCKET SocketConn::Accept(std::string& strClient) {
  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t nPeerLen = sizeof peer;
  if (m_bStopping.load()) return INVALID_SOCKET;
  SOCKET client = accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &nPeerLen);
  if (client == INVALID_SOCKET) {
    int nErr = WSAGetLastError();
    if (m_bStopping.load()) return INVALID_SOCKET;
    TraceLog_Printf(TRACE_LEVEL_ERROR, "SocketConn::Accept", false, true, "accept() failed, error=%d", nErr);
    throw IOException(u"accept() failed", SystemErrorCode(nErr));
  }
  strClient = FormatStringA("%s:%d", inet_ntoa(peer.sin_addr), static_cast<int>(ntohs(peer.sin_port)));
  // ERROR level on purpose: every accepted connection flushes the log file.
  TraceLog_Printf(TRACE_LEVEL_ERROR, "SocketConn::Accept", false, true, "accept() return client(%s)",
                  strClient.c_str());
  return client;
}
