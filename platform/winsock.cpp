// Winsock over BSD sockets: start-up, the errno mapping, and the calls whose
// names or behaviour differ (see winsock.h).
#include "platform/winsock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
  if (lpWSAData == nullptr) return WSAEFAULT;
  BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
  BYTE minor = static_cast<BYTE>(wVersionRequested >> 8);
  if (major == 0) return WSAVERNOTSUPPORTED;
  WORD inUse = (major > 2 || (major == 2 && minor >= 2)) ? WORD{0x0202} : wVersionRequested;
  std::memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wVersion = inUse;
  lpWSAData->wHighVersion = 0x0202;
  std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "BSD sockets");
  std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  return 0;
}

int WSACleanup() { return 0; }

namespace platform {

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EWOULDBLOCK: return WSAEWOULDBLOCK;  // EAGAIN is the same number on Linux
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE:
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

}  // namespace platform

int WSAGetLastError() { return platform::WinsockErrorFromErrno(errno); }

int closesocket(SOCKET s) {
  struct stat st;
  if (::fstat(s, &st) != 0) return SOCKET_ERROR;  // errno EBADF
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;  // never close a file that is not a socket
    return SOCKET_ERROR;
  }
  // On Linux the descriptor is released even when close is interrupted.
  if (::close(s) != 0 && errno != EINTR) return SOCKET_ERROR;
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  if (argp == nullptr) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  if (static_cast<unsigned long>(cmd) == FIONREAD) {
    int count = 0;
    if (::ioctl(s, FIONREAD, &count) != 0) return SOCKET_ERROR;
    *argp = static_cast<u_long>(count);
    return 0;
  }
  if (static_cast<unsigned long>(cmd) == FIONBIO) {
    int on = *argp != 0 ? 1 : 0;
    return ::ioctl(s, FIONBIO, &on) == 0 ? 0 : SOCKET_ERROR;
  }
  errno = EINVAL;
  return SOCKET_ERROR;
}

namespace {

// The buffer of send and recv: a negative length fails with EINVAL, a null
// buffer with a positive length with EFAULT.
bool IsUsableBuffer(const char* buf, int len) {
  if (len < 0) {
    errno = EINVAL;
    return false;
  }
  if (buf == nullptr && len > 0) {
    errno = EFAULT;
    return false;
  }
  return true;
}

}  // namespace

int send(SOCKET s, const char* buf, int len, int flags) {
  if (!IsUsableBuffer(buf, len)) return SOCKET_ERROR;
  for (;;) {
    // sendto with no address is send; it keeps clear of the overloads of send.
    ssize_t n = ::sendto(s, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL, nullptr, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return SOCKET_ERROR;
  }
}

int recv(SOCKET s, char* buf, int len, int flags) {
  if (!IsUsableBuffer(buf, len)) return SOCKET_ERROR;
  for (;;) {
    // recvfrom with no address is recv; it keeps clear of the overloads of recv.
    ssize_t n = ::recvfrom(s, buf, static_cast<std::size_t>(len), flags, nullptr, nullptr);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return SOCKET_ERROR;
  }
}
