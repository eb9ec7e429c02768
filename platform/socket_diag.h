// What the kernel knows about one TCP socket of this network namespace, asked
// through sock_diag (a NETLINK_SOCK_DIAG socket, one inet_diag_req_v2 for the
// socket with a given pair of IPv4 ends): its state, the user that owns it,
// its inode and its queues. The IPC server uses it to learn which user runs
// the process at the other end of a loopback connection.
//
// Contract: one request and one reply per question, nothing logged. The
// kernel's lookup is that of an arriving packet: it
// may answer with a socket that only matches in part (a listening socket for
// the local end, a socket in TIME_WAIT), so callers compare the ends and the
// state the answer carries with what they asked for.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/posix_io.h"

namespace platform {

// TCP states as the kernel numbers them (the ones callers look at).
inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpListen = 10;

struct TcpSocketInfo {
  std::uint8_t state = 0;   // the TCP state (kTcpEstablished, kTcpListen, ...)
  std::uint32_t uid = 0;    // the owner's uid, as seen in the caller's user namespace
  std::uint32_t inode = 0;  // 0 when no process holds the socket any more (closed, TIME_WAIT)
  // Established: bytes waiting to be read and to be sent. Listening: the
  // connections waiting to be accepted and the backlog's limit.
  std::uint32_t rqueue = 0;
  std::uint32_t wqueue = 0;
  sockaddr_in local{};   // the socket's own end, as the kernel reports it
  sockaddr_in remote{};  // its peer's end (0.0.0.0:0 for a listening socket)
};

// A netlink socket for the questions, opened once, so that asking needs no
// descriptor of its own (a server short of descriptors can still ask). Used
// by one thread at a time.
class TcpSocketQuery {
 public:
  // Opens the netlink socket; a failure is kept and given by every Query.
  TcpSocketQuery();
  TcpSocketQuery(const TcpSocketQuery&) = delete;
  TcpSocketQuery& operator=(const TcpSocketQuery&) = delete;

  // Asks the kernel for the TCP socket whose own end is `local` and whose
  // peer is `remote` (a listening socket: remote 0.0.0.0:0). Returns 0 and
  // fills *pInfo; ENOENT when there is no such socket; another errno value
  // when the query fails (for example EPERM, or EPROTONOSUPPORT where the
  // kernel has no sock_diag for TCP).
  int Query(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketInfo* pInfo);

  // The TCP socket at the other end of the connected socket `fd` (its own
  // end is fd's peer, its peer fd's own end), as Query answers; an errno
  // value also when fd's ends cannot be read (ENOTCONN: reset meanwhile).
  int QueryPeer(int fd, TcpSocketInfo* pInfo);

 private:
  UniqueFd m_fd;
  int m_nOpenErr = 0;
  std::uint32_t m_nSequence = 0;
};

// The calling process's effective uid, in the same user namespace view as
// TcpSocketInfo::uid.
std::uint32_t EffectiveUid();

}  // namespace platform
