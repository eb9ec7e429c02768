// End-to-end load on a real ostrid-daemon, measured side by side with a
// minimal TCP echo server of the same threading model (one thread per
// connection, blocking reads of the request, one write per reply) started in
// the same run on another loopback port. The echo server is the floor: what
// the kernel, the loopback and a thread per connection cost by themselves.
//
//   daemon_load [--quick] [--seconds S] [--rounds N] [--connections N]
//               [--deliveries N] [--clients N,N...] [--no-trace-log]
//               [--json FILE] [--only memory|connections|load|delivery]
//               [--store disk|memory|both]
//
// --quick is a smoke run with tiny counts; --only runs one part (to profile
// it: the daemon's pid is printed first). --store chooses the daemon's
// message store: on disk (store.db, the default setting), in memory
// (MessageStoreOnDisk 0), or both (the default): then the daemon with the
// store on disk is measured first, in every part, and a second daemon, on a
// fresh device root with the store in memory, for the delivery part only.
//
// Figures:
// - SMS command 5 (FindSmsMsgByDstPort, port 5000, on an empty store: the
//   reply is -1) on persistent connections with 1, 16 and 256 clients, each
//   client a thread of this program sending one request and waiting for its
//   reply: p50 and p99 of the round trip, requests per second, and the CPU
//   time of the server process per request (utime + stime of
//   /proc/<pid>/stat). Each count runs `rounds` times in the order daemon,
//   echo, daemon, echo ...; the table gives the median of the rounds and the
//   median of the per-round ratios, the rounds themselves are listed above it.
// - Opening N connections one after another, each: connect, one command-5
//   request and its reply, close; the total time. And, once, the same done by
//   256 clients at the same moment: the time until all are done and how many
//   had no reply after 5 s (what the listen backlog lets through).
// - Resident memory (VmRSS of /proc/<pid>/status) of each server idle and
//   with N idle connections (each having had one request), and per idle
//   connection.
// - A message handed to the simulated network (the control call that
//   `ostrid radio deliver` makes, called in this process so that no process
//   start is measured) until the listener's window has the notification and
//   the message has been read over a persistent IPC connection (command 3):
//   p50 and p99, for one part and for three concatenated parts; with both
//   stores, also what the disk store adds to the read p50.
//
// The daemon runs on a fresh device root with the simulated radio
// (`ostrid radio serve`) and, unless --no-trace-log, with its trace log on.
// Its IPC port is fixed (27021): run it in a private network namespace
// (bench.sh does, with unshare -rn). Prints a table (figure, daemon, echo,
// ratio, goal, met?); a missed goal does not change the exit status, which is
// 0 once every figure was taken and 1 when the run could not be completed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/IpcProtocol.h"
#include "network/ControlProtocol.h"
#include "network/DeliverBuilder.h"
#include "network/RadioLink.h"
#include "platform/coding.h"
#include "platform/device.h"
#include "platform/radio_protocol.h"
#include "platform/tpdu.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kPort = 5000;
// The command-5 reply for a port without a stored message: -1.
constexpr std::size_t kFindReplyBytes = 4;
// Every receive of the clients gives up after this, so a stuck server ends
// the run instead of hanging it.
constexpr int kReceiveTimeoutSeconds = 10;

struct Options {
  double seconds = 2.0;  // each measured load run
  int rounds = 3;
  int connections = 1000;
  int burst = 256;       // clients connecting at the same moment
  int deliveries = 200;  // of one part; three-part messages: half as many
  std::vector<int> clients{1, 16, 256};
  bool bTraceLog = true;
  std::string jsonPath;
  // Empty: every part; else one of "memory", "connections", "load",
  // "delivery" (to profile one part alone).
  std::string only;
  // "disk", "memory" or "both": the message stores measured.
  std::string store = "both";

  bool Runs(const char* pszPart) const { return only.empty() || only == pszPart; }
};

// A failure that ends the run; main prints it.
struct RunError {
  std::string text;
};

[[noreturn]] void Fail(const std::string& text) { throw RunError{text}; }

// ---- the request ------------------------------------------------------------

// The whole command-5 packet for kPort.
coding::Bytes FindRequest() {
  return ipc::EncodeSmsRequest({.m_cCommand = ipc::kCmdFindSmsMsgByDstPort, .m_nPort = kPort});
}

// ---- sockets ----------------------------------------------------------------

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY and a receive
// time-out of `timeoutSeconds`; -1 when it cannot be made.
int Connect(int port, int timeoutSeconds = kReceiveTimeoutSeconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool SendAll(int fd, const std::uint8_t* pData, std::size_t nSize) {
  while (nSize > 0) {
    ssize_t n = send(fd, pData, nSize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    pData += n;
    nSize -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* pData, std::size_t nSize) {
  while (nSize > 0) {
    ssize_t n = recv(fd, pData, nSize, MSG_WAITALL);
    if (n <= 0) return false;
    pData += n;
    nSize -= static_cast<std::size_t>(n);
  }
  return true;
}

// One command-5 request and its reply, which must be -1.
bool Exchange(int fd, const coding::Bytes& request) {
  std::uint8_t reply[kFindReplyBytes];
  if (!SendAll(fd, request.data(), request.size()) || !ReceiveAll(fd, reply, sizeof reply)) return false;
  return coding::DecodeFixed32LE(reply) == 0xFFFFFFFFu;
}

// ---- the echo server --------------------------------------------------------

// Serves one connection; nothing is allocated, as a server tuned for the
// purpose would do. REQUIRES: nRequest <= kMaxEchoRequest.
constexpr std::size_t kMaxEchoRequest = 64;
void EchoConnection(int fd, std::size_t nRequest) {
  std::uint8_t request[kMaxEchoRequest];
  const std::uint8_t reply[kFindReplyBytes] = {0xFF, 0xFF, 0xFF, 0xFF};
  while (recv(fd, request, nRequest, MSG_WAITALL) == static_cast<ssize_t>(nRequest)) {
    if (send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
  }
  close(fd);
}

// Forks the echo server, listening on 127.0.0.1 at a port the system chooses
// (*pPort); it reads requests of nRequest bytes and answers each with the
// daemon's 4-byte reply, and dies with this process. Call before any thread
// is started. The child's pid. REQUIRES: nRequest <= kMaxEchoRequest.
pid_t StartEchoServer(std::size_t nRequest, int* pPort) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    Fail(std::string("the echo server cannot listen: ") + std::strerror(errno));
  }
  *pPort = ntohs(address.sin_port);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork failed: ") + std::strerror(errno));
  if (pid > 0) {
    close(listener);
    return pid;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread(EchoConnection, fd, nRequest).detach();
  }
}

// ---- what /proc tells of a server -------------------------------------------

// utime + stime of the whole process, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// A number line ("VmRSS:", "Threads:") of /proc/<pid>/status.
long long StatusValue(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stoll(line.substr(key.size()));
  }
  Fail("no " + key + " in /proc/" + std::to_string(pid) + "/status");
}

long long RssKiB(pid_t pid) { return StatusValue(pid, "VmRSS:"); }
long long Threads(pid_t pid) { return StatusValue(pid, "Threads:"); }

// Waits (at most 20 s) until the server runs at most `count` threads, so one
// measurement's connections have ended before the next begins.
void WaitThreadsAtMost(pid_t pid, long long count) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Threads(pid) > count) {
    if (Clock::now() > deadline) Fail("the server's connection threads did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- a server under test ----------------------------------------------------

struct Server {
  const char* pszName;
  pid_t pid;
  int port;
  long long idleThreads;  // its threads without connections
};

double Percentile(std::vector<double>& values, double q) {
  if (values.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

struct LoadResult {
  double p50Us = 0;
  double p99Us = 0;
  double requestsPerSecond = 0;
  double cpuUsPerRequest = 0;
};

// `clients` persistent connections, each with a thread sending command 5 and
// waiting for the reply, for `seconds`.
LoadResult RunLoad(const Server& server, int clients, double seconds) {
  const coding::Bytes request = FindRequest();
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(server.port);
    if (fd < 0 || !Exchange(fd, request)) Fail(std::string("cannot connect a client to the ") + server.pszName);
    fds.push_back(fd);
  }
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::latch start(clients + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(i)];
      mine.reserve(1 << 16);
      start.arrive_and_wait();
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!Exchange(fds[static_cast<std::size_t>(i)], request)) {
          failed = true;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  const long long cpu0 = CpuTicks(server.pid);
  const auto begin = Clock::now();
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const long long cpu1 = CpuTicks(server.pid);
  for (int fd : fds) close(fd);
  if (failed) Fail(std::string("a request to the ") + server.pszName + " failed");
  WaitThreadsAtMost(server.pid, server.idleThreads);

  std::vector<double> all;
  for (const std::vector<double>& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  LoadResult result;
  const double requests = static_cast<double>(all.size());
  result.requestsPerSecond = requests / elapsed;
  result.cpuUsPerRequest =
      requests > 0 ? static_cast<double>(cpu1 - cpu0) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) / requests : 0;
  result.p50Us = Percentile(all, 0.50);
  result.p99Us = Percentile(all, 0.99);
  return result;
}

// Seconds to open `count` connections one after another: connect, one
// request and its reply, close.
double OpenConnections(const Server& server, int count) {
  const coding::Bytes request = FindRequest();
  const auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = Connect(server.port);
    if (fd < 0 || !Exchange(fd, request))
      Fail(std::string("connection ") + std::to_string(i) + " to the " + server.pszName + " failed");
    close(fd);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  WaitThreadsAtMost(server.pid, server.idleThreads);
  return elapsed;
}

// The network namespace's count of connections dropped because a listening
// socket's accept queue was full (TcpExt ListenOverflows); -1 when unknown.
long long ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.compare(0, 7, "TcpExt:") != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::stoll(value);
    }
  }
  return -1;
}

struct BurstResult {
  double seconds = 0;       // until every client was answered or gave up
  int unanswered = 0;       // clients without a connection or a reply after kBurstReplySeconds
  long long overflows = 0;  // accept-queue overflows meanwhile (ListenOverflows), -1 when unknown
};

// How long a client of a burst waits for its reply.
constexpr int kBurstReplySeconds = 5;

// `count` clients that connect at the same moment, each: connect, one
// request and its reply, close. What the listen backlog lets through a
// burst: a connection the server's full accept queue did not take waits for
// the kernel's retransmissions, seconds apart.
BurstResult OpenBurst(const Server& server, int count) {
  const coding::Bytes request = FindRequest();
  std::atomic<int> unanswered{0};
  std::latch start(count + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      int fd = Connect(server.port, kBurstReplySeconds);
      if (fd < 0 || !Exchange(fd, request)) ++unanswered;
      if (fd >= 0) close(fd);
    });
  }
  const long long overflows0 = ListenOverflows();
  const auto begin = Clock::now();
  start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  BurstResult result;
  const long long overflows1 = ListenOverflows();
  result.overflows = overflows0 < 0 || overflows1 < 0 ? -1 : overflows1 - overflows0;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  result.unanswered = unanswered;
  WaitThreadsAtMost(server.pid, server.idleThreads);
  return result;
}

struct MemoryResult {
  double idleKiB = 0;
  double loadedKiB = 0;  // with the idle connections
  double perConnectionKiB = 0;
};

// VmRSS idle, and with `count` idle connections that have each had one
// request (so each has its thread, which has served it).
MemoryResult MeasureMemory(const Server& server, int count) {
  const coding::Bytes request = FindRequest();
  MemoryResult result;
  result.idleKiB = static_cast<double>(RssKiB(server.pid));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(server.port);
    if (fd < 0 || !Exchange(fd, request))
      Fail(std::string("idle connection ") + std::to_string(i) + " to the " + server.pszName + " failed");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  result.loadedKiB = static_cast<double>(RssKiB(server.pid));
  result.perConnectionKiB = count > 0 ? (result.loadedKiB - result.idleKiB) / count : 0;
  for (int fd : fds) close(fd);
  WaitThreadsAtMost(server.pid, server.idleThreads);
  return result;
}

// ---- delivery to a listener -------------------------------------------------

struct DeliveryResult {
  double notifiedP50Ms = 0;
  double readP50Ms = 0;
  double readP99Ms = 0;
};

// Reads one whole ReadSmsMsg reply from `fd`, field by field; nullopt when
// it is cut short or malformed.
std::optional<ipc::ReadSmsMsgReply> ReadReply(int fd) {
  coding::Bytes bytes;
  for (;;) {
    std::size_t end = ipc::ReadSmsMsgReplyNextFieldEnd(bytes);
    if (end <= bytes.size()) break;
    std::size_t have = bytes.size();
    bytes.resize(end);
    if (!ReceiveAll(fd, bytes.data() + have, end - have)) return std::nullopt;
  }
  ipc::ReadSmsMsgReply reply;
  if (ipc::DecodeReadSmsMsgReply(bytes, &reply) != ipc::DecodeStatus::kOk) return std::nullopt;
  return reply;
}

// Hands the network a message for kPort (`parts` concatenated parts) `count`
// times, after a few unmeasured ones, and times each until the notification
// has reached `window` (a window of this thread) and the message has been
// read over `fd`. The control call runs on a thread of its own, which takes
// the start time just before it.
DeliveryResult MeasureDelivery(const testsupport::TestWindow& window, int fd, std::uint32_t parts, int count) {
  simnet::DeliverRequest build;
  std::string problem;
  if (!simnet::ParseSender("+4471234567", &build.sender, &problem)) Fail(problem);
  build.text = std::string(parts * 100, 'x');
  build.port = static_cast<std::uint16_t>(kPort);
  build.sourcePort = static_cast<std::uint16_t>(kPort);
  build.parts = parts;
  tpdu::Result<tpdu::Timestamp> time = tpdu::TimestampFromUnixSeconds(1243814400);
  if (!time) Fail("no time stamp");
  build.time = *time;
  // Each message at a second of its own: the daemon takes the same message
  // delivered again once.
  auto controlFor = [&build](int n) {
    tpdu::Result<tpdu::Timestamp> at = tpdu::TimestampFromUnixSeconds(1243814400 + n);
    if (!at) Fail("no time stamp");
    build.time = *at;
    simnet::ControlDeliverFrame frame;
    std::string why;
    if (!simnet::BuildDeliveries(build, &frame.tpdus, &why)) Fail(why);
    return simnet::Encode(frame);
  };
  const std::string socketPath = platform::DeviceRoot() + "/" + radio::kSocketName;
  const UINT uNotify = RegisterWindowMessageW(ipc::kMsgNotifyName);
  const HWND hWnd = window.Get();
  constexpr UINT kWake = WM_USER + 1;  // posted by the caller thread when the delivery failed

  std::mutex mutex;
  std::condition_variable changed;
  int requested = 0;
  int answered = 0;
  bool bOk = true;
  std::string callProblem;
  Clock::time_point t0;
  std::thread caller([&] {
    for (int done = 0;; ++done) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return requested > done || requested < 0; });
        if (requested < 0) return;
      }
      simnet::ControlReplyFrame reply;
      std::string why;
      const coding::Bytes control = controlFor(done);
      auto start = Clock::now();
      simnet::ControlStatus status = simnet::CallRadio(socketPath, control, 30000, &reply, &why);
      std::lock_guard lock(mutex);
      t0 = start;
      if (status != simnet::ControlStatus::kAnswered || reply.status != 0) {
        bOk = false;
        callProblem = status == simnet::ControlStatus::kAnswered ? reply.text : why;
        PostMessageW(hWnd, kWake, 0, 0);
      }
      ++answered;
      changed.notify_all();
    }
  });

  const coding::Bytes readRequest = ipc::EncodeSmsRequest({.m_cCommand = ipc::kCmdReadSmsMsg, .m_nPort = kPort});
  constexpr int kWarmUp = 5;
  std::vector<double> notified, read;
  std::string failure;
  for (int i = 0; i < kWarmUp + count && failure.empty(); ++i) {
    {
      std::lock_guard lock(mutex);
      ++requested;
    }
    changed.notify_all();
    MSG msg{};
    if (GetMessageW(&msg, hWnd, 0, 0) <= 0 || msg.message != uNotify) {
      std::lock_guard lock(mutex);
      failure = "no notification: " + (bOk ? std::string("another message arrived") : callProblem);
      break;
    }
    const auto tNotified = Clock::now();
    if (!SendAll(fd, readRequest.data(), readRequest.size())) {
      failure = "cannot send ReadSmsMsg";
      break;
    }
    std::optional<ipc::ReadSmsMsgReply> reply = ReadReply(fd);
    const auto tRead = Clock::now();
    if (!reply || reply->m_hr != ipc::kHrOk || reply->m_msg.m_payload.size() != build.text.size()) {
      failure = "ReadSmsMsg did not give the whole message";
      break;
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered == requested; });
    if (!bOk) failure = callProblem;
    if (i >= kWarmUp) {
      notified.push_back(std::chrono::duration<double, std::milli>(tNotified - t0).count());
      read.push_back(std::chrono::duration<double, std::milli>(tRead - t0).count());
    }
  }
  {
    std::lock_guard lock(mutex);
    requested = -1;
  }
  changed.notify_all();
  caller.join();
  if (!failure.empty()) Fail("delivery of " + std::to_string(parts) + " part(s): " + failure);
  DeliveryResult result;
  result.notifiedP50Ms = Percentile(notified, 0.50);
  result.readP50Ms = Percentile(read, 0.50);
  result.readP99Ms = Percentile(read, 0.99);
  return result;
}

// ---- the report -------------------------------------------------------------

struct Row {
  std::string figure;
  std::optional<double> daemon;
  std::optional<double> echo;
  std::optional<double> ratio;
  std::string goal;
  std::optional<bool> met;
};

double Median(std::vector<double> values) { return Percentile(values, 0.5); }

std::string Number(std::optional<double> value, int precision = 1) {
  if (!value) return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", precision, *value);
  return buffer;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("\n%-58s %12s %12s %8s %10s  %s\n", "figure", "daemon", "echo", "ratio", "goal", "met?");
  for (const Row& row : rows) {
    std::printf("%-58s %12s %12s %8s %10s  %s\n", row.figure.c_str(), Number(row.daemon).c_str(),
                Number(row.echo).c_str(), Number(row.ratio, 2).c_str(), row.goal.c_str(),
                row.met ? (*row.met ? "yes" : "NO") : "-");
  }
}

std::string JsonNumber(std::optional<double> value) { return value ? Number(value, 3) : "null"; }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void WriteJson(const std::string& path, const std::vector<Row>& rows, const Options& options) {
  std::ofstream out(path);
  out << "{\"nproc\":" << std::thread::hardware_concurrency() << ",\"seconds\":" << options.seconds
      << ",\"rounds\":" << options.rounds << ",\"connections\":" << options.connections
      << ",\"trace_log\":" << (options.bTraceLog ? "true" : "false") << ",\"store\":" << JsonString(options.store)
      << ",\"figures\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out << (i ? "," : "") << "{\"figure\":" << JsonString(row.figure) << ",\"daemon\":" << JsonNumber(row.daemon)
        << ",\"echo\":" << JsonNumber(row.echo) << ",\"ratio\":" << JsonNumber(row.ratio)
        << ",\"goal\":" << JsonString(row.goal) << ",\"met\":" << (row.met ? (*row.met ? "true" : "false") : "null")
        << "}";
  }
  out << "]}\n";
  if (!out) Fail("cannot write " + path);
}

// ---- the run ----------------------------------------------------------------

void RaiseFdLimit(int connections) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 512;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    Fail("the open-file limit (" + std::to_string(limit.rlim_max) + ") is too low for " + std::to_string(connections) +
         " connections; lower --connections");
  }
}

// The memory figures: each server idle and with options.connections idle
// connections.
std::vector<Row> MemoryRows(const Server& daemon, const Server& echo, const Options& options) {
  std::vector<Row> rows;
  MemoryResult memory[2] = {MeasureMemory(daemon, options.connections), MeasureMemory(echo, options.connections)};
  std::printf("memory: daemon %.0f KiB idle, %.0f KiB with %d idle connections; echo %.0f / %.0f KiB\n",
              memory[0].idleKiB, memory[0].loadedKiB, options.connections, memory[1].idleKiB, memory[1].loadedKiB);

  const std::string c = std::to_string(options.connections);
  rows.push_back({"resident idle (KiB)", memory[0].idleKiB, memory[1].idleKiB, memory[0].idleKiB / memory[1].idleKiB,
                  "< 8 MiB", memory[0].idleKiB < 8 * 1024});
  rows.push_back({"resident, " + c + " idle connections (KiB)", memory[0].loadedKiB, memory[1].loadedKiB,
                  memory[0].loadedKiB / memory[1].loadedKiB, "-", std::nullopt});
  rows.push_back({"resident per idle connection (KiB)", memory[0].perConnectionKiB, memory[1].perConnectionKiB,
                  memory[1].perConnectionKiB > 0
                      ? std::optional<double>(memory[0].perConnectionKiB / memory[1].perConnectionKiB)
                      : std::nullopt,
                  "< 32 KiB", memory[0].perConnectionKiB < 32});

  return rows;
}

// Opening options.connections connections one after another, each round
// daemon then echo server.
std::vector<Row> ConnectionRows(const Server& daemon, const Server& echo, const Options& options) {
  std::vector<Row> rows;
  std::vector<double> open[2];
  for (int round = 0; round < options.rounds; ++round) {
    open[0].push_back(OpenConnections(daemon, options.connections));
    open[1].push_back(OpenConnections(echo, options.connections));
    std::printf("round %d: %d connections opened in %.3f s (daemon), %.3f s (echo)\n", round + 1, options.connections,
                open[0].back(), open[1].back());
  }
  // Once only: a burst the daemon does not take can cost seconds.
  const BurstResult burst[2] = {OpenBurst(daemon, options.burst), OpenBurst(echo, options.burst)};
  std::printf(
      "%d connections at once: done in %.3f s, %d unanswered after %d s, %lld accept-queue overflows (daemon); "
      "%.3f s, %d, %lld (echo)\n",
      options.burst, burst[0].seconds, burst[0].unanswered, kBurstReplySeconds, burst[0].overflows, burst[1].seconds,
      burst[1].unanswered, burst[1].overflows);

  const double openDaemon = Median(open[0]);
  const double openEcho = Median(open[1]);
  const std::string c = std::to_string(options.connections);
  rows.push_back(
      {c + " connections opened (s)", openDaemon, openEcho, openDaemon / openEcho, "< 3 s", openDaemon < 3.0});
  const std::string b = std::to_string(options.burst);
  rows.push_back({b + " connections at once (s)", burst[0].seconds, burst[1].seconds,
                  burst[0].seconds / burst[1].seconds, "-", std::nullopt});
  rows.push_back({b + " at once: unanswered after " + std::to_string(kBurstReplySeconds) + " s",
                  static_cast<double>(burst[0].unanswered), static_cast<double>(burst[1].unanswered), std::nullopt, "-",
                  std::nullopt});
  return rows;
}

// Command 5 on persistent connections for each client count, each round
// daemon then echo server.
std::vector<Row> LoadRows(const Server& daemon, const Server& echo, const Options& options) {
  std::vector<Row> rows;
  for (int clients : options.clients) {
    std::vector<LoadResult> results[2];
    std::vector<double> ratios[4];  // p50, p99, requests per second, CPU per request
    for (int round = 0; round < options.rounds; ++round) {
      results[0].push_back(RunLoad(daemon, clients, options.seconds));
      results[1].push_back(RunLoad(echo, clients, options.seconds));
      const LoadResult& d = results[0].back();
      const LoadResult& e = results[1].back();
      ratios[0].push_back(d.p50Us / e.p50Us);
      ratios[1].push_back(d.p99Us / e.p99Us);
      ratios[2].push_back(d.requestsPerSecond / e.requestsPerSecond);
      ratios[3].push_back(e.cpuUsPerRequest > 0 ? d.cpuUsPerRequest / e.cpuUsPerRequest : 0);
      std::printf(
          "round %d, %3d clients: p50 %.1f / %.1f us, p99 %.1f / %.1f us, %.0f / %.0f requests/s, CPU %.2f / %.2f "
          "us/request (daemon / echo)\n",
          round + 1, clients, d.p50Us, e.p50Us, d.p99Us, e.p99Us, d.requestsPerSecond, e.requestsPerSecond,
          d.cpuUsPerRequest, e.cpuUsPerRequest);
      std::fflush(stdout);
    }
    auto median = [&](int server, double LoadResult::*field) {
      std::vector<double> values;
      for (const LoadResult& r : results[server]) values.push_back(r.*field);
      return Median(values);
    };
    const std::string n = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    const bool bP50Goal = clients <= 16;
    const double p50Ratio = Median(ratios[0]);
    const double p99Ratio = Median(ratios[1]);
    const double rpsRatio = Median(ratios[2]);
    rows.push_back({"p50, " + n + " (us)", median(0, &LoadResult::p50Us), median(1, &LoadResult::p50Us), p50Ratio,
                    bP50Goal ? "<= 1.10x" : "-", bP50Goal ? std::optional<bool>(p50Ratio <= 1.10) : std::nullopt});
    rows.push_back({"p99, " + n + " (us)", median(0, &LoadResult::p99Us), median(1, &LoadResult::p99Us), p99Ratio,
                    "<= 2x", p99Ratio <= 2.0});
    rows.push_back({"requests/s, " + n, median(0, &LoadResult::requestsPerSecond),
                    median(1, &LoadResult::requestsPerSecond), rpsRatio, ">= 0.85x", rpsRatio >= 0.85});
    rows.push_back({"CPU per request, " + n + " (us)", median(0, &LoadResult::cpuUsPerRequest),
                    median(1, &LoadResult::cpuUsPerRequest), Median(ratios[3]), "-", std::nullopt});
  }

  return rows;
}

// Deliveries of one and of three parts to a listener of this thread; the
// figures' names end with `label` (the daemon's store).
std::vector<Row> DeliveryRows(const Options& options, const std::string& label) {
  std::vector<Row> rows;
  // The listener: a window of this thread and a listener opened with it on a
  // persistent connection, which then reads the messages.
  testsupport::TestWindow window;
  int fd = Connect(ipc::kPort);
  if (fd < 0) Fail("cannot connect to the daemon for the listener");
  const coding::Bytes openListener = ipc::EncodeSmsRequest(
      {.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = kPort, .m_dwWindow = window.Number()});
  std::uint8_t result[4];
  if (!SendAll(fd, openListener.data(), openListener.size()) || !ReceiveAll(fd, result, sizeof result) ||
      static_cast<HRESULT>(coding::DecodeFixed32LE(result)) != ipc::kHrOk) {
    Fail("the daemon did not open the listener");
  }
  for (std::uint32_t parts : {1u, 3u}) {
    const int count = parts == 1 ? options.deliveries : std::max(1, options.deliveries / 2);
    DeliveryResult delivered = MeasureDelivery(window, fd, parts, count);
    const std::string what = parts == 1 ? "message" : "3-part message";
    std::printf("%d deliveries of a %s, %s: notified after %.3f ms, read after %.3f ms (p50), %.3f ms (p99)\n", count,
                what.c_str(), label.c_str(), delivered.notifiedP50Ms, delivered.readP50Ms, delivered.readP99Ms);
    std::fflush(stdout);
    rows.push_back({what + " delivered -> notified, p50 (ms), " + label, delivered.notifiedP50Ms, std::nullopt,
                    std::nullopt, "-", std::nullopt});
    rows.push_back({what + " delivered -> read, p50 (ms), " + label, delivered.readP50Ms, std::nullopt, std::nullopt,
                    "< 2 ms", delivered.readP50Ms < 2.0});
    rows.push_back({what + " delivered -> read, p99 (ms), " + label, delivered.readP99Ms, std::nullopt, std::nullopt,
                    "-", std::nullopt});
  }
  close(fd);
  return rows;
}

bool HadFailure() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

// A fresh device root (the process's OSTRID_DEVICE while it lives), the
// simulated radio on it and a daemon started there and registered with the
// radio, its message store on disk or in memory.
class DaemonRig {
 public:
  DaemonRig(const Options& options, bool bDiskStore)
      : m_radio(testsupport::ToolPath(), {"radio", "serve"}), m_daemon(m_device, Settings(options, bDiskStore)) {
    if (!testsupport::Eventually([] { return testsupport::RunTool({"radio", "fault", "clear"}).exitStatus == 0; })) {
      Fail("the simulated radio did not start");
    }
    if (!m_daemon.StartAndWait()) Fail("the daemon did not start (see its output: " + m_daemon.DebugOutputPath() + ")");
    if (!testsupport::WaitForRadioRegistration() || HadFailure()) Fail("the daemon did not register with the radio");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  pid_t Pid() const { return m_daemon.Pid(); }

 private:
  static testsupport::DaemonOptions Settings(const Options& options, bool bDiskStore) {
    testsupport::DaemonOptions daemonOptions;
    if (!options.bTraceLog) daemonOptions.settings = {{"Ostrid_Dir", std::string("\\Ostrid")}};
    if (!bDiskStore) daemonOptions.settings.push_back({"MessageStoreOnDisk", std::uint32_t{0}});
    return daemonOptions;
  }

  testsupport::TempDevice m_device;
  testsupport::BackgroundProcess m_radio;
  testsupport::DaemonProcess m_daemon;
};

// What the disk store adds to the read p50 of each delivery, in
// microseconds: the disk store's rows less the memory store's (both lists as DeliveryRows makes
// them).
std::vector<Row> DiskCostRows(const std::vector<Row>& disk, const std::vector<Row>& memory) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < disk.size() && i < memory.size(); ++i) {
    const std::size_t cut = disk[i].figure.find(" delivered -> read, p50");
    if (cut == std::string::npos || !disk[i].daemon || !memory[i].daemon) continue;
    rows.push_back({"disk store's cost per " + disk[i].figure.substr(0, cut) + ", read p50 (us)",
                    (*disk[i].daemon - *memory[i].daemon) * 1000, std::nullopt, std::nullopt, "-", std::nullopt});
  }
  return rows;
}

std::vector<Row> Run(const Options& options) {
  int most = std::max(options.connections, options.burst);
  for (int clients : options.clients) most = std::max(most, clients);
  RaiseFdLimit(most);
  int echoPort = 0;
  const pid_t echoPid = StartEchoServer(FindRequest().size(), &echoPort);
  struct EchoReaper {
    pid_t pid;
    ~EchoReaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{echoPid};

  std::vector<bool> stores;  // true: on disk
  if (options.store != "memory") stores.push_back(true);
  if (options.store == "memory" || (options.store == "both" && options.Runs("delivery"))) stores.push_back(false);
  std::vector<Row> memoryRows, connectionRows, loadRows, deliveryRows[2];
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const bool bDisk = stores[i];
    DaemonRig rig(options, bDisk);
    Server daemon{"daemon", rig.Pid(), ipc::kPort, Threads(rig.Pid())};
    Server echo{"echo server", echoPid, echoPort, Threads(echoPid)};
    std::printf("daemon pid %d (%lld threads idle), echo server pid %d on port %d; %u cores; trace log %s; store %s\n",
                static_cast<int>(daemon.pid), daemon.idleThreads, static_cast<int>(echo.pid), echo.port,
                std::thread::hardware_concurrency(), options.bTraceLog ? "on" : "off", bDisk ? "on disk" : "in memory");
    std::fflush(stdout);
    // The first daemon: every part; memory first, while both servers have
    // served nothing but the probe. A second one: delivery only.
    if (i == 0) {
      if (options.Runs("memory")) memoryRows = MemoryRows(daemon, echo, options);
      if (options.Runs("connections")) connectionRows = ConnectionRows(daemon, echo, options);
      if (options.Runs("load")) loadRows = LoadRows(daemon, echo, options);
    }
    if (options.Runs("delivery")) deliveryRows[bDisk ? 0 : 1] = DeliveryRows(options, bDisk ? "disk" : "memory");
    if (HadFailure()) Fail("a support helper failed (see above)");
  }
  std::vector<Row> rows = loadRows;
  std::vector<Row> costRows = DiskCostRows(deliveryRows[0], deliveryRows[1]);
  for (const std::vector<Row>* pPart : {&connectionRows, &memoryRows, &deliveryRows[0], &deliveryRows[1], &costRows}) {
    rows.insert(rows.end(), pPart->begin(), pPart->end());
  }
  return rows;
}

bool ParseArgs(int argc, char** argv, Options* pOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--quick") {
      pOptions->seconds = 0.2;
      pOptions->rounds = 1;
      pOptions->connections = 20;
      pOptions->burst = 8;
      pOptions->deliveries = 4;
    } else if (arg == "--no-trace-log") {
      pOptions->bTraceLog = false;
    } else if (arg == "--seconds" && (v = value())) {
      pOptions->seconds = std::atof(v->c_str());
    } else if (arg == "--rounds" && (v = value())) {
      pOptions->rounds = std::atoi(v->c_str());
    } else if (arg == "--connections" && (v = value())) {
      pOptions->connections = std::atoi(v->c_str());
    } else if (arg == "--deliveries" && (v = value())) {
      pOptions->deliveries = std::atoi(v->c_str());
    } else if (arg == "--json" && (v = value())) {
      pOptions->jsonPath = *v;
    } else if (arg == "--only" && (v = value())) {
      pOptions->only = *v;
    } else if (arg == "--store" && (v = value())) {
      pOptions->store = *v;
    } else if (arg == "--clients" && (v = value())) {
      pOptions->clients.clear();
      std::istringstream list(*v);
      for (std::string item; std::getline(list, item, ',');) pOptions->clients.push_back(std::atoi(item.c_str()));
    } else {
      return false;
    }
  }
  const bool bClientsOk = std::all_of(pOptions->clients.begin(), pOptions->clients.end(), [](int n) { return n > 0; });
  const bool bOnlyOk = pOptions->only.empty() || pOptions->only == "memory" || pOptions->only == "connections" ||
                       pOptions->only == "load" || pOptions->only == "delivery";
  const bool bStoreOk = pOptions->store == "disk" || pOptions->store == "memory" || pOptions->store == "both";
  return pOptions->seconds > 0 && pOptions->rounds > 0 && pOptions->connections > 0 && pOptions->deliveries > 0 &&
         bClientsOk && bOnlyOk && bStoreOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const bool bHelp = std::any_of(argv + 1, argv + argc, [](const char* pszArg) {
    return std::strcmp(pszArg, "--help") == 0 || std::strcmp(pszArg, "-h") == 0;
  });
  if (bHelp || !ParseArgs(argc, argv, &options)) {
    std::fprintf(bHelp ? stdout : stderr,
                 "usage: daemon_load [--quick] [--seconds S] [--rounds N] [--connections N] [--deliveries N]\n"
                 "                   [--clients N,N...] [--no-trace-log] [--json FILE]\n"
                 "                   [--only memory|connections|load|delivery] [--store disk|memory|both]\n");
    return bHelp ? 0 : 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<Row> rows = Run(options);
    PrintTable(rows);
    if (!options.jsonPath.empty()) WriteJson(options.jsonPath, rows, options);
  } catch (const RunError& error) {
    std::fprintf(stderr, "daemon_load: %s\n", error.text.c_str());
    return 1;
  }
  return 0;
}
