// The daemon as a whole: a real ostrid-daemon on a fresh device root, raw TCP
// clients on 127.0.0.1:27021, the `ostrid daemon` commands, and the exact
// bytes and log lines that come back. Start-up and publication, the single
// instance, the ways it stops and their exit codes, a taken port, many
// connections at once, and clients that misbehave.
// ctest-label: concurrent
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/IpcProtocol.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

using testsupport::Bytes;
using testsupport::CountOf;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::ExitResult;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TempDevice;

namespace {

// An SMS command that every daemon answers without changing anything:
// find the message with time stamp 0 (there is none), reply -1.
const std::vector<std::uint8_t> kFindByTime = Bytes("02 04 00 00 00 00 00 00 00 00");
const std::vector<std::uint8_t> kNotFound = Bytes("FF FF FF FF");

const char kGracefulLine[] =
    "[ERROR][SocketInputStream::Read]Socket recv() failed, connection has been gracefully closed, err=0\n";

std::string AcceptLine(const std::string& address, int port) {
  return "[ERROR][SocketConn::Accept]accept() return client(" + address + ":" + std::to_string(port) + ")\n";
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutSeconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// A number from /proc/<pid>/status ("Threads", "VmRSS" in KiB).
long StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Sends the request and expects exactly that reply.
void ExpectReply(TcpClient& client, const std::vector<std::uint8_t>& request, const std::vector<std::uint8_t>& reply) {
  ASSERT_TRUE(client.Send(request));
  auto got = client.Receive(reply.size());
  ASSERT_TRUE(got.has_value()) << "no reply to " << Hex(request);
  EXPECT_EQ(Hex(*got), Hex(reply));
}

// Lets this process, and the daemons it starts, hold a few thousand sockets.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class DaemonTest : public testing::Test {
 protected:
  TempDevice m_device;
};

}  // namespace

// ---- Start-up and publication ------------------------------------------------

TEST_F(DaemonTest, ListensPublishesItsAddressAndLogsEachClient) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.Start());

  RunResult waited = RunTool({"daemon", "wait-started", "--timeout", "30"});
  EXPECT_EQ(waited.exitStatus, 0) << waited.err;
  EXPECT_EQ(waited.out, "started: 127.0.0.1:27021\n");
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "127.0.0.1:27021");

  RunResult status = RunTool({"daemon", "status"});
  EXPECT_EQ(status.exitStatus, 0);
  EXPECT_TRUE(status.out.starts_with("device: " + m_device.Root() + "\ndaemon: running (window 0x")) << status.out;
  EXPECT_TRUE(
      status.out.ends_with(")\nradio: not running (start it with: ostrid radio serve)\n"
                           "OstridDaemon: 127.0.0.1:27021\nport: 27021 held by pid " +
                           std::to_string(daemon.Pid()) +
                           " (ostrid-daemon)\nlisteners: none\n"
                           "messages: 0 stored, 0 waiting segments\n"))
      << status.out;

  TcpClient client;
  ASSERT_TRUE(client.Connect());
  int nPort = client.LocalPort();
  ExpectReply(client, kFindByTime, kNotFound);
  client.Close();
  EXPECT_TRUE(daemon.WaitForLog(kGracefulLine));

  std::string log = daemon.LogText();  // fails the test unless it begins with FF FE
  EXPECT_EQ(CountOf(log, AcceptLine("127.0.0.1", nPort)), 1u) << log;
  EXPECT_EQ(CountOf(log, kGracefulLine), 1u) << log;
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

TEST_F(DaemonTest, AddressIsPublishedBeforeTheStartedEvent) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(daemon.WaitStarted());
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "127.0.0.1:27021");
}

TEST_F(DaemonTest, RunsTheSameWithoutALog) {
  DaemonOptions options;
  options.settings.clear();
  DaemonProcess daemon(m_device, options);
  ASSERT_TRUE(daemon.StartAndWait());
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  ExpectReply(client, kFindByTime, kNotFound);
  EXPECT_TRUE(daemon.WaitForDebugOutput(AcceptLine("127.0.0.1", client.LocalPort())));
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(m_device.FsPath("\\OstridDaemon.log.txt")));
}

TEST_F(DaemonTest, WaitStartedTimesOutWithoutADaemon) {
  RunResult waited = RunTool({"daemon", "wait-started", "--timeout", "0.2"});
  EXPECT_EQ(waited.exitStatus, 1);
  EXPECT_EQ(
      waited.err,
      "ostrid: timed out waiting for the daemon to start (the daemon is not running: see ostrid daemon status)\n");
}

// A program of the device that holds the started event (as a VM may) keeps
// it alive across a crash of the daemon: what the dead daemon set is not
// taken for the start of the next one, by the tool's wait or by the tests'.
TEST_F(DaemonTest, AStartedEventLeftByACrashedDaemonIsNotTakenForTheNextStart) {
  HANDLE hHeld = CreateEventW(nullptr, TRUE, FALSE, ipc::kStartedEventName);
  ASSERT_NE(hHeld, nullptr);
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  ASSERT_EQ(kill(daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(daemon.WaitExit().signal, SIGKILL);

  RunResult waited = RunTool({"daemon", "wait-started", "--timeout", "0.2"});
  EXPECT_EQ(waited.exitStatus, 1) << waited.out;
  EXPECT_EQ(
      waited.err,
      "ostrid: timed out waiting for the daemon to start (the daemon is not running: see ostrid daemon status)\n");

  ASSERT_TRUE(daemon.StartAndWait());
  EXPECT_TRUE(TcpClient().Connect()) << "started, but not listening";
  EXPECT_EQ(RunTool({"daemon", "wait-started", "--timeout", "5"}).out, "started: 127.0.0.1:27021\n");
  CloseHandle(hHeld);
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

// ---- One instance per device ---------------------------------------------------

TEST_F(DaemonTest, SecondInstanceExitsAtOnceWithoutTouchingTheLog) {
  DaemonProcess first(m_device);
  ASSERT_TRUE(first.StartAndWait());
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(first.WaitForLog(AcceptLine("127.0.0.1", client.LocalPort())));
  std::string logBefore = testsupport::ReadFileBytes(first.LogPath());

  DaemonProcess second(m_device);
  ASSERT_TRUE(second.Start());
  ExitResult ended = second.WaitExit();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(second.DebugOutput(), "");
  EXPECT_EQ(testsupport::ReadFileBytes(first.LogPath()), logBefore);

  ExpectReply(client, kFindByTime, kNotFound);  // the first one serves on
  EXPECT_EQ(first.Stop().exitStatus, 0);
}

// ---- Stopping ------------------------------------------------------------------

TEST_F(DaemonTest, StopCommandEndsTheDaemonWithExitZero) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  RunResult stopped = RunTool({"daemon", "stop", "--timeout", "30"});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;
  ExitResult ended = daemon.WaitExit();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_FALSE(ended.timedOut);

  RunResult status = RunTool({"daemon", "status"});
  EXPECT_EQ(status.exitStatus, 1);
  EXPECT_EQ(status.out, "device: " + m_device.Root() +
                            "\ndaemon: not running\nradio: not running (start it with: ostrid radio serve)\n"
                            "OstridDaemon: 127.0.0.1:27021\nport: 27021 free\nlisteners: none\n"
                            "messages: 0 stored, 0 waiting segments\n");
  RunResult again = RunTool({"daemon", "stop"});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "ostrid: the daemon is not running\n");

  // The log was closed in order: whole lines only, and a new start truncates it.
  std::string log = daemon.LogText();
  EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
  DaemonProcess next(m_device);
  ASSERT_TRUE(next.StartAndWait());
  // Without a radio the only lines a fresh log may hold are the registration's
  // failed attempts (the first comes 2 s after the start).
  std::string fresh = next.LogText();
  for (std::size_t at = 0; at < fresh.size();) {
    std::size_t end = fresh.find('\n', at);
    EXPECT_EQ(fresh.compare(at, 38, "[ERROR][RilMsgHandler::Init]RIL_Initia"), 0) << fresh;
    at = end == std::string::npos ? fresh.size() : end + 1;
  }
  EXPECT_EQ(next.Stop().exitStatus, 0);
}

TEST_F(DaemonTest, WmDestroyFromAnotherProcessEndsTheDaemonWithExitZero) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  HWND hWnd = FindWindowW(u"OstridDaemon", nullptr);
  ASSERT_NE(hWnd, nullptr);
  ASSERT_TRUE(PostMessageW(hWnd, WM_DESTROY, 0, 0));
  ExitResult ended = daemon.WaitExit();
  EXPECT_EQ(ended.exitStatus, 0);
  EXPECT_FALSE(ended.timedOut);
}

TEST_F(DaemonTest, SigtermAndSigintEndTheDaemonWithExitZero) {
  for (int nSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal == SIGTERM ? "SIGTERM" : "SIGINT");
    DaemonProcess daemon(m_device);
    ASSERT_TRUE(daemon.StartAndWait());
    TcpClient client;  // a connection still open does not hold the daemon up
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(daemon.WaitForLog(AcceptLine("127.0.0.1", client.LocalPort())));
    kill(daemon.Pid(), nSignal);
    ExitResult ended = daemon.WaitExit();
    EXPECT_EQ(ended.exitStatus, 0);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_TRUE(client.WaitClosed());
    std::string log = daemon.LogText();
    EXPECT_TRUE(log.ends_with(AcceptLine("127.0.0.1", client.LocalPort()))) << log;
  }
}

TEST_F(DaemonTest, SignalDuringStartUpStillStopsItInOrder) {
  // The signal waits, blocked, from before the daemon's first instruction;
  // it arrives long before the daemon window exists.
  DaemonOptions options;
  options.blockStopSignals = true;
  DaemonProcess daemon(m_device, options);
  ASSERT_TRUE(daemon.Start());
  kill(daemon.Pid(), SIGTERM);
  ExitResult ended = daemon.WaitExit();
  EXPECT_EQ(ended.signal, 0) << "ended by the signal itself instead of stopping";
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0);
}

// ---- Failures of its own ----------------------------------------------------------

TEST_F(DaemonTest, TakenPortLogsTheBindLineAndEndsWithFailure) {
  TcpClient probe;
  ASSERT_FALSE(probe.Connect()) << "something listens on 27021 already";
  // Not inherited by the programs the test starts, so this test is the one
  // holder to name.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nReuse = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof nReuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(27021);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 4), 0);

  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.Start());
  ExitResult ended = daemon.WaitExit();
  // The tool names the process that holds the port: this test.
  RunResult status = RunTool({"daemon", "status"});
  EXPECT_NE(status.out.find("\nport: 27021 held by pid " + std::to_string(getpid()) + " (daemon_e2e_test)\n"),
            std::string::npos)
      << status.out;
  RunResult waited = RunTool({"daemon", "wait-started", "--timeout", "0.1"});
  EXPECT_EQ(waited.err, "ostrid: timed out waiting for the daemon to start (port 27021 is held by pid " +
                            std::to_string(getpid()) + " (daemon_e2e_test), so the daemon cannot listen there)\n");
  close(holder);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 1);
  std::string log = daemon.LogText();
  EXPECT_EQ(CountOf(log, "[ERROR][DaemonIpcThread::run]bind(127.0.0.1:27021) failed, error=10048\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[ERROR][CJavaThread::ThreadRunProc][DaemonIpcThread] caught -2147014848\n"), 1u) << log;
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), std::nullopt);
}

TEST_F(DaemonTest, RegistryWriteFailureEndsTheDaemonWithoutSignallingTheStart) {
  // A directory where the registry database belongs: every registry call
  // fails, so the address cannot be published.
  ASSERT_TRUE(std::filesystem::create_directories(m_device.Root() + "/registry.db"));
  DaemonOptions options;
  options.settings.clear();
  DaemonProcess daemon(m_device, options);
  ASSERT_TRUE(daemon.Start());
  EXPECT_FALSE(daemon.WaitStarted());
  ExitResult ended = daemon.WaitExit();
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_TRUE(daemon.DebugOutput().find("[ERROR][CJavaThread::ThreadRunProc][DaemonIpcThread] caught -2147467259\n") !=
              std::string::npos)
      << daemon.DebugOutput();
}

TEST_F(DaemonTest, ProcessWideObjectsThatCannotBeMadeEndTheDaemonWithFailure) {
  // A file where the named events' directory belongs.
  std::filesystem::create_directories(m_device.Root() + "/run");
  std::ofstream(m_device.Root() + "/run/events") << "not a directory";
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.Start());
  ExitResult ended = daemon.WaitExit();
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 1);
  std::string output = daemon.DebugOutput();
  EXPECT_TRUE(output.find("[ERROR][CEvent::CEvent]CreateEvent(OstridOnlySmsMsgEvent) failed, err=") !=
              std::string::npos)
      << output;
  EXPECT_TRUE(output.find("[ERROR][main]caught ") != std::string::npos) << output;
  EXPECT_FALSE(daemon.LogExists());
}

// ---- Connections ---------------------------------------------------------------

TEST_F(DaemonTest, ClientThatConnectsAndClosesAtOnceCostsNothingLasting) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  std::size_t nBaseline = OpenDescriptors(daemon.Pid());
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  int nPort = client.LocalPort();
  client.Close();
  ASSERT_TRUE(daemon.WaitForLog(kGracefulLine));
  // At most the baseline: a descriptor the daemon held only for a moment (its
  // radio registration's attempt, say) may have been counted in it.
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(daemon.Pid()) <= nBaseline; }))
      << OpenDescriptors(daemon.Pid()) << " descriptors, " << nBaseline << " before";
  std::string log = daemon.LogText();
  EXPECT_EQ(CountOf(log, AcceptLine("127.0.0.1", nPort)), 1u);
  EXPECT_EQ(CountOf(log, kGracefulLine), 1u);
}

TEST_F(DaemonTest, RequestCutShortEndsOnlyThatConnectionWithoutReply) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  TcpClient other;
  ASSERT_TRUE(other.Connect());
  TcpClient cut;
  ASSERT_TRUE(cut.Connect());
  ASSERT_TRUE(cut.Send(Bytes("02 01 88 13")));  // open listener: port cut short, no window
  cut.ShutdownSend();
  std::vector<std::uint8_t> received;
  EXPECT_TRUE(cut.WaitClosed(10000, &received));
  EXPECT_EQ(Hex(received), "");
  ExpectReply(other, kFindByTime, kNotFound);
  EXPECT_TRUE(daemon.Running());
}

// Past IpcMaxConnections open connections a new one is closed at once with
// one line; once one ends, the next is served again.
TEST_F(DaemonTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  DaemonOptions options;
  options.settings.push_back({"IpcMaxConnections", std::uint32_t{2}});
  DaemonProcess daemon(m_device, options);
  ASSERT_TRUE(daemon.StartAndWait());
  TcpClient first;
  TcpClient second;
  for (TcpClient* pClient : {&first, &second}) {
    ASSERT_TRUE(pClient->Connect());
    ExpectReply(*pClient, kFindByTime, kNotFound);
  }

  TcpClient third;
  ASSERT_TRUE(third.Connect());
  const int nThirdPort = third.LocalPort();
  std::vector<std::uint8_t> received;
  EXPECT_TRUE(third.WaitClosed(10000, &received));
  EXPECT_EQ(Hex(received), "");
  const std::string line = "[ERROR][DaemonIpcThread::run]client(127.0.0.1:" + std::to_string(nThirdPort) +
                           ") closed at once, 2 connections are open (IpcMaxConnections=2)\n";
  EXPECT_TRUE(daemon.WaitForLog(line)) << daemon.LogText();
  EXPECT_EQ(CountOf(daemon.LogText(), "closed at once"), 1u);

  first.Close();
  EXPECT_TRUE(WaitUntil([&] {
    TcpClient next;
    if (!next.Connect() || !next.Send(kFindByTime)) return false;
    const auto reply = next.Receive(kNotFound.size(), 2000);
    return reply == std::optional<std::vector<std::uint8_t>>(kNotFound);
  }));
  ExpectReply(second, kFindByTime, kNotFound);
}

TEST_F(DaemonTest, ThousandConnectionsAtOnceAreAllServed) {
  constexpr int kConnections = 1000;
  RaiseDescriptorLimit(4 * kConnections);
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  std::size_t nBaselineFds = OpenDescriptors(daemon.Pid());
  long nBaselineThreads = StatusValue(daemon.Pid(), "Threads");

  // Each new connection is served before the next one opens (the listen
  // backlog is small); all of them stay open.
  std::vector<TcpClient> clients(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(clients[i].Connect()) << "connection " << i;
    ExpectReply(clients[i], kFindByTime, kNotFound);
  }
  // Every connection has a thread of its own, and all are served at once.
  EXPECT_GE(StatusValue(daemon.Pid(), "Threads"), nBaselineThreads + kConnections);
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i].Send(kFindByTime)) << "connection " << i;
  int nServed = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto reply = clients[i].Receive(4);
    if (reply && Hex(*reply) == Hex(kNotFound)) ++nServed;
  }
  EXPECT_EQ(nServed, kConnections);
  EXPECT_EQ(CountOf(daemon.LogText(), "accept() return client("), static_cast<std::size_t>(kConnections));

  // Clients vanish, half of them with a reset: every thread and socket goes.
  for (int i = 0; i < kConnections; ++i) clients[i].Close(i % 2 == 1);
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(daemon.Pid()) <= nBaselineFds; }, 60))
      << OpenDescriptors(daemon.Pid()) << " descriptors, " << nBaselineFds << " before";
  EXPECT_TRUE(WaitUntil([&] { return StatusValue(daemon.Pid(), "Threads") == nBaselineThreads; }, 60))
      << StatusValue(daemon.Pid(), "Threads") << " threads, " << nBaselineThreads << " before";

  TcpClient after;
  ASSERT_TRUE(after.Connect());
  ExpectReply(after, kFindByTime, kNotFound);
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

TEST_F(DaemonTest, RunningOutOfDescriptorsDelaysConnectionsWithoutEndingTheServer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors, which this test takes away";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 40;  // the daemon starts with this limit
  DaemonProcess daemon(m_device);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  bool bStarted = daemon.StartAndWait();
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(bStarted);

  // Open connections until one is no longer accepted.
  std::vector<TcpClient> clients;
  for (int i = 0; i < 60; ++i) {
    clients.emplace_back();
    ASSERT_TRUE(clients.back().Connect());
    ASSERT_TRUE(clients.back().Send(kFindByTime));
    auto reply = clients.back().Receive(4, 2000);
    if (!reply) break;
    EXPECT_EQ(Hex(*reply), Hex(kNotFound));
  }
  ASSERT_LT(clients.size(), 60u) << "the descriptor limit was never reached";
  EXPECT_TRUE(daemon.WaitForLog("[ERROR][SocketConn::Accept]accept() failed, error=10024\n"));

  // Once descriptors are free again the waiting connection is served.
  for (std::size_t i = 0; i < 4; ++i) clients[i].Close();
  auto reply = clients.back().Receive(4, 20000);
  ASSERT_TRUE(reply.has_value()) << "the waiting connection was never served";
  EXPECT_EQ(Hex(*reply), Hex(kNotFound));
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

TEST_F(DaemonTest, GarbageAndHugeCountsDoNotDisturbOtherConnections) {
  DaemonProcess daemon(m_device);
  ASSERT_TRUE(daemon.StartAndWait());
  TcpClient good;
  ASSERT_TRUE(good.Connect());
  ExpectReply(good, kFindByTime, kNotFound);
  long nRssBefore = StatusValue(daemon.Pid(), "VmRSS");

  // Counts of 2^31 where the wire has counts (test-kit address and payload),
  // followed by a few bytes only; the connections stay open.
  std::vector<TcpClient> huge(3);
  const char* requests[] = {"08 01 80 00 00 00 73 6D 73", "08 02 80 00 00 00 73", "08 01 7F FF FF FF 61"};
  for (std::size_t i = 0; i < huge.size(); ++i) {
    ASSERT_TRUE(huge[i].Connect());
    ASSERT_TRUE(huge[i].Send(Bytes(requests[i])));
  }
  // Random bytes, on a connection that stays open too.
  std::mt19937 random(20240601);
  std::vector<std::uint8_t> garbage(4096);
  for (std::uint8_t& b : garbage) b = static_cast<std::uint8_t>(random());
  TcpClient noisy;
  ASSERT_TRUE(noisy.Connect());
  ASSERT_TRUE(noisy.Send(garbage));
  ASSERT_TRUE(daemon.WaitForLog("accept() return client(", 30, 5));

  ExpectReply(good, kFindByTime, kNotFound);
  TcpClient fresh;
  ASSERT_TRUE(fresh.Connect());
  ExpectReply(fresh, kFindByTime, kNotFound);
  long nRssAfter = StatusValue(daemon.Pid(), "VmRSS");
  EXPECT_LT(nRssAfter - nRssBefore, 64 * 1024) << "VmRSS grew from " << nRssBefore << " to " << nRssAfter << " KiB";

  for (TcpClient& c : huge) c.Close();
  noisy.Close(true);
  ExpectReply(good, kFindByTime, kNotFound);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

// ---- Test-kit mode ---------------------------------------------------------------

TEST_F(DaemonTest, TestKitModeWithDesktopConnectionListensOnThePrivateAddress) {
  // The daemon gets a host name and /etc/hosts of its own; the network
  // namespace of this test gets the private address.
  if (testsupport::RunProgram("unshare", {"-m", "-u", "true"}).exitStatus != 0 ||
      testsupport::RunProgram("ip", {"addr", "add", "192.168.55.101/32", "dev", "lo"}).exitStatus != 0) {
    GTEST_SKIP() << "mount and UTS namespaces or address changes are not available here";
  }
  std::string hosts = m_device.Root() + "/hosts";
  std::string nss = m_device.Root() + "/nsswitch.conf";
  std::ofstream(hosts) << "10.0.0.5 ostrid-test-host\n192.168.55.101 ostrid-test-host\n";
  std::ofstream(nss) << "hosts: files\n";
  std::string script = "mount --bind '" + hosts + "' /etc/hosts && { test ! -e /etc/nsswitch.conf || mount --bind '" +
                       nss + "' /etc/nsswitch.conf; } && hostname ostrid-test-host && exec \"$0\"";

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"ActiveSync";
  RegisterClassW(&wc);
  HWND hActiveSync = CreateWindowExW(0, u"ActiveSync", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hActiveSync, nullptr);

  DaemonOptions options;
  options.settings.push_back({"RunWmaTck", std::uint32_t{1}});
  options.launcher = {"unshare", "-m", "-u", "--", "sh", "-c", script};
  DaemonProcess daemon(m_device, options);
  ASSERT_TRUE(daemon.StartAndWait());
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "192.168.55.101:27021");

  TcpClient client;
  ASSERT_TRUE(client.Connect("192.168.55.101"));
  ExpectReply(client, kFindByTime, kNotFound);
  EXPECT_TRUE(daemon.WaitForLog(AcceptLine("192.168.55.101", client.LocalPort())));
  TcpClient loopback;
  EXPECT_FALSE(loopback.Connect("127.0.0.1")) << "the daemon listens on the loopback address too";
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
  DestroyWindow(hActiveSync);
  testsupport::RunProgram("ip", {"addr", "del", "192.168.55.101/32", "dev", "lo"});
}
