// The listening socket (SocketConn) and the socket streams over real
// loopback TCP connections: the texts they log, the exceptions they throw
// and their codes, and how they behave when the peer closes or resets.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "daemon/SocketConn.h"
#include "tests/support/ExpectException.h"
#include "tests/support/TestSupport.h"
#include "utils/DataInputStream.h"
#include "utils/SocketInputStream.h"
#include "utils/SocketOutputStream.h"

using testsupport::DebugCapture;
using testsupport::ExpectIOException;
using testsupport::ToUtf8;

namespace {

int LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return ntohs(address.sin_port);
}

std::string LocalAddress(int fd) {
  sockaddr_in address{};
  socklen_t len = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  return inet_ntoa(address.sin_addr);
}

// A plain client socket connected to 127.0.0.1:port, or -1.
int ConnectClient(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void ResetAndClose(int fd) {
  linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
}

// Waits until `fd` has something to read (data, end or error).
void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
}

// A listening SocketConn on 127.0.0.1 (a port of the system's choosing), one
// client connected to it, and the accepted server-side socket.
struct Connection {
  Connection() {
    listener.Create();
    EXPECT_EQ(listener.Bind("127.0.0.1", 0), 0);
    listener.Listen(4);
    client = ConnectClient(LocalPort(listener.GetSocket()));
    server = listener.Accept(clientText);
  }
  ~Connection() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  SocketConn listener;
  int client = -1;
  int server = -1;
  std::string clientText;
};

std::string MessageOf(const HresultException& e) { return ToUtf8(e.getMessage()); }

}  // namespace

// ---- SocketConn ----------------------------------------------------------------

TEST(SocketConnAccept, FillsClientTextAndLogsItAtErrorLevel) {
  DebugCapture debug;
  Connection c;
  ASSERT_GE(c.client, 0);
  ASSERT_NE(c.server, INVALID_SOCKET);
  std::string expected = "127.0.0.1:" + std::to_string(LocalPort(c.client));
  EXPECT_EQ(c.clientText, expected);
  EXPECT_EQ(debug.Count("[ERROR][SocketConn::Accept]accept() return client(" + expected + ")\n"), 1u);
}

TEST(SocketConnAccept, FailureOnASocketThatDoesNotListenLogsAndThrows) {
  SocketConn conn;
  conn.Create();
  DebugCapture debug;
  std::string client = "untouched";
  ExpectIOException([&] { conn.Accept(client); }, HRESULT_FROM_WIN32(WSAEINVAL), u"accept() failed");
  EXPECT_EQ(client, "untouched");
  EXPECT_EQ(debug.Text(), "[ERROR][SocketConn::Accept]accept() failed, error=10022\n");
}

TEST(SocketConnAccept, StopAcceptingEndsItWithoutALine) {
  SocketConn conn;
  conn.Create();
  ASSERT_EQ(conn.Bind("127.0.0.1", 0), 0);
  conn.Listen(4);
  DebugCapture debug;
  SOCKET accepted = 0;
  std::string client = "untouched";
  std::thread waiter([&] { accepted = conn.Accept(client); });
  conn.StopAccepting();  // before or while the other thread waits: the same end
  waiter.join();
  EXPECT_EQ(accepted, INVALID_SOCKET);
  EXPECT_EQ(conn.Accept(client), INVALID_SOCKET);  // and every later one
  EXPECT_EQ(client, "untouched");
  EXPECT_EQ(debug.Text(), "");
}

TEST(SocketConnBind, EmptyAddressBindsToAllInterfaces) {
  SocketConn conn;
  conn.Create();
  ASSERT_EQ(conn.Bind("", 0), 0);
  EXPECT_EQ(LocalAddress(conn.GetSocket()), "0.0.0.0");
}

TEST(SocketConnBind, FailuresReturnTheWinsockErrorAndLogNothing) {
  SocketConn taken;
  taken.Create();
  ASSERT_EQ(taken.Bind("127.0.0.1", 0), 0);
  taken.Listen(4);
  int nTakenPort = LocalPort(taken.GetSocket());

  struct Case {
    const char* address;
    int port;
    int expected;
  } cases[] = {
      {"127.0.0.1", nTakenPort, WSAEADDRINUSE}, {"192.0.2.77", 0, WSAEADDRNOTAVAIL},  // not an address of this host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SocketConn conn;
    conn.Create();
    DebugCapture debug;
    EXPECT_EQ(conn.Bind(c.address, c.port), c.expected);
    EXPECT_EQ(debug.Text(), "");
  }
}

TEST(SocketConnListen, FailureLogsAndThrowsTheConvertedError) {
  SocketConn conn;  // no socket created
  DebugCapture debug;
  ExpectIOException([&] { conn.Listen(4); }, HRESULT_FROM_WIN32(WSAEBADF), u"listen() failed");
  EXPECT_EQ(debug.Text(), "[ERROR][SocketConn::Listen]listen() failed, error=10009\n");
}

TEST(SocketConnCreate, FailureLogsAndThrowsTheConvertedError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors, which this test takes away";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  SocketConn conn;
  DebugCapture debug;
  std::optional<HRESULT> hr;
  std::string message;
  // With no descriptor left the socket cannot be made.
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  try {
    conn.Create();
  } catch (const IOException& e) {
    hr = e.m_hr;
    message = MessageOf(e);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(hr.has_value()) << "Create succeeded without descriptors";
  EXPECT_EQ(*hr, HRESULT_FROM_WIN32(WSAEMFILE));
  EXPECT_EQ(message, "socket() failed");
  EXPECT_EQ(debug.Text(), "[ERROR][SocketConn::Create]socket() failed, error = 10024\n");
  EXPECT_EQ(conn.GetSocket(), INVALID_SOCKET);
}

TEST(SocketConnLifetime, DestructorClosesTheListeningSocket) {
  int nPort = 0;
  {
    SocketConn conn;
    conn.Create();
    ASSERT_EQ(conn.Bind("127.0.0.1", 0), 0);
    conn.Listen(4);
    nPort = LocalPort(conn.GetSocket());
    int probe = ConnectClient(nPort);
    EXPECT_GE(probe, 0);
    if (probe >= 0) close(probe);
  }
  EXPECT_EQ(ConnectClient(nPort), -1) << "the port still accepts after the SocketConn is gone";
}

TEST(SocketConnLifetime, PortIsBoundAgainWhileOldConnectionsLinger) {
  int nPort = 0;
  {
    Connection c;
    nPort = LocalPort(c.listener.GetSocket());
    close(c.server);  // the server closes first: its side lingers in TIME_WAIT
    c.server = -1;
    WaitReadable(c.client);
  }
  SocketConn again;
  again.Create();
  EXPECT_EQ(again.Bind("127.0.0.1", nPort), 0);
}

// ---- SocketInputStream ---------------------------------------------------------

TEST(SocketInputStreamRead, ReturnsWhatHasArrivedUpToTheSize) {
  Connection c;
  ASSERT_EQ(send(c.client, "abcdef", 6, 0), 6);
  SocketInputStream in(c.server);
  WaitReadable(c.server);
  char buffer[4] = {};
  EXPECT_EQ(in.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(in.Read(buffer, 4), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
}

TEST(SocketInputStreamRead, OneReceiveTakesWhatHasArrived) {
  Connection c;
  ASSERT_EQ(send(c.client,
                 "\x02\x04"
                 "abcdefgh",
                 10, 0),
            10);
  SocketInputStream in(c.server);
  WaitReadable(c.server);
  EXPECT_EQ(in.ReadByte(), 0x02);
  int nWaiting = -1;
  ASSERT_EQ(ioctl(c.server, FIONREAD, &nWaiting), 0);
  EXPECT_EQ(nWaiting, 0);  // the rest of the request came with the first byte
  EXPECT_EQ(in.Available(), 9);
  EXPECT_EQ(in.ReadByte(), 0x04);
  EXPECT_EQ(in.Skip(2), 2);
  char buffer[8] = {};
  EXPECT_EQ(in.Read(buffer, 8), 6);
  EXPECT_EQ(std::string(buffer, 6), "cdefgh");
}

TEST(SocketInputStreamRead, PiecesAreGivenAsTheyArrive) {
  Connection c;
  int nNoDelay = 1;
  setsockopt(c.client, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof nNoDelay);
  SocketInputStream in(c.server);
  ASSERT_EQ(send(c.client, "ab", 2, 0), 2);
  WaitReadable(c.server);
  EXPECT_EQ(in.ReadByte(), 'a');
  char buffer[4] = {};
  EXPECT_EQ(in.Read(buffer, 4), 1);  // what is there, without waiting for more
  EXPECT_EQ(buffer[0], 'b');
  ASSERT_EQ(send(c.client, "cdef", 4, 0), 4);
  DataInputStream data(in);
  std::int32_t nValue = 0;
  data.Read(nValue);  // a field of a request split across segments
  EXPECT_EQ(nValue, 0x66656463);
  ASSERT_EQ(shutdown(c.client, SHUT_WR), 0);  // the peer half-closes
  DebugCapture debug;
  EXPECT_EQ(in.ReadByte(), -1);
  EXPECT_EQ(debug.Count("gracefully closed"), 1u);
}

TEST(SocketInputStreamRead, EmptyRequestsReturnZeroWithoutReceivingOrLogging) {
  Connection c;
  ASSERT_EQ(send(c.client, "x", 1, 0), 1);
  SocketInputStream in(c.server);
  DebugCapture debug;
  char buffer[4];
  EXPECT_EQ(in.Read(buffer, 0), 0);
  EXPECT_EQ(in.Read(buffer, -5), 0);
  EXPECT_EQ(in.Read(nullptr, 4), 0);
  EXPECT_EQ(debug.Text(), "");
  EXPECT_EQ(in.ReadByte(), 'x');  // nothing was consumed
}

TEST(SocketInputStreamRead, PeerCloseReturnsZeroWithOneGracefulLine) {
  Connection c;
  ASSERT_EQ(send(c.client, "\xFE", 1, 0), 1);
  close(c.client);
  c.client = -1;
  SocketInputStream in(c.server);
  DebugCapture debug;
  EXPECT_EQ(in.ReadByte(), 0xFE);
  EXPECT_EQ(debug.Text(), "");
  char buffer[8];
  EXPECT_EQ(in.Read(buffer, 8), 0);
  EXPECT_EQ(debug.Text(),
            "[ERROR][SocketInputStream::Read]Socket recv() failed, connection has been gracefully closed, err=0\n");
  debug.Clear();
  EXPECT_EQ(in.ReadByte(), -1);
  EXPECT_EQ(debug.Count("gracefully closed"), 1u);
}

TEST(SocketInputStreamRead, ResetByPeerReturnsZeroWithTheErrorLine) {
  Connection c;
  ResetAndClose(c.client);
  c.client = -1;
  WaitReadable(c.server);
  SocketInputStream in(c.server);
  DebugCapture debug;
  EXPECT_EQ(in.ReadByte(), -1);
  EXPECT_EQ(debug.Text(), "[ERROR][SocketInputStream::Read]Socket recv() failed, err=10054\n");
}

TEST(SocketInputStreamSkip, DropsWhatOneReceiveGives) {
  Connection c;
  ASSERT_EQ(send(c.client, "1234", 4, 0), 4);
  SocketInputStream in(c.server);
  WaitReadable(c.server);
  EXPECT_EQ(in.Skip(10), 4);
  ASSERT_EQ(send(c.client, "56", 2, 0), 2);
  EXPECT_EQ(in.ReadByte(), '5');
}

TEST(SocketInputStreamSkip, HugeCountCostsNoMoreThanTheBytesThere) {
  Connection c;
  ASSERT_EQ(send(c.client, "1234", 4, 0), 4);
  SocketInputStream in(c.server);
  WaitReadable(c.server);
  EXPECT_EQ(in.Skip(INT_MAX), 4);
}

TEST(SocketInputStreamSkip, NonPositiveCountsSkipNothing) {
  Connection c;
  ASSERT_EQ(send(c.client, "z", 1, 0), 1);
  SocketInputStream in(c.server);
  EXPECT_EQ(in.Skip(0), 0);
  EXPECT_EQ(in.Skip(-1), 0);
  EXPECT_EQ(in.ReadByte(), 'z');
}

TEST(SocketInputStreamSkip, PeerCloseGivesZero) {
  Connection c;
  close(c.client);
  c.client = -1;
  SocketInputStream in(c.server);
  EXPECT_EQ(in.Skip(10), 0);
}

TEST(SocketInputStreamSkip, ReceiveErrorLogsAndThrows) {
  Connection c;
  ResetAndClose(c.client);
  c.client = -1;
  WaitReadable(c.server);
  SocketInputStream in(c.server);
  DebugCapture debug;
  ExpectIOException([&] { in.Skip(10); }, static_cast<HRESULT>(0x80072746u),
                    u"[SocketInputStream::Skip]Socket recv() failed, err=10054");
  EXPECT_EQ(debug.Text(), "[ERROR][SocketInputStream::Skip]Socket recv() failed, err=10054\n");
}

TEST(SocketInputStreamAvailable, CountsTheBytesWaiting) {
  Connection c;
  SocketInputStream in(c.server);
  EXPECT_EQ(in.Available(), 0);
  ASSERT_EQ(send(c.client, "hello", 5, 0), 5);
  WaitReadable(c.server);
  EXPECT_EQ(in.Available(), 5);
}

TEST(SocketInputStreamAvailable, FailureLogsAndThrows) {
  SocketInputStream in(INVALID_SOCKET);
  DebugCapture debug;
  ExpectIOException([&] { in.Available(); }, HRESULT_FROM_WIN32(WSAEBADF),
                    u"[SocketInputStream::Available]Socket ioctlsocket() failed, err=10009");
  EXPECT_EQ(debug.Text(), "[ERROR][SocketInputStream::Available]Socket ioctlsocket() failed, err=10009\n");
}

// ---- SocketOutputStream --------------------------------------------------------

TEST(SocketOutputStreamWrite, SendsTheBytes) {
  Connection c;
  SocketOutputStream out(c.server);
  EXPECT_EQ(out.Write("\x01\x02\x03", 3), 3);
  EXPECT_EQ(out.WriteByte(0xFF), 1);
  char buffer[8] = {};
  WaitReadable(c.client);
  ASSERT_EQ(recv(c.client, buffer, sizeof buffer, MSG_WAITALL | MSG_DONTWAIT), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string("\x01\x02\x03\xFF", 4));
}

TEST(SocketOutputStreamWrite, EmptyWritesSendNothing) {
  Connection c;
  SocketOutputStream out(c.server);
  EXPECT_EQ(out.Write("abc", 0), 0);
  EXPECT_EQ(out.Write("abc", -1), 0);
  EXPECT_EQ(out.Write(nullptr, 3), 0);
  close(c.server);  // the client sees the end, with no byte before it
  c.server = -1;
  char buffer[4];
  EXPECT_EQ(recv(c.client, buffer, sizeof buffer, 0), 0);
}

TEST(SocketOutputStreamWrite, ResetConnectionLogsAndThrows) {
  Connection c;
  ResetAndClose(c.client);
  c.client = -1;
  WaitReadable(c.server);
  SocketOutputStream out(c.server);
  DebugCapture debug;
  std::optional<HRESULT> hr;
  std::string message;
  // The first send after a reset fails; a second one proves no SIGPIPE ends
  // the process either.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      out.Write("data", 4);
    } catch (const IOException& e) {
      hr = e.m_hr;
      message = MessageOf(e);
    }
  }
  ASSERT_TRUE(hr.has_value()) << "Write on a reset connection did not throw";
  EXPECT_TRUE(*hr == HRESULT_FROM_WIN32(WSAECONNRESET) || *hr == HRESULT_FROM_WIN32(WSAESHUTDOWN)) << *hr;
  EXPECT_TRUE(message.starts_with("[SocketOutputStream::Write]Socket send() failed, dwErr=")) << message;
  EXPECT_TRUE(debug.Contains("[ERROR]" + message + "\n")) << debug.Text();
}
