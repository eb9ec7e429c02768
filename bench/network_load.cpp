// The network of several devices under load, measured side by side in one
// run with the single-device radio:
//
//   network_load [--quick] [--members N] [--messages N] [--streams N]
//                [--console-only] [--json FILE]
//
// - A message from one device's RIL handle to another member's handle
//   (`ostrid network serve`, raw RIL frames: submit until the SMS-DELIVER
//   arrives) against the same on a lone device's radio, the message looped
//   back to its own number (`ostrid radio serve`): p50 and p99. Goal: the
//   network's p50 within 1.5x the single device's.
// - The same through real daemons: A's test kit (the SMS test-kit command
//   over TCP to A's daemon, as `ostrid vm send` sends it) to B's listener
//   (a window and a listener; the message read with ReadSmsMsg when the
//   notification arrives), each daemon on its own 127.0.0.N, against the
//   lone device's daemon sending to its own number: p50, p99 and the ratio.
//   Goal: A to B p50 within 1.5x the lone device's.
// - Messages per second routed between two members: one handle submits
//   without waiting, the other reads every SMS-DELIVER. Goal: 2,000.
// - Resident memory (VmRSS) of the network with N members joined (default
//   50), each with a registered handle, and of each of their daemons
//   (ostrid-daemon on the member's own 127.0.0.N). Goal: the network under
//   20 MiB + 256 KiB per member.
// - A to B (raw RIL frames, as the first figure) through `ostrid network
//   serve --http 127.0.0.1:0`, the console on, in rounds taken in turn:
//   without event streams, and with N (default 50) `GET /api/events`
//   streams open, N - 1 read by one thread of this program and one that
//   never reads, messages routed first until the console's writes to it
//   are stuck. p50, p90, p99 of each and the ratio; the streams' own lag
//   (submit until a reading stream has the message's event). Goal: with
//   the streams, p50 within 1.2x of none. --console-only takes only these.
//
// The daemons use the fixed IPC port on their own addresses: run it in a
// private network namespace (bench.sh does). Prints a table (figure, value,
// goal, met?); exit status 0 once every figure was taken, 1 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/IpcProtocol.h"
#include "network/ControlProtocol.h"
#include "platform/coding.h"
#include "platform/device_address.h"
#include "platform/posix_io.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int members = 50;
  int messages = 2000;    // routed for the throughput figure
  int samples = 500;      // latency samples per path
  int kitMessages = 200;  // test kit to listener, per path
  int streams = 50;       // the console's event streams open, one of them not reading
  int consoleRounds = 4;  // without and with the streams, in turn
  bool bConsoleOnly = false;
  std::string jsonPath;
};

struct RunError {
  std::string text;
};

[[noreturn]] void Fail(const std::string& text) { throw RunError{text}; }

long long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

// A 100-byte 8-bit message to port 5000 whose last four bytes are `mark`.
coding::Bytes SubmitTo(const std::string& digits, std::uint32_t mark = 0) {
  tpdu::Submit submit;
  submit.destinationAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = digits;
  submit.dataCodingScheme = 0x04;
  submit.userData.header = coding::Bytes{0x05, 0x04, 0x13, 0x88, 0x13, 0x88};
  submit.userData.body = coding::Bytes(100, 0x42);
  for (int i = 0; i < 4; ++i) submit.userData.body[96 + i] = static_cast<std::uint8_t>(mark >> (24 - 8 * i));
  submit.userData.bodyLength = 100;
  return *tpdu::EncodeSubmit(submit);
}

// Answers a delivery as taken, as a device's RIL does once its callbacks have
// returned: a delivery left unanswered stays the network's to hand again.
// Whether the message ends with `mark` (SubmitTo).
bool Answer(testsupport::RawRil& handle, const radio::FrameReader::Frame& frame, std::uint32_t mark = 0) {
  radio::DeliverFrame deliver;
  if (!radio::Decode(frame.payload, &deliver)) Fail("an SMS-DELIVER frame that does not decode");
  handle.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, S_OK, ""}));
  const std::size_t size = deliver.tpdu.size();
  std::uint32_t got = 0;
  for (std::size_t i = size < 4 ? 0 : size - 4; i < size; ++i) got = (got << 8) | deliver.tpdu[i];
  return size >= 4 && got == mark;
}

// Submits to `to` from `from` and times each until `to` has its SMS-DELIVER
// (after 10 unmeasured); each message carries a mark of its own, so that
// one handed again or late is not taken for it. `pStarts`, when given, gets
// the time of every submit, the unmeasured ones too, in order.
std::vector<double> Latencies(testsupport::RawRil& from, testsupport::RawRil& to, const std::string& digits, int count,
                              std::vector<Clock::time_point>* pStarts = nullptr) {
  static std::uint32_t lastMark = 0;
  std::vector<double> times;
  for (int i = 0; i < count + 10; ++i) {
    const std::uint32_t mark = ++lastMark;
    const coding::Bytes tpdu = SubmitTo(digits, mark);
    const auto start = Clock::now();
    if (pStarts != nullptr) pStarts->push_back(start);
    from.Send(radio::Encode(radio::SubmitFrame{static_cast<std::uint32_t>(i + 1), tpdu}));
    for (;;) {
      std::optional<radio::FrameReader::Frame> frame = to.Read(10000);
      if (!frame) Fail("no SMS-DELIVER arrived");
      if (frame->kind == radio::Kind::kDeliver) {
        if (Answer(to, *frame, mark)) break;
      }
    }
    if (i >= 10) times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (&from != &to) {
      for (int k = 0; k < 2; ++k) from.Read(10000);  // the acknowledgement and the result
    }
  }
  return times;
}

// Submits `count` messages to `to` from `from` without waiting while `to`
// reads and answers every SMS-DELIVER: the seconds until the last arrived.
double RouteWithoutWaiting(testsupport::RawRil& from, testsupport::RawRil& to, const std::string& digits, int count) {
  const coding::Bytes tpdu = SubmitTo(digits);
  std::thread reader([&] {
    for (int got = 0; got < count;) {
      std::optional<radio::FrameReader::Frame> frame = to.Read(10000);
      if (!frame) return;
      if (frame->kind == radio::Kind::kDeliver) {
        Answer(to, *frame);
        ++got;
      }
    }
  });
  std::thread acks([&] {
    for (int got = 0; got < 2 * count; ++got) {
      if (!from.Read(10000)) return;
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    from.Send(radio::Encode(radio::SubmitFrame{static_cast<std::uint32_t>(100000 + i), tpdu}));
  }
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  acks.join();
  return seconds;
}

struct Row {
  std::string figure;
  double value;
  std::string unit;
  std::string goal;
  bool met;
};

// A background `ostrid ...` with its output in `log`, started once `marker`
// is in it.
std::unique_ptr<testsupport::BackgroundProcess> StartTool(const std::vector<std::string>& args, const std::string& env,
                                                          const std::string& log, const std::string& marker) {
  std::vector<std::string> argv{"-c", env + " exec \"$0\" \"$@\" 2>&1", testsupport::ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = std::make_unique<testsupport::BackgroundProcess>("/bin/sh", argv, log);
  if (!testsupport::Eventually([&] { return testsupport::ReadFileBytes(log).find(marker) != std::string::npos; })) {
    Fail("ostrid " + args[0] + " did not start: " + testsupport::ReadFileBytes(log));
  }
  return process;
}

// The pid of the process whose arguments are `words` (NUL-separated in
// /proc/PID/cmdline) after its program; -1 when there is none.
pid_t FindPid(const std::vector<std::string>& words) {
  std::string tail;
  for (const std::string& word : words) tail += word + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testsupport::ReadFileBytes(entry.path().string() + "/cmdline");
    const std::size_t program = cmdline.find('\0');
    if (program != std::string::npos && cmdline.compare(program + 1, std::string::npos, tail) == 0) {
      return static_cast<pid_t>(std::atoi(name.c_str()));
    }
  }
  return -1;
}

// ---- a test kit's message to a listener's read, through real daemons -------

constexpr int kListenPort = 5100;  // not the port of the RIL-level messages
constexpr int kWarmUp = 3;

// The address the daemon of the device at `root` listens on.
std::string AddressOf(const std::string& root) {
  ::setenv("OSTRID_DEVICE", root.c_str(), 1);
  std::string address, problem;
  if (!platform::ReadDeviceAddress(&address, &problem)) Fail("the device's address: " + problem);
  return address;
}

// A listener as a VM opens it: a window of this thread and a listener on
// kListenPort over a connection that stays open and reads the messages.
// Made while OSTRID_DEVICE is the listening device's root.
struct Listener {
  explicit Listener(const std::string& host) {
    if (!client.Connect(host, ipc::kPort)) Fail("cannot connect to the daemon at " + host);
    if (!client.Send(ipc::EncodeSmsRequest(
            {.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = kListenPort, .m_dwWindow = window.Number()}))) {
      Fail("cannot open the listener");
    }
    std::optional<std::vector<std::uint8_t>> result = client.Receive(4);
    if (!result || static_cast<HRESULT>(coding::DecodeFixed32LE(result->data())) != ipc::kHrOk) {
      Fail("the daemon did not open the listener");
    }
  }
  testsupport::TestWindow window;
  testsupport::TcpClient client;
};

// ReadSmsMsg on the listener's connection, field by field.
std::optional<ipc::ReadSmsMsgReply> ReadMessage(testsupport::TcpClient& client) {
  if (!client.Send(ipc::EncodeSmsRequest({.m_cCommand = ipc::kCmdReadSmsMsg, .m_nPort = kListenPort}))) {
    return std::nullopt;
  }
  coding::Bytes bytes;
  for (;;) {
    const std::size_t end = ipc::ReadSmsMsgReplyNextFieldEnd(bytes);
    if (end <= bytes.size()) break;
    std::optional<std::vector<std::uint8_t>> more = client.Receive(end - bytes.size());
    if (!more) return std::nullopt;
    bytes.insert(bytes.end(), more->begin(), more->end());
  }
  ipc::ReadSmsMsgReply reply;
  if (ipc::DecodeReadSmsMsgReply(bytes, &reply) != ipc::DecodeStatus::kOk) return std::nullopt;
  return reply;
}

// Posts kWake to a window unless disarmed within 10 s, so that a message
// that never arrives ends the wait for its notification.
class Watchdog {
 public:
  static constexpr UINT kWake = WM_USER + 1;
  explicit Watchdog(HWND hWnd)
      : m_thread([this, hWnd] {
          std::unique_lock lock(m_mutex);
          if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_bDone; })) {
            PostMessageW(hWnd, kWake, 0, 0);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_bDone = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_bDone = false;
  std::thread m_thread;
};

// Sends `count` messages (after a few unmeasured) from the test kit of the
// daemon at `senderHost` to `url`, one connection each as `ostrid vm send`
// makes it, and times each until `listener` has read it after the daemon's
// notification. Each message has a text of its own (the daemon takes the
// same message delivered twice once). `sender` is the number the listener
// must see.
std::vector<double> TestKitToListener(const std::string& senderHost, const std::string& url, Listener& listener,
                                      const std::string& sender, int count) {
  const UINT uNotify = RegisterWindowMessageW(ipc::kMsgNotifyName);
  const HWND hWnd = listener.window.Get();
  std::vector<double> times;
  for (int i = 0; i < kWarmUp + count; ++i) {
    const std::string text = "message " + std::to_string(i) + " to " + url;
    ipc::SendSmsMsgRequest request;
    request.m_strAddress = url;
    request.m_payload.assign(text.begin(), text.end());
    const coding::Bytes packet = ipc::EncodeSendSmsMsgRequest(request);
    Watchdog watchdog(hWnd);
    const auto start = Clock::now();
    testsupport::TcpClient kit;
    if (!kit.Connect(senderHost, ipc::kPort) || !kit.Send(packet)) Fail("cannot reach the test kit at " + senderHost);
    MSG msg{};
    if (GetMessageW(&msg, hWnd, 0, 0) <= 0 || msg.message != uNotify) Fail("no notification for " + url);
    std::optional<ipc::ReadSmsMsgReply> reply = ReadMessage(listener.client);
    const auto read = Clock::now();
    if (!reply || reply->m_hr != ipc::kHrOk) Fail("ReadSmsMsg did not give the message sent to " + url);
    const std::string got(reply->m_msg.m_payload.begin(), reply->m_msg.m_payload.end());
    if (got != text || reply->m_msg.m_strAddress.find(sender) == std::string::npos) {
      Fail("read \"" + got + "\" from " + reply->m_msg.m_strAddress + ", sent \"" + text + "\" from " + sender);
    }
    std::optional<std::vector<std::uint8_t>> status = kit.Receive(1);
    if (!status || (*status)[0] != ipc::kStatusOk) Fail("the test kit did not send to " + url);
    if (i >= kWarmUp) times.push_back(std::chrono::duration<double, std::milli>(read - start).count());
  }
  return times;
}

// ---- message delivery beside the console's event streams -------------------

// Where `ostrid network serve --http 127.0.0.1:0` serves its console, from
// its line "console: http://127.0.0.1:PORT/?token=TOKEN".
struct ConsoleAt {
  int port = 0;
  std::string token;
};

ConsoleAt ConsoleIn(const std::string& log) {
  const std::string prefix = "console: http://127.0.0.1:";
  const std::size_t at = log.find(prefix);
  const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
  if (end == std::string::npos) Fail("no console address in the network's output: " + log);
  const std::string rest = log.substr(at + prefix.size(), end - at - prefix.size());
  ConsoleAt console;
  console.port = std::atoi(rest.c_str());
  const std::size_t token = rest.find("?token=");
  if (console.port <= 0 || token == std::string::npos) Fail("a console address without a port or token: " + rest);
  console.token = rest.substr(token + 7);
  return console;
}

// A connection that has asked the console for its event stream. A
// `receiveBuffer` above 0 is set before connecting: a client that never
// reads fills a small one sooner.
platform::UniqueFd OpenEventStream(const ConsoleAt& console, int receiveBuffer) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) Fail("cannot make a socket");
  if (receiveBuffer > 0) ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(console.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("cannot connect to the console at port " + std::to_string(console.port));
  }
  std::string request = "GET /api/events?token=";
  request += console.token;
  request += " HTTP/1.1\r\nHost: 127.0.0.1:";
  request += std::to_string(console.port);
  request += "\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    Fail("cannot ask the console for its event stream");
  }
  return fd;
}

// One event stream as it arrives: the HTTP head, then chunks of
// server-sent events. Tells of each "message" event's message id.
class EventStreamParser {
 public:
  // Takes the next bytes; calls onMessage(id) for each message event now
  // whole.
  void Feed(const char* data, std::size_t size, const std::function<void(std::int64_t)>& onMessage) {
    m_raw.append(data, size);
    std::size_t at = 0;
    if (!m_bHead) {
      const std::size_t end = m_raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      m_bOk = m_raw.rfind("HTTP/1.1 200", 0) == 0;
      m_bHead = true;
      at = end + 4;
    }
    while (!m_bEnded) {
      if (m_chunkLeft > 0) {
        const std::size_t take = std::min(m_chunkLeft, m_raw.size() - at);
        m_text.append(m_raw, at, take);
        at += take;
        m_chunkLeft -= take;
        if (m_chunkLeft > 0) break;
        m_bNeedLineEnd = true;
      }
      if (m_bNeedLineEnd) {
        if (m_raw.size() - at < 2) break;
        at += 2;
        m_bNeedLineEnd = false;
      }
      const std::size_t line = m_raw.find("\r\n", at);
      if (line == std::string::npos) break;
      m_chunkLeft = std::strtoul(m_raw.c_str() + at, nullptr, 16);
      at = line + 2;
      if (m_chunkLeft == 0) m_bEnded = true;  // the last chunk
    }
    m_raw.erase(0, at);
    std::size_t start = 0;
    for (std::size_t end; (end = m_text.find("\n\n", start)) != std::string::npos; start = end + 2) {
      const std::string_view event(m_text.data() + start, end - start);
      const std::size_t id = event.find("\"id\":");
      if (event.find("event: message\n") != std::string_view::npos && id != std::string_view::npos) {
        onMessage(std::atoll(event.data() + id + 5));
      }
    }
    m_text.erase(0, start);
  }
  bool Ok() const { return m_bOk; }

 private:
  std::string m_raw;   // bytes not taken yet
  std::string m_text;  // the events' text after the last whole event
  std::size_t m_chunkLeft = 0;
  bool m_bNeedLineEnd = false;
  bool m_bHead = false;
  bool m_bOk = false;
  bool m_bEnded = false;
};

// One thread that reads every stream of `fds` as its bytes come, until
// Finish: when each stream first saw each message.
class StreamReaders {
 public:
  struct Seen {
    std::int64_t messageId;
    Clock::time_point at;
  };

  explicit StreamReaders(const std::vector<platform::UniqueFd>& fds)
      : m_last(fds.size()), m_thread([this, &fds] { Read(fds); }) {}
  ~StreamReaders() {
    if (m_thread.joinable()) Finish();
  }
  StreamReaders(const StreamReaders&) = delete;
  StreamReaders& operator=(const StreamReaders&) = delete;

  // The highest message id every open stream has seen.
  std::int64_t LeastSeen() const {
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    for (const std::atomic<std::int64_t>& last : m_last) least = std::min(least, last.load());
    return least;
  }

  // Stops reading: what the streams saw, and how many answered 200 and were
  // still open.
  std::vector<Seen> Finish(int* pOpen) {
    m_bStop = true;
    m_thread.join();
    *pOpen = m_open;
    return std::move(m_seen);
  }

 private:
  void Finish() {
    int open = 0;
    Finish(&open);
  }

  void Read(const std::vector<platform::UniqueFd>& fds) {
    std::vector<pollfd> polls;
    for (const platform::UniqueFd& fd : fds) polls.push_back({fd.Get(), POLLIN, 0});
    std::vector<EventStreamParser> parsers(fds.size());
    std::vector<std::int64_t> last(fds.size(), 0);
    std::vector<char> piece(64 * 1024);
    while (!m_bStop) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      const auto now = Clock::now();
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        const ssize_t n = ::recv(polls[i].fd, piece.data(), piece.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          polls[i].fd = -1;  // ended by the console
          m_last[i] = std::numeric_limits<std::int64_t>::max();
          continue;
        }
        if (n < 0) continue;
        parsers[i].Feed(piece.data(), static_cast<std::size_t>(n), [&](std::int64_t id) {
          if (id <= last[i]) return;  // a later state of a message seen already
          last[i] = id;
          m_last[i] = id;
          m_seen.push_back({id, now});
        });
      }
    }
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (polls[i].fd >= 0 && parsers[i].Ok()) ++m_open;
    }
  }

  std::atomic<bool> m_bStop{false};
  std::vector<std::atomic<std::int64_t>> m_last;  // by stream: the highest message id seen
  std::vector<Seen> m_seen;                       // the thread's until it is joined
  int m_open = 0;
  std::thread m_thread;
};

// The bytes the console has not sent yet on its connection from local port
// `clientPort` (its send queue, from /proc/net/tcp); -1 when that
// connection is not open.
long long UnsentTo(int consolePort, int clientPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
    unsigned long txQueue = 0;
    if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx", &localAddress, &localPort, &remoteAddress, &remotePort,
                    &state, &txQueue) != 6) {
      continue;
    }
    if (static_cast<int>(localPort) == consolePort && static_cast<int>(remotePort) == clientPort) {
      return state == 1 ? static_cast<long long>(txQueue) : -1;  // 1: established
    }
  }
  return -1;
}

int LocalPortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

// Delivery with the console on, without event streams and with `streams`
// of them open.
struct ConsoleFigures {
  std::vector<double> none, withStreams;  // submit to SMS-DELIVER, ms
  std::vector<double> lag;                // submit to a reading stream's event, ms
  long long leastUnsent = -1;             // the stalled stream's unsent bytes, least after a round
  int leastOpen = -1;                     // reading streams open at the end of a round, fewest
  int filling = 0;                        // messages routed to fill the stalled stream, most in a round
};

// One round with the streams open: 1 that never reads and streams - 1 read
// by one thread. Routes messages in small batches, each read by every
// reading stream before the next, until the console's writes to the one that
// does not read are stuck; then times `samples` deliveries.
void StreamsRound(const Options& options, const ConsoleAt& console, testsupport::RawRil& a, testsupport::RawRil& b,
                  std::vector<Clock::time_point>* pStarts, ConsoleFigures* pFigures) {
  std::vector<platform::UniqueFd> reading;
  for (int i = 0; i + 1 < options.streams; ++i) reading.push_back(OpenEventStream(console, 0));
  platform::UniqueFd stalled = OpenEventStream(console, 4096);
  const int stalledPort = LocalPortOf(stalled.Get());
  StreamReaders readers(reading);
  if (!testsupport::Eventually([&] { return UnsentTo(console.port, stalledPort) >= 0; })) {
    Fail("the console did not take the event stream that does not read");
  }
  // Stuck once its send queue stays the same across three batches. The
  // batches are smaller than a stream's queue, so the reading streams keep
  // up as they do with a page's pace.
  constexpr int kBatch = 100;
  long long before = -1, unsent = -1;
  int filling = 0, steady = 0;
  while (steady < 3 && filling < 1000 * kBatch) {
    RouteWithoutWaiting(a, b, "15555550102", kBatch);
    pStarts->resize(pStarts->size() + kBatch);  // not timed
    filling += kBatch;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (readers.LeastSeen() < static_cast<std::int64_t>(pStarts->size())) {
      if (Clock::now() > deadline) Fail("the reading event streams did not get every message's event");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    unsent = UnsentTo(console.port, stalledPort);
    steady = unsent > 0 && unsent == before ? steady + 1 : 0;
    before = unsent;
  }
  const std::vector<double> times = Latencies(a, b, "15555550102", options.samples, pStarts);
  pFigures->withStreams.insert(pFigures->withStreams.end(), times.begin(), times.end());
  unsent = UnsentTo(console.port, stalledPort);
  pFigures->leastUnsent = pFigures->leastUnsent < 0 ? unsent : std::min(pFigures->leastUnsent, unsent);
  pFigures->filling = std::max(pFigures->filling, filling);
  int open = 0;
  for (const StreamReaders::Seen& seen : readers.Finish(&open)) {
    const std::size_t index = static_cast<std::size_t>(seen.messageId - 1);
    if (seen.messageId < 1 || index >= pStarts->size() || (*pStarts)[index] == Clock::time_point{}) continue;
    pFigures->lag.push_back(std::chrono::duration<double, std::milli>(seen.at - (*pStarts)[index]).count());
  }
  pFigures->leastOpen = pFigures->leastOpen < 0 ? open : std::min(pFigures->leastOpen, open);
}

// `ostrid network serve` with its console, members A and B: rounds of A to
// B deliveries without event streams and with them, taken in turn so that
// the machine's load weighs on both alike.
// *pVerdict: a line that says whether the ratio is within its goal.
std::vector<Row> ConsoleRows(const Options& options, std::string* pVerdict) {
  testsupport::TempDevice base;
  const std::string netDir = base.Root() + "/net", log = base.Root() + "/console-network.log";
  auto network = StartTool({"network", "serve", "--dir", netDir, "--http", "127.0.0.1:0"}, "", log, "console: ");
  const ConsoleAt console = ConsoleIn(testsupport::ReadFileBytes(log));
  std::vector<std::unique_ptr<testsupport::TempDevice>> devices;
  for (int i = 0; i < 2; ++i) {
    devices.push_back(std::make_unique<testsupport::TempDevice>());
    const testsupport::RunResult joined = testsupport::RunTool({"network", "join", "--dir", netDir},
                                                               {{"OSTRID_DEVICE", devices.back()->Root()}});
    if (joined.exitStatus != 0) Fail("join: " + joined.err);
  }
  testsupport::RawRil a(devices[0]->Root() + "/run/radio.sock", RIL_NCLASS_MESSAGE);
  testsupport::RawRil b(devices[1]->Root() + "/run/radio.sock", RIL_NCLASS_MESSAGE);
  std::vector<Clock::time_point> starts;  // by message id - 1: every submit, in order
  ConsoleFigures figures;
  for (int round = 0; round < options.consoleRounds; ++round) {
    const std::vector<double> times = Latencies(a, b, "15555550102", options.samples, &starts);
    figures.none.insert(figures.none.end(), times.begin(), times.end());
    StreamsRound(options, console, a, b, &starts, &figures);
  }
  network->Kill();

  const std::string streams = std::to_string(options.streams) + " event streams";
  const double noneP50 = Percentile(figures.none, 0.5), withP50 = Percentile(figures.withStreams, 0.5);
  const double ratio = noneP50 > 0 ? withP50 / noneP50 : 0;
  std::vector<Row> rows;
  for (const auto& [name, times] :
       {std::pair<std::string, const std::vector<double>*>{"no event streams", &figures.none},
        {streams, &figures.withStreams}}) {
    rows.push_back({"console on, " + name + ": A to B, p50", Percentile(*times, 0.5), "ms", "", true});
    rows.push_back({"console on, " + name + ": A to B, p90", Percentile(*times, 0.9), "ms", "", true});
    rows.push_back({"console on, " + name + ": A to B, p99", Percentile(*times, 0.99), "ms", "", true});
  }
  rows.push_back({"console: A to B p50, " + streams + " / none", ratio, "x", "<= 1.2", ratio > 0 && ratio <= 1.2});
  rows.push_back({"console: submit to a reading stream's event, p50", Percentile(figures.lag, 0.5), "ms", "", true});
  rows.push_back({"console: submit to a reading stream's event, p99", Percentile(figures.lag, 0.99), "ms", "", true});
  rows.push_back({"console: reading streams open after a round, fewest", static_cast<double>(figures.leastOpen), "",
                  "= " + std::to_string(options.streams - 1), figures.leastOpen == options.streams - 1});
  rows.push_back({"console: bytes stuck for the stream that stopped reading", static_cast<double>(figures.leastUnsent),
                  "bytes", "> 0", figures.leastUnsent > 0});
  rows.push_back(
      {"console: messages routed until it was stuck, most", static_cast<double>(figures.filling), "msg", "", true});
  char verdict[200];
  std::snprintf(verdict, sizeof verdict, "console: delivery p50 with %s open (1 not reading) is %.3fx of none: %s",
                streams.c_str(), ratio, ratio > 0 && ratio <= 1.2 ? "within 1.2x" : "NOT within 1.2x");
  *pVerdict = verdict;
  return rows;
}

std::vector<Row> Run(const Options& options) {
  testsupport::TempDevice base;
  std::vector<Row> rows;

  // The single device: its radio loops a message to its own number back.
  // First at the RIL, then through its daemon: its test kit sends to its own
  // number and its listener reads the message.
  std::vector<double> single, singleKit;
  {
    testsupport::TempDevice loneDevice;
    const std::string lone = loneDevice.Root();
    auto radio = StartTool({"radio", "serve"}, "OSTRID_DEVICE='" + lone + "'", base.Root() + "/radio.log",
                           "radio: serving");
    {
      testsupport::RawRil handle(lone + "/run/radio.sock", RIL_NCLASS_MESSAGE);
      single = Latencies(handle, handle, "15555550100", options.samples);
    }
    testsupport::DaemonProcess daemon(loneDevice);
    if (!daemon.StartAndWait()) Fail("the lone device's daemon did not start: " + daemon.DebugOutput());
    if (!testsupport::WaitForRadioRegistration()) Fail("the lone device's daemon did not register");
    const std::string host = AddressOf(lone);
    Listener listener(host);
    singleKit = TestKitToListener(host, "sms://+15555550100:" + std::to_string(kListenPort), listener, "15555550100",
                                  options.kitMessages);
    daemon.Stop();
  }

  // The network, its members joined.
  const std::string netDir = base.Root() + "/net";
  auto network = StartTool({"network", "serve", "--dir", netDir}, "", base.Root() + "/network.log", "network: serving");
  const pid_t networkPid = FindPid({"network", "serve", "--dir", netDir});
  if (networkPid < 0) Fail("cannot find the network's process");
  std::vector<std::unique_ptr<testsupport::TempDevice>> devices;
  std::vector<std::string> roots;
  for (int i = 0; i < options.members; ++i) {
    devices.push_back(std::make_unique<testsupport::TempDevice>());
    roots.push_back(devices.back()->Root());
    const testsupport::RunResult joined = testsupport::RunTool({"network", "join", "--dir", netDir},
                                                               {{"OSTRID_DEVICE", roots.back()}});
    if (joined.exitStatus != 0) Fail("join: " + joined.err);
  }
  // Routing and the network's memory: a handle per member (two of the
  // members' handles carry the figures).
  std::vector<std::unique_ptr<testsupport::RawRil>> handles;
  for (const std::string& root : roots) {
    handles.push_back(std::make_unique<testsupport::RawRil>(root + "/run/radio.sock", RIL_NCLASS_MESSAGE));
  }
  const std::vector<double> routed = Latencies(*handles[0], *handles[1], "15555550102", options.samples);

  const double seconds = RouteWithoutWaiting(*handles[0], *handles[1], "15555550102", options.messages);
  const long long networkKiB = RssKiB(networkPid);
  handles.clear();

  // The members' daemons, each on its own address; then the network's
  // memory with every member's daemon registered.
  std::vector<double> daemonKiB;
  long long networkWithDaemonsKiB = 0;
  std::vector<double> routedKit;
  {
    std::vector<std::unique_ptr<testsupport::DaemonProcess>> daemons;
    for (const auto& device : devices) {
      ::setenv("OSTRID_DEVICE", device->Root().c_str(), 1);  // where the start is awaited
      daemons.push_back(std::make_unique<testsupport::DaemonProcess>(*device));
      if (!daemons.back()->StartAndWait()) Fail("a daemon did not start: " + daemons.back()->DebugOutput());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them settle
    // A's test kit to B's listener, with every member's daemon running.
    for (int member : {0, 1}) {
      ::setenv("OSTRID_DEVICE", roots[member].c_str(), 1);
      if (!testsupport::WaitForRadioRegistration()) Fail("a member's daemon did not register");
    }
    const std::string hostA = AddressOf(roots[0]), hostB = AddressOf(roots[1]);  // leaves B's root chosen
    {
      Listener listener(hostB);
      routedKit = TestKitToListener(hostA, "sms://+15555550102:" + std::to_string(kListenPort), listener, "15555550101",
                                    options.kitMessages);
    }
    for (const auto& daemon : daemons) {
      if (!daemon->Running()) Fail("a daemon ended: " + daemon->DebugOutput() + " " + daemon->LogText());
      daemonKiB.push_back(static_cast<double>(RssKiB(daemon->Pid())));
    }
    networkWithDaemonsKiB = RssKiB(networkPid);
    for (const auto& daemon : daemons) daemon->Stop();
  }

  const double singleP50 = Percentile(single, 0.5), routedP50 = Percentile(routed, 0.5);
  rows.push_back({"single device: submit to own SMS-DELIVER, p50", singleP50, "ms", "", true});
  rows.push_back({"single device: p99", Percentile(single, 0.99), "ms", "", true});
  // The frame-level figures show what the network's routing and its record
  // of each message cost; the goal is the user's path, test kit to listener.
  rows.push_back({"network: member A to member B, p50", routedP50, "ms", "", true});
  rows.push_back({"network: p99", Percentile(routed, 0.99), "ms", "", true});
  const double kitP50 = Percentile(singleKit, 0.5), routedKitP50 = Percentile(routedKit, 0.5);
  rows.push_back({"single device: test kit to own listener's read, p50", kitP50, "ms", "", true});
  rows.push_back({"single device: test kit to listener's read, p99", Percentile(singleKit, 0.99), "ms", "", true});
  rows.push_back({"network: A's test kit to B's listener's read, p50", routedKitP50, "ms", "<= 1.5x single",
                  routedKitP50 <= 1.5 * kitP50});
  rows.push_back({"network: A's test kit to B's listener's read, p99", Percentile(routedKit, 0.99), "ms", "", true});
  rows.push_back({"network: test kit to listener, p50 ratio", kitP50 > 0 ? routedKitP50 / kitP50 : 0, "x", "<= 1.5",
                  kitP50 > 0 && routedKitP50 <= 1.5 * kitP50});
  const double rate = options.messages / seconds;
  rows.push_back({"network: messages routed per second", rate, "msg/s", ">= 2000", rate >= 2000});
  const double limit = 20 * 1024 + 256.0 * options.members;
  rows.push_back({"network: resident memory with " + std::to_string(options.members) + " members",
                  static_cast<double>(networkKiB), "KiB", "< " + std::to_string(static_cast<int>(limit)) + " KiB",
                  networkKiB > 0 && networkKiB < limit});
  rows.push_back({"network: resident memory with the members' daemons registered",
                  static_cast<double>(networkWithDaemonsKiB), "KiB",
                  "< " + std::to_string(static_cast<int>(limit)) + " KiB",
                  networkWithDaemonsKiB > 0 && networkWithDaemonsKiB < limit});
  rows.push_back({"each daemon: resident memory, median", Percentile(daemonKiB, 0.5), "KiB", "", true});
  rows.push_back({"each daemon: resident memory, largest", Percentile(daemonKiB, 1.0), "KiB", "", true});
  network->Kill();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.members = 4;
      options.messages = 200;
      options.samples = 20;
      options.kitMessages = 5;
      options.streams = 5;
      options.consoleRounds = 1;
    } else if (arg == "--members" && i + 1 < argc) {
      options.members = std::max(2, std::atoi(argv[++i]));
    } else if (arg == "--messages" && i + 1 < argc) {
      options.messages = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--streams" && i + 1 < argc) {
      options.streams = std::clamp(std::atoi(argv[++i]), 1, 60);
    } else if (arg == "--console-only") {
      options.bConsoleOnly = true;
    } else if (arg == "--json" && i + 1 < argc) {
      options.jsonPath = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: network_load [--quick] [--members N] [--messages N] [--streams N] [--console-only] "
                   "[--json FILE]\n");
      return 2;
    }
  }
  try {
    std::vector<Row> rows;
    if (!options.bConsoleOnly) rows = Run(options);
    std::string verdict;
    for (Row& row : ConsoleRows(options, &verdict)) rows.push_back(std::move(row));
    std::printf("%-58s %12s  %-6s %-18s %s\n", "figure", "value", "unit", "goal", "met");
    for (const Row& row : rows) {
      std::printf("%-58s %12.3f  %-6s %-18s %s\n", row.figure.c_str(), row.value, row.unit.c_str(), row.goal.c_str(),
                  row.goal.empty() ? ""
                  : row.met        ? "yes"
                                   : "NO");
    }
    std::printf("%s\n", verdict.c_str());
    if (!options.jsonPath.empty()) {
      std::ofstream out(options.jsonPath);
      out << "[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        out << (i ? "," : "") << "{\"figure\":\"" << rows[i].figure << "\",\"value\":" << rows[i].value
            << ",\"unit\":\"" << rows[i].unit << "\"}";
      }
      out << "]\n";
    }
    return 0;
  } catch (const RunError& error) {
    std::fprintf(stderr, "network_load: %s\n", error.text.c_str());
    return 1;
  }
}
