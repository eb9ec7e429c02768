// Sockets with the phone's Winsock 2 names and error numbers, over BSD sockets.
//
// The BSD calls keep their names: socket, bind, listen, accept, connect,
// setsockopt, getsockname, getpeername, shutdown (SD_BOTH == SHUT_RDWR),
// gethostname, gethostbyname, inet_addr, inet_ntoa come from the system
// headers included here. What Winsock names or types differently is declared
// below: closesocket, ioctlsocket, and send and recv with int lengths.
//
// WSAGetLastError reads the calling thread's errno, so call it straight after
// the failing call, before anything else can touch errno (on the phone the
// next socket call may reset it too).
//
// send and recv with the Winsock argument types (a char or byte buffer, an int
// or other integer length) are the ones declared here: a negative length fails
// with WSAEINVAL instead of becoming a huge size, and send passes MSG_NOSIGNAL,
// so sending to a closed peer fails with WSAECONNRESET or WSAESHUTDOWN and
// never raises SIGPIPE. Only a call with exactly a void pointer and a size_t
// length reaches the BSD call directly.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>  // gethostname

#include <climits>
#include <type_traits>

#include "platform/win_types.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// shutdown directions (the same values as SHUT_RD, SHUT_WR, SHUT_RDWR).
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Winsock error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSCALLFAILURE = 10107;  // an errno with no Winsock counterpart
constexpr int WSAVERNOTSUPPORTED = 10092;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// Starts sockets for the caller: 0 and the version in use (the requested one,
// at most 2.2) in *lpWSAData; WSAVERNOTSUPPORTED for a major version 0,
// WSAEFAULT for a null lpWSAData.
int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData);

// Ends the caller's use of sockets: 0.
int WSACleanup();

// The Winsock number of the calling thread's last socket error (its errno):
// EINTR 10004, EBADF 10009, EACCES 10013, EFAULT 10014, EINVAL 10022,
// EMFILE 10024, EWOULDBLOCK 10035, EINPROGRESS 10036, ENOTSOCK 10038,
// EADDRINUSE 10048, EADDRNOTAVAIL 10049, ENETDOWN 10050, ENETUNREACH 10051,
// ECONNABORTED 10053, ECONNRESET 10054, ENOBUFS 10055, EISCONN 10056,
// ENOTCONN 10057, EPIPE and ESHUTDOWN 10058, ETIMEDOUT 10060,
// ECONNREFUSED 10061, EHOSTUNREACH 10065, the other BSD socket errors their
// Winsock numbers, 0 for 0, anything else WSASYSCALLFAILURE.
int WSAGetLastError();

namespace platform {
// The Winsock number for an errno value, as WSAGetLastError maps it.
int WinsockErrorFromErrno(int err);
}  // namespace platform

// Closes a socket: 0, or SOCKET_ERROR (WSAENOTSOCK for a descriptor that is
// not a socket, WSAEBADF for none at all).
int closesocket(SOCKET s);

// FIONREAD: the bytes that can be read without blocking, in *argp.
// FIONBIO: non-blocking mode on (*argp != 0) or off. 0 or SOCKET_ERROR
// (WSAEFAULT for a null argp, WSAEINVAL for another command).
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

// Sends up to len bytes: the count sent, or SOCKET_ERROR. Never raises SIGPIPE.
// A negative len fails with WSAEINVAL; a len beyond INT_MAX sends INT_MAX.
int send(SOCKET s, const char* buf, int len, int flags);

// Receives up to len bytes: the count received, 0 when the peer has closed,
// or SOCKET_ERROR. A negative len fails with WSAEINVAL; a len beyond INT_MAX
// receives at most INT_MAX.
int recv(SOCKET s, char* buf, int len, int flags);

namespace platform {
// A length for the int-length calls: -1 for a negative one (refused there),
// at most INT_MAX.
template <class N>
int ClampSocketLength(N len) {
  if constexpr (std::is_signed_v<N>) {
    if (len < 0) return -1;
  }
  return static_cast<unsigned long long>(len) > static_cast<unsigned long long>(INT_MAX) ? INT_MAX
                                                                                         : static_cast<int>(len);
}
}  // namespace platform

// send and recv for any byte-like buffer and integer length (BYTE*,
// std::size_t, ...), so that such calls take these paths as well.
template <class T, class N>
requires((std::is_void_v<T> || sizeof(T) == 1) && std::is_integral_v<N>) int send(SOCKET s, const T* buf, N len,
                                                                                  int flags) {
  return send(s, reinterpret_cast<const char*>(buf), platform::ClampSocketLength(len), flags);
}

template <class T, class N>
requires((std::is_void_v<T> || sizeof(T) == 1) && !std::is_const_v<T> &&
         std::is_integral_v<N>) int recv(SOCKET s, T* buf, N len, int flags) {
  return recv(s, reinterpret_cast<char*>(buf), platform::ClampSocketLength(len), flags);
}
