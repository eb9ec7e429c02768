// Sockets under their Winsock names: start-up, the Winsock error numbers the
// daemon reports, sends that never raise SIGPIPE, and the ioctlsocket and
// closesocket calls. Every TCP port is an ephemeral one (port 0).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace {

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  return address;
}

sockaddr* AsSockaddr(sockaddr_in* address) { return reinterpret_cast<sockaddr*>(address); }

unsigned short PortOf(SOCKET s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(getsockname(s, AsSockaddr(&address), &size), 0);
  return ntohs(address.sin_port);
}

// A listening socket on an ephemeral loopback port.
SOCKET Listener() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_NE(s, INVALID_SOCKET);
  sockaddr_in address = Loopback(0);
  EXPECT_EQ(bind(s, AsSockaddr(&address), sizeof address), 0);
  EXPECT_EQ(listen(s, 4), 0);
  return s;
}

// A connected pair: (client, server side).
std::pair<SOCKET, SOCKET> ConnectedPair() {
  SOCKET listener = Listener();
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(PortOf(listener));
  EXPECT_EQ(connect(client, AsSockaddr(&address), sizeof address), 0);
  SOCKET server = accept(listener, nullptr, nullptr);
  EXPECT_NE(server, INVALID_SOCKET);
  closesocket(listener);
  return {client, server};
}

bool WaitReadable(SOCKET s) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, 10000) == 1;
}

TEST(WinsockStartup, StartsVersionTwoTwo) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  EXPECT_EQ(WSAStartup(0x0303, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), WSAEFAULT);
  EXPECT_EQ(WSAStartup(0x0000, &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinsockErrors, ErrnoValuesMapToWinsockNumbers) {
  struct Case {
    int err;
    int wsa;
  } cases[] = {
      {0, 0},
      {EINTR, 10004},
      {EBADF, 10009},
      {EACCES, 10013},
      {EFAULT, 10014},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {EWOULDBLOCK, 10035},
      {EAGAIN, 10035},
      {EINPROGRESS, 10036},
      {ENOTSOCK, 10038},
      {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049},
      {ENETDOWN, 10050},
      {ENETUNREACH, 10051},
      {ECONNABORTED, 10053},
      {ECONNRESET, 10054},
      {ENOBUFS, 10055},
      {EISCONN, 10056},
      {ENOTCONN, 10057},
      {EPIPE, 10058},
      {ESHUTDOWN, 10058},
      {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065},
      {ENOENT, WSASYSCALLFAILURE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WinsockErrorFromErrno(c.err), c.wsa) << std::strerror(c.err);
    errno = c.err;
    EXPECT_EQ(WSAGetLastError(), c.wsa) << std::strerror(c.err);
  }
}

TEST(WinsockErrors, BindingAPortTwiceIsAddressInUse) {
  SOCKET first = Listener();
  SOCKET second = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(PortOf(first));
  EXPECT_EQ(bind(second, AsSockaddr(&address), sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(WSAGetLastError(), 10048);
  closesocket(second);
  closesocket(first);
}

TEST(WinsockErrors, ConnectingToAPortNobodyListensOnIsRefused) {
  // A bound socket that does not listen holds the port and refuses.
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(bind(holder, AsSockaddr(&address), sizeof address), 0);
  address = Loopback(PortOf(holder));
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(connect(client, AsSockaddr(&address), sizeof address), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(WSAGetLastError(), 10061);
  closesocket(client);
  closesocket(holder);
}

TEST(WinsockSend, SendingToAClosedPeerFailsWithoutSigpipe) {
  // With the default action a SIGPIPE would end this test program.
  struct sigaction previous;
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &previous);

  struct Case {
    const char* what;
    bool byteBuffer;  // the BYTE*, size_t form of send
  } cases[] = {{"char buffer, int length", false}, {"byte buffer, size_t length", true}};
  for (const Case& c : cases) {
    auto [client, server] = ConnectedPair();
    closesocket(server);
    std::vector<BYTE> bytes(4096, 0x55);
    int result = 0;
    for (int attempt = 0; attempt < 1000 && result != SOCKET_ERROR; ++attempt) {
      result = c.byteBuffer
                   ? send(client, bytes.data(), bytes.size(), 0)
                   : send(client, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
      if (result != SOCKET_ERROR) usleep(1000);
    }
    ASSERT_EQ(result, SOCKET_ERROR) << c.what;
    int error = WSAGetLastError();
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAESHUTDOWN) << c.what << ": " << error;
    closesocket(client);
  }
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(WinsockSend, NegativeLengthIsInvalidNotHuge) {
  auto [client, server] = ConnectedPair();
  EXPECT_EQ(send(client, "x", -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ASSERT_EQ(send(client, "0123456789", 10, 0), 10);
  ASSERT_TRUE(WaitReadable(server));
  char small[2] = {'-', '-'};
  EXPECT_EQ(recv(server, small, -1, 0), SOCKET_ERROR);  // would otherwise overrun `small`
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(small[0], '-');
  closesocket(client);
  closesocket(server);
}

TEST(WinsockRecv, ReceivesIntoByteBuffersAndSeesTheEnd) {
  auto [client, server] = ConnectedPair();
  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  std::vector<BYTE> bytes(8);
  ASSERT_TRUE(WaitReadable(server));
  ASSERT_EQ(recv(server, bytes.data(), bytes.size(), 0), 3);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[2], 'c');
  closesocket(client);
  char byte;
  EXPECT_EQ(recv(server, &byte, 1, 0), 0);
  closesocket(server);
}

TEST(WinsockIoctl, FionreadCountsWaitingBytes) {
  auto [client, server] = ConnectedPair();
  u_long count = 99;
  ASSERT_EQ(ioctlsocket(server, FIONREAD, &count), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  ASSERT_TRUE(WaitReadable(server));
  ASSERT_EQ(ioctlsocket(server, FIONREAD, &count), 0);
  EXPECT_EQ(count, 5u);
  char buffer[8];
  EXPECT_EQ(recv(server, buffer, sizeof buffer, 0), 5);
  closesocket(client);
  closesocket(server);
}

TEST(WinsockIoctl, FionbioMakesReceivesNonBlocking) {
  auto [client, server] = ConnectedPair();
  u_long on = 1;
  ASSERT_EQ(ioctlsocket(server, FIONBIO, &on), 0);
  char byte;
  EXPECT_EQ(recv(server, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  closesocket(client);
  closesocket(server);
}

TEST(WinsockIoctl, RefusesBadArguments) {
  auto [client, server] = ConnectedPair();
  EXPECT_EQ(ioctlsocket(server, FIONREAD, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  u_long value = 0;
  EXPECT_EQ(ioctlsocket(server, 0x7FFF0000L, &value), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(client);
  closesocket(server);
}

TEST(WinsockClose, ClosesSocketsOnly) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(closesocket(fds[0]), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);  // still open
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);

  auto [client, server] = ConnectedPair();
  EXPECT_EQ(shutdown(client, SD_BOTH), 0);
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_EQ(fcntl(client, F_GETFD), -1);
  closesocket(server);
}

TEST(WinsockNames, HostNamesAndDottedQuads) {
  char name[256];
  ASSERT_EQ(gethostname(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  hostent* host = gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->h_length, 4);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  in_addr address;
  std::memcpy(&address, host->h_addr_list[0], 4);
  EXPECT_EQ(std::string(inet_ntoa(address)).rfind("127.", 0), 0u);
  address.s_addr = inet_addr("10.1.2.3");
  EXPECT_STREQ(inet_ntoa(address), "10.1.2.3");
  EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
}

}  // namespace
