// sock_diag over a netlink socket of its own per call.
#include "platform/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_io.h"

namespace platform {
namespace {

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Every state, so that a socket in TIME_WAIT or a listening one is found too.
constexpr std::uint32_t kAllStates = 0xFFFFFFFFu;

sockaddr_in Ipv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = address;
  end.sin_port = port;
  return end;
}

}  // namespace

TcpSocketQuery::TcpSocketQuery() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (!m_fd.Valid()) m_nOpenErr = errno;
}

int TcpSocketQuery::Query(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketInfo* pInfo) {
  if (!m_fd.Valid()) return m_nOpenErr;

  Request request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++m_nSequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = kAllStates;
  // The kernel looks the socket up as an arriving packet would: from the
  // peer's end ("dst") to the socket's own ("src"). Ports and addresses stay
  // in network byte order.
  request.body.id.idiag_sport = local.sin_port;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_src[0] = local.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t nSent;
  do {
    nSent = ::sendto(m_fd.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (nSent < 0 && errno == EINTR);
  if (nSent < 0) return errno;

  // One reply: the socket's record, or an error message (ENOENT: none). A
  // reply to an earlier question that was given up is passed over.
  alignas(nlmsghdr) unsigned char reply[1024];
  const nlmsghdr* pHeader = nullptr;
  for (;;) {
    ssize_t nReceived = ::recv(m_fd.Get(), reply, sizeof reply, 0);
    if (nReceived < 0 && errno == EINTR) continue;
    if (nReceived < 0) return errno;
    pHeader = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(pHeader, static_cast<unsigned>(nReceived))) return EPROTO;
    if (pHeader->nlmsg_seq == m_nSequence) break;
  }
  if (pHeader->nlmsg_type == NLMSG_ERROR) {
    if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
    int nErr = -static_cast<const nlmsgerr*>(NLMSG_DATA(pHeader))->error;
    return nErr > 0 ? nErr : EPROTO;
  }
  if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY || pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return EPROTO;
  }
  inet_diag_msg message;
  std::memcpy(&message, NLMSG_DATA(pHeader), sizeof message);
  pInfo->state = message.idiag_state;
  pInfo->uid = message.idiag_uid;
  pInfo->inode = message.idiag_inode;
  pInfo->rqueue = message.idiag_rqueue;
  pInfo->wqueue = message.idiag_wqueue;
  pInfo->local = Ipv4(message.id.idiag_src[0], message.id.idiag_sport);
  pInfo->remote = Ipv4(message.id.idiag_dst[0], message.id.idiag_dport);
  return 0;
}

int TcpSocketQuery::QueryPeer(int fd, TcpSocketInfo* pInfo) {
  sockaddr_in own{};
  sockaddr_in peer{};
  socklen_t nOwnLen = sizeof own;
  socklen_t nPeerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &nOwnLen) != 0) return errno;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &nPeerLen) != 0) return errno;
  if (own.sin_family != AF_INET || peer.sin_family != AF_INET) return EAFNOSUPPORT;
  return Query(peer, own, pInfo);
}

std::uint32_t EffectiveUid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace platform
