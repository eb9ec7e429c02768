// The IPC server of a real ostrid-daemon as the kernel and its clients see
// it: the backlog of its listening socket, an orderly stop that writes no
// ERROR line, an exit status that a foreign WM_QUIT cannot set, a stop that
// gets through a flood of stalled peers on the daemon window's socket, and
// peers of the daemon's own user being served with the peer check on or off.
// ctest-label: concurrent
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket_diag.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

using testsupport::Bytes;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::ExitResult;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TempDevice;

namespace {

// Find the message with time stamp 0: every daemon answers -1.
const std::vector<std::uint8_t> kFindByTime = Bytes("02 04 00 00 00 00 00 00 00 00");
const std::vector<std::uint8_t> kNotFound = Bytes("FF FF FF FF");

// The ERROR lines of a text, less the radio registration's failed attempts
// (no radio runs in these tests; the first attempt comes 2 s after the start).
std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.find("[ERROR]") != std::string::npos && !line.starts_with("[ERROR][RilMsgHandler::Init]RIL_Initialize(")) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Lets this process hold a few thousand descriptors.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in Ipv4(const char* address, int port) {
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = inet_addr(address);
  end.sin_port = htons(static_cast<std::uint16_t>(port));
  return end;
}

class IpcServerTest : public testing::Test {
 protected:
  TempDevice m_device;
};

}  // namespace

TEST_F(IpcServerTest, ListenBacklogIsTheSystemsMaximum) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  platform::TcpSocketQuery query;
  platform::TcpSocketInfo info;
  ASSERT_EQ(query.Query(Ipv4("127.0.0.1", 27021), Ipv4("0.0.0.0", 0), &info), 0);
  EXPECT_EQ(info.state, platform::kTcpListen);
  // The kernel lowers the backlog asked for to net.core.somaxconn.
  std::uint32_t nSystemMax = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> nSystemMax;
  ASSERT_GT(nSystemMax, 0u);
  EXPECT_EQ(info.wqueue, nSystemMax < SOMAXCONN ? nSystemMax : static_cast<std::uint32_t>(SOMAXCONN));
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

TEST_F(IpcServerTest, OrderlyStopsWriteNoErrorLine) {
  const char* const kWays[] = {"SIGINT", "SIGTERM", "ostrid daemon stop", "WM_DESTROY"};
  for (const char* pszWay : kWays) {
    SCOPED_TRACE(pszWay);
    DaemonProcess daemon(m_device);
    ASSERT_TRUE(daemon.StartAndWait());
    const std::size_t nStartOutput = daemon.DebugOutput().size();
    const std::string way = pszWay;
    if (way == "SIGINT" || way == "SIGTERM") {
      kill(daemon.Pid(), way == "SIGINT" ? SIGINT : SIGTERM);
    } else if (way == "ostrid daemon stop") {
      RunResult stopped = RunTool({"daemon", "stop", "--timeout", "30"});
      EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
    } else {
      ASSERT_TRUE(PostMessageW(FindWindowW(u"OstridDaemon", nullptr), WM_DESTROY, 0, 0));
    }
    ExitResult ended = daemon.WaitExit();
    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(Joined(ErrorLines(daemon.LogText())), "");
    EXPECT_EQ(Joined(ErrorLines(daemon.DebugOutput().substr(nStartOutput))), "");
  }
}

TEST_F(IpcServerTest, QuitPostedByAnotherProcessDoesNotSetTheExitStatus) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  ASSERT_TRUE(PostMessageW(FindWindowW(u"OstridDaemon", nullptr), WM_QUIT, 7, 0));
  ExitResult ended = daemon.WaitExit();
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
}

TEST_F(IpcServerTest, StopGetsThroughAFloodOfStalledPeersOnTheWindowSocket) {
  constexpr int kPeers = 3000;
  RaiseDescriptorLimit(kPeers + 256);
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  HWND hWnd = FindWindowW(u"OstridDaemon", nullptr);
  ASSERT_NE(hWnd, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(HandleToDword(hWnd)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = m_device.Root() + "/run/windows/" + name;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Each peer sends the first byte of a record and stays.
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << "peer " << i;
    peers.push_back(fd);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "peer " << i;
    ASSERT_EQ(send(fd, "\x02", 1, MSG_NOSIGNAL), 1) << "peer " << i;
  }
  RunResult stopped = RunTool({"daemon", "stop", "--timeout", "10"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  ExitResult ended = daemon.WaitExit();
  EXPECT_EQ(ended.exitStatus, 0);
  for (int fd : peers) close(fd);
}

TEST_F(IpcServerTest, PeersOfTheDaemonsOwnUserAreServedWithTheCheckOnOrOff) {
  struct Case {
    const char* pszName;
    std::vector<testsupport::DaemonSetting> extra;
  };
  const Case kCases[] = {
      {"default", {}},
      {"on", {{"CheckPeerUser", std::uint32_t{1}}}},
      {"off", {{"CheckPeerUser", std::uint32_t{0}}}},
      {"test kit", {{"RunWmaTck", std::uint32_t{1}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    DaemonOptions options;
    for (const auto& setting : c.extra) options.settings.push_back(setting);
    DaemonProcess daemon(m_device, options);
    ASSERT_TRUE(daemon.StartAndWait());
    TcpClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(kFindByTime));
    auto reply = client.Receive(kNotFound.size());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Hex(*reply), Hex(kNotFound));
    client.Close();
    EXPECT_EQ(daemon.Stop().exitStatus, 0);
    EXPECT_EQ(daemon.LogText().find("[AdmitPeer]"), std::string::npos) << daemon.LogText();
  }
}
