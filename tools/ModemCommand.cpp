// `ostrid modem`: a simulated GSM modem on a pseudo-terminal, to run the
// modem broker (`ostrid radio serve --modem at:PATH`) or any other program
// that speaks AT commands against, and the commands that talk to it.
//
//   ostrid modem simulate [--link PATH] [--number N] [--network NETDIR] [--quirk Q]...
//   ostrid modem deliver [--link PATH] --pdu HEX...
//   ostrid modem quirk [--link PATH] QUIRK
//   ostrid modem unplug [--link PATH] [--hold]
//   ostrid modem plug [--link PATH]
//   ostrid modem sent [--link PATH]
//
// The modem's dialect is network/ModemSimulator; this file owns the
// terminal, the link that names it and the control socket beside the link
// (PATH.ctl), which takes one line and answers one line.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "network/AtModem.h"
#include "network/ControlProtocol.h"
#include "network/ModemSimulator.h"
#include "network/NetworkServer.h"
#include "network/RadioLink.h"
#include "network/SimNetwork.h"
#include "platform/annotated_mutex.h"
#include "platform/posix_io.h"
#include "platform/ril.h"
#include "platform/ril_transport.h"
#include "platform/signals.h"
#include "platform/tpdu.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "simulate  runs a simulated GSM modem in the foreground until SIGTERM or\n"
    "          SIGINT: a pseudo-terminal speaking AT commands in PDU mode, named\n"
    "          by the link PATH (default $XDG_RUNTIME_DIR/ostrid-modem, else\n"
    "          /tmp/ostrid-modem-UID/modem), and prints\n"
    "          \"modem: simulating NUMBER at PATH\" once it answers. NUMBER is its\n"
    "          own (default +15555550100): a message sent to it comes back as a\n"
    "          new message. With --network it joins the network at NETDIR as\n"
    "          a member instead (its device root is PATH.root): what it sends\n"
    "          goes to the network, and messages for its number arrive; a\n"
    "          +CMT to acknowledge is the network's until AT+CNMA: AT+CNMA=2,\n"
    "          or none within 30 s, leaves it with the network, to come again.\n"
    "          --quirk turns a quirk on from the start.\n"
    "deliver   hands the modem SMS-DELIVER TPDUs (hex) from the network.\n"
    "quirk     turns a quirk on: echo, cmti-only, cms-error N (the next N\n"
    "          sends fail with +CMS ERROR: 500), slow-prompt MS,\n"
    "          unsolicited-inside, storage-full, no-cnma; clear ends them all.\n"
    "unplug    closes the terminal and opens a new one behind the same link,\n"
    "          as a USB modem unplugged and plugged back. With --hold it stays\n"
    "          unplugged (messages it is handed meanwhile are stored) until\n"
    "          plug.\n"
    "plug      opens the terminal of a modem unplugged with --hold.\n"
    "sent      prints the SMS-SUBMIT TPDUs the modem sent, one a line.\n";

constexpr const char* kDefaultNumber = "+15555550100";
constexpr int kControlTimeoutMs = 5000;
// How long a member's +CMT waits for AT+CNMA before the network is told no.
constexpr int kAckTimeoutMs = 30000;

int Run(const std::vector<std::string>& args);

const tools::Command kModem{
    .name = "modem",
    .summary = "run a simulated GSM modem on a pseudo-terminal, hand it SMS",
    .verbs = {{.name = "simulate",
               .options = {{"--link", "PATH"}, {"--number", "NUMBER"}, {"--network", "NETDIR"}, {"--quirk", "Q"}},
               .maxOperands = 0},
              {.name = "deliver", .options = {{"--link", "PATH"}, {"--pdu", "HEX", nullptr, true}}, .maxOperands = 0},
              {.name = "quirk", .options = {{"--link", "PATH"}}, .synopsis = "[--link PATH] QUIRK"},
              {.name = "unplug", .options = {{"--link", "PATH"}, {"--hold"}}, .maxOperands = 0},
              {.name = "plug", .options = {{"--link", "PATH"}}, .maxOperands = 0},
              {.name = "sent", .options = {{"--link", "PATH"}}, .maxOperands = 0}},
    .description = kDescription,
    .run = Run,
};

int Usage(const std::string& problem) { throw tools::UsageError("modem", problem); }

// The default link: in the user's runtime folder, or in a folder of the
// user's own below /tmp (made 0700, refused when it is anyone else's or a
// link).
std::string DefaultLink() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) {
    return std::string(runtime) + "/ostrid-modem";
  }
  const std::string dir = "/tmp/ostrid-modem-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw tools::ToolError("cannot make " + dir + ": " + std::strerror(errno) + " (give --link PATH)");
  }
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    throw tools::ToolError(dir + " is not a private folder of yours (remove it, or give --link PATH)");
  }
  return dir + "/modem";
}

std::string LinkOf(const tools::ParsedArgs& parsed) {
  const std::string link = parsed.Value("--link").value_or("");
  return link.empty() ? DefaultLink() : link;
}

bool ControlAddress(const std::string& link, sockaddr_un* pAddress) {
  const std::string path = link + ".ctl";
  std::memset(pAddress, 0, sizeof *pAddress);
  if (path.size() >= sizeof pAddress->sun_path) return false;
  pAddress->sun_family = AF_UNIX;
  std::memcpy(pAddress->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// ---- the simulator's process ------------------------------------------------

// The member's device root beside the link: PATH.root, absolute.
std::string AbsoluteRoot(const std::string& link) {
  std::string root = link + ".root";
  if (root[0] == '/') return root;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr)
    throw tools::ToolError("cannot read the working folder (give an absolute --link)");
  return std::string(cwd) + "/" + root;
}

class Terminal {
 public:
  // Opens a new pseudo-terminal and points `link` at its slave.
  void Open(const std::string& link) {
    m_master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    char name[128];
    if (!m_master.Valid() || ::grantpt(m_master.Get()) != 0 || ::unlockpt(m_master.Get()) != 0 ||
        ::ptsname_r(m_master.Get(), name, sizeof name) != 0) {
      throw tools::ToolError(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    }
    m_slave = name;
    // Raw from the start, so that nothing the modem writes is changed.
    platform::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio;
    if (slave.Valid() && ::tcgetattr(slave.Get(), &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(slave.Get(), TCSANOW, &tio);
    }
    const std::string temporary = link + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(name, temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
      throw tools::ToolError("cannot make the link " + link + ": " + std::strerror(errno) + " (give --link PATH)");
    }
  }
  void Close() { m_master.Reset(); }
  int Fd() const { return m_master.Get(); }
  const std::string& Slave() const { return m_slave; }

  void Write(const std::vector<simnet::ModemSimulator::Output>& out) {
    for (const auto& piece : out) {
      if (piece.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.delayMs));
      platform::WriteAll(m_master.Get(), piece.bytes.data(), piece.bytes.size());
    }
  }

 private:
  platform::UniqueFd m_master;
  std::string m_slave;
};

// ---- the simulator as a network's member ---------------------------------------

constexpr int kJoinTimeoutMs = 15000;

// The modem's radio side when it is a network's member: it joins with a
// device root of its own, registers a RIL handle at that root's radio
// socket (connecting again whenever the connection ends), and queues what
// the network delivers for the modem's thread, which answers each.
class Member {
 public:
  Member() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_stop(::eventfd(0, EFD_CLOEXEC)) {}
  ~Member() {
    std::uint64_t one = 1;
    if (::write(m_stop.Get(), &one, sizeof one) < 0) {
      // The thread then ends at its next connection's end.
    }
    {
      platform::MutexLock lock(&m_mutex);
      if (m_connection) m_connection->Break();
    }
    if (m_thread.joinable()) m_thread.join();
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Joins the network at `netdir` with the root `root` (made 0700 with its
  // run/ and radio/ when missing) and `number`; starts the handle's thread.
  void Join(const std::string& netdir, const std::string& root, const std::string& number) {
    for (const std::string& dir : {root, root + "/run", root + "/radio"}) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw tools::ToolError("cannot make " + dir + ": " + std::strerror(errno) + " (give another --link PATH)");
      }
    }
    simnet::JoinFrame request;
    request.number = number;
    request.root = root;
    radio::FrameReader::Frame frame;
    std::string problem;
    switch (simnet::CallSocket(netdir + "/" + simnet::kNetworkSocketName, simnet::Encode(request), kJoinTimeoutMs,
                               &frame, &problem)) {
      case simnet::ControlStatus::kNotRunning:
        throw tools::ToolError("no network is running at " + netdir + " (start it with: ostrid network serve)");
      case simnet::ControlStatus::kFailed: throw tools::ToolError(problem);
      case simnet::ControlStatus::kAnswered: break;
    }
    simnet::JoinedFrame reply;
    if (frame.kind != simnet::kNetworkJoined || !simnet::Decode(frame.payload, &reply)) {
      throw tools::ToolError("the network answered with a frame it should not have sent");
    }
    if (reply.status != 0) throw tools::ToolError(reply.text, reply.status);
    m_radio = std::make_unique<ril::SocketRadio>(root + "/" + radio::kSocketName);
    m_thread = std::thread([this] { ReadLoop(); });
  }

  int WakeFd() const { return m_wake.Get(); }

  // What the network delivered since the last call.
  std::vector<radio::DeliverFrame> TakeDeliveries() OSTRID_EXCLUDES(m_mutex) {
    std::uint64_t count = 0;
    if (::read(m_wake.Get(), &count, sizeof count) < 0) {
      // Nothing was signalled.
    }
    platform::MutexLock lock(&m_mutex);
    std::vector<radio::DeliverFrame> taken(m_deliveries.begin(), m_deliveries.end());
    m_deliveries.clear();
    return taken;
  }

  // Hands the network an SMS-SUBMIT the modem sent; false while it cannot.
  // Its answer comes from TakeAnswers.
  bool Submit(const coding::Bytes& tpdu) OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    radio::SubmitFrame submit;
    submit.commandId = m_nextCommand++;
    submit.tpdu = tpdu;
    if (!m_connection || !m_connection->Send(submit)) return false;
    m_awaited.push_back(submit.commandId);
    return true;
  }

  // The network's answers to the sends since the last call, in order: the
  // +CMS ERROR cause of each refused one, nullopt for one it took. A send
  // whose connection ended before its answer came is refused with 38 (the
  // network out of order).
  std::vector<std::optional<int>> TakeAnswers() OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    return std::exchange(m_answers, {});
  }

  // Answers a delivery: S_OK when the modem took the message, else
  // RIL_E_MEMORYCAPACITYEXCEEDED, which the network keeps and delivers
  // again later.
  void Answer(std::uint32_t deliveryId, bool bTaken) OSTRID_EXCLUDES(m_mutex) {
    platform::MutexLock lock(&m_mutex);
    radio::DeliveredFrame answer;
    answer.deliveryId = deliveryId;
    answer.hr = bTaken ? S_OK : RIL_E_MEMORYCAPACITYEXCEEDED;
    if (m_connection) m_connection->Send(answer);
  }

 private:
  void ReadLoop() OSTRID_EXCLUDES(m_mutex) {
    for (;;) {
      std::unique_ptr<ril::Connection> connection;
      radio::RegisterFrame registration;
      registration.index = 1;
      registration.notificationClasses = RIL_NCLASS_MESSAGE;
      if (m_radio->Connect(registration, m_stop.Get(), &connection) == S_OK) {
        ril::Connection* raw = connection.get();
        {
          platform::MutexLock lock(&m_mutex);
          m_connection = std::move(connection);
        }
        Read(raw);
        {
          platform::MutexLock lock(&m_mutex);
          m_connection.reset();
          for (std::size_t i = 0; i < m_awaited.size(); ++i) m_answers.push_back(38);
          m_awaited.clear();
        }
        Signal();
      }
      pollfd pfd{m_stop.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 500) != 0) return;
    }
  }

  // Reads one connection until it ends or the member stops.
  void Read(ril::Connection* connection) OSTRID_EXCLUDES(m_mutex) {
    for (;;) {
      ril::Event event = connection->Next(m_stop.Get());
      if (std::holds_alternative<ril::Ended>(event) || std::holds_alternative<ril::Woken>(event)) return;
      if (const auto* deliver = std::get_if<radio::DeliverFrame>(&event)) {
        {
          platform::MutexLock lock(&m_mutex);
          m_deliveries.push_back(*deliver);
        }
        Signal();
      } else if (const auto* ack = std::get_if<radio::SubmitAckFrame>(&event)) {
        if (FAILED(ack->hr)) Answered(ack->commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(ack->hr));
      } else if (const auto* result = std::get_if<radio::SendResultFrame>(&event)) {
        Answered(result->commandId, result->code, result->word);
      }
    }
  }

  void Signal() {
    std::uint64_t one = 1;
    if (::write(m_wake.Get(), &one, sizeof one) < 0) {
      // The counter is full: the loop is woken already.
    }
  }

  // The network's result for the send `commandId`.
  void Answered(std::uint32_t commandId, std::uint32_t code, std::uint32_t word) OSTRID_EXCLUDES(m_mutex) {
    if (code != RIL_RESULT_OK) {
      std::printf("modem: the network refused a message: error 0x%08X\n", word);
      std::fflush(stdout);
    }
    {
      platform::MutexLock lock(&m_mutex);
      auto it = std::find(m_awaited.begin(), m_awaited.end(), commandId);
      if (it == m_awaited.end()) return;
      m_awaited.erase(it);
      m_answers.push_back(code == RIL_RESULT_OK ? std::nullopt : std::optional<int>(modem::CmsCauseOf(word)));
    }
    Signal();
  }

  const platform::UniqueFd m_wake;  // deliveries or answers are waiting
  const platform::UniqueFd m_stop;  // the member is ending
  std::unique_ptr<ril::SocketRadio> m_radio;
  std::thread m_thread;
  platform::Mutex m_mutex;
  std::unique_ptr<ril::Connection> m_connection OSTRID_GUARDED_BY(m_mutex);
  std::deque<radio::DeliverFrame> m_deliveries OSTRID_GUARDED_BY(m_mutex);
  std::uint32_t m_nextCommand OSTRID_GUARDED_BY(m_mutex) = 1;
  std::deque<std::uint32_t> m_awaited OSTRID_GUARDED_BY(m_mutex);  // sends without an answer yet
  std::vector<std::optional<int>> m_answers OSTRID_GUARDED_BY(m_mutex);
};

// One control line's answer.
std::string Control(const std::string& request, simnet::ModemSimulator* modem, Terminal* terminal,
                    const std::string& link) {
  const std::size_t space = request.find(' ');
  const std::string verb = request.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : request.substr(space + 1);
  if (verb == "deliver") {
    std::vector<coding::Bytes> tpdus;
    for (std::size_t start = 0; start < rest.size();) {
      std::size_t end = rest.find(' ', start);
      if (end == std::string::npos) end = rest.size();
      tpdu::Result<coding::Bytes> bytes = tpdu::ParseHex(rest.substr(start, end - start));
      if (!bytes) return "error: " + bytes.error().Message() + " (check the PDU)";
      tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(*bytes);
      if (!deliver) return "error: " + deliver.error().Message() + " (check the PDU)";
      tpdus.push_back(std::move(bytes).value());
      start = end + 1;
    }
    if (tpdus.empty()) return "error: deliver needs a PDU";
    for (const coding::Bytes& tpdu : tpdus) terminal->Write(modem->Deliver(tpdu));
    return "ok";
  }
  if (verb == "quirk") {
    std::string problem;
    return simnet::ApplyQuirk(rest, &modem->Quirks(), &problem) ? "ok" : "error: " + problem;
  }
  if (verb == "unplug" && (rest.empty() || rest == "hold")) {
    if (terminal->Fd() < 0) return "error: the modem is unplugged already (plug it in with: ostrid modem plug)";
    ::unlink(link.c_str());
    terminal->Close();
    modem->Unplugged();
    if (rest == "hold") return "ok";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    terminal->Open(link);
    std::printf("modem: plugged in again at %s\n", terminal->Slave().c_str());
    std::fflush(stdout);
    return "ok";
  }
  if (verb == "plug") {
    if (terminal->Fd() >= 0) return "error: the modem is plugged in";
    terminal->Open(link);
    std::printf("modem: plugged in again at %s\n", terminal->Slave().c_str());
    std::fflush(stdout);
    return "ok";
  }
  if (verb == "sent") {
    std::string text = "ok";
    for (const coding::Bytes& tpdu : modem->Sent()) {
      text += ' ';
      text += tpdu::FormatHex(tpdu);
    }
    return text;
  }
  return "error: unknown request";
}

void ServeControl(int listenFd, simnet::ModemSimulator* modem, Terminal* terminal, const std::string& link) {
  const platform::UniqueFd fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.Valid()) return;
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlTimeoutMs);
  while (request.find('\n') == std::string::npos && request.size() < 4096) {
    pollfd pfd{fd.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      continue;
    }
    char piece[1024];
    const ssize_t n = ::recv(fd.Get(), piece, sizeof piece, 0);
    if (n <= 0) return;
    request.append(piece, static_cast<std::size_t>(n));
  }
  request.erase(std::min(request.find('\n'), request.size()));
  const std::string answer = Control(request, modem, terminal, link) + "\n";
  platform::SendAll(fd.Get(), answer.data(), answer.size());
}

int Simulate(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kModem, *tools::FindVerb(kModem, "simulate"), args, 1);
  const std::string number = parsed.Value("--number").value_or(kDefaultNumber);
  if (!simnet::ParseNumber(number)) {
    return Usage("bad --number '" + number + "' (digits, after + for an international number, such as " +
                 kDefaultNumber + ")");
  }
  simnet::ModemSimulator modem(number);
  for (const std::string& quirk : parsed.Values("--quirk")) {
    std::string problem;
    if (!simnet::ApplyQuirk(quirk, &modem.Quirks(), &problem)) return Usage(problem);
  }
  const std::string link = LinkOf(parsed);
  sockaddr_un address;
  if (!ControlAddress(link, &address)) return Usage("--link '" + link + "' is too long for a socket beside it");
  auto stop = std::make_shared<simnet::StopSwitch>();
  platform::HandleStopSignals([stop] { stop->Pull(); });

  ::unlink(address.sun_path);
  const platform::UniqueFd listen(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen.Valid() || ::bind(listen.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen.Get(), 8) != 0) {
    throw tools::ToolError(std::string("cannot listen at ") + address.sun_path + ": " + std::strerror(errno));
  }
  std::unique_ptr<Member> member;
  if (const std::optional<std::string> netdir = parsed.Value("--network")) {
    modem.SetLoopBack(false);
    member = std::make_unique<Member>();
    member->Join(*netdir, AbsoluteRoot(link), simnet::ParseNumber(number)->Text());
  }
  Terminal terminal;
  terminal.Open(link);
  std::printf("modem: simulating %s at %s (%s)\n", number.c_str(), link.c_str(), terminal.Slave().c_str());
  std::fflush(stdout);
  std::size_t submitted = 0;
  std::optional<std::uint64_t> awaited;  // the +CMT whose AT+CNMA the network waits on
  auto ackDeadline = std::chrono::steady_clock::now();
  for (;;) {
    pollfd fds[4] = {{stop->WaitFd(), POLLIN, 0},
                     {listen.Get(), POLLIN, 0},
                     {terminal.Fd(), POLLIN, 0},
                     {member ? member->WakeFd() : -1, POLLIN, 0}};
    if (::poll(fds, 4, 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) ServeControl(listen.Get(), &modem, &terminal, link);
    if (fds[2].revents & POLLIN) {
      char piece[512];
      const ssize_t n = ::read(terminal.Fd(), piece, sizeof piece);
      if (n > 0) terminal.Write(modem.Feed(std::string_view(piece, static_cast<std::size_t>(n))));
    } else if (fds[2].revents & (POLLHUP | POLLERR)) {
      // Nobody holds the port: wait for someone to open it.
      ::poll(fds, 1, 100);
    }
    if (!member) continue;
    for (const radio::DeliverFrame& deliver : member->TakeDeliveries()) {
      terminal.Write(modem.Deliver(deliver.tpdu, deliver.deliveryId));
    }
    // A +CMT left unacknowledged too long is refused to the network.
    const auto now = std::chrono::steady_clock::now();
    if (modem.AwaitedAck() != awaited) {
      awaited = modem.AwaitedAck();
      ackDeadline = now + std::chrono::milliseconds(kAckTimeoutMs);
    } else if (awaited && now >= ackDeadline) {
      std::printf("modem: no AT+CNMA within %d s: the message is refused to the network\n", kAckTimeoutMs / 1000);
      std::fflush(stdout);
      terminal.Write(modem.AckTimedOut(*awaited));
    }
    for (const simnet::ModemSimulator::Answer& answer : modem.TakeAnswers()) {
      member->Answer(answer.deliveryId, answer.bTaken);
    }
    // Each send is answered on the terminal once the network answered it.
    for (; submitted < modem.Sent().size(); ++submitted) {
      if (!member->Submit(modem.Sent()[submitted])) {
        std::printf("modem: the network is out of reach: a send is refused\n");
        std::fflush(stdout);
        terminal.Write(modem.SubmitAnswered(38));
      }
    }
    for (const std::optional<int>& cause : member->TakeAnswers()) terminal.Write(modem.SubmitAnswered(cause));
  }
  ::unlink(link.c_str());
  ::unlink(address.sun_path);
  return 0;
}

// Sends one control line to the simulator at the link and returns its answer.
std::string Call(const std::string& link, const std::string& request) {
  sockaddr_un address;
  if (!ControlAddress(link, &address)) throw tools::ToolError("the link " + link + " is too long");
  const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw tools::ToolError("no modem simulator answers at " + link + " (start it with: ostrid modem simulate)");
  }
  const std::string line = request + "\n";
  if (!platform::SendAll(fd.Get(), line.data(), line.size())) throw tools::ToolError("the simulator went away");
  std::string answer;
  for (;;) {
    pollfd pfd{fd.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, kControlTimeoutMs) <= 0) throw tools::ToolError("the simulator did not answer within 5 s");
    char piece[4096];
    const ssize_t n = ::recv(fd.Get(), piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.append(piece, static_cast<std::size_t>(n));
  }
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer.rfind("ok", 0) != 0) throw tools::ToolError(answer.rfind("error: ", 0) == 0 ? answer.substr(7) : answer);
  return answer.size() > 3 ? answer.substr(3) : "";
}

int Run(const std::vector<std::string>& args) {
  const tools::Verb& verb = tools::VerbOrThrow(kModem, args);
  const std::string name = verb.name;
  if (name == "simulate") return Simulate(args);
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kModem, verb, args, 1);
  const std::string link = LinkOf(parsed);
  if (name == "deliver") {
    std::string request = "deliver";
    for (const std::string& pdu : parsed.Values("--pdu")) {
      if (pdu.find_first_of(" \t\n") != std::string::npos) return Usage("bad --pdu '" + pdu + "' (hex, no blanks)");
      request += " " + pdu;
    }
    Call(link, request);
    return 0;
  }
  if (name == "quirk") {
    if (parsed.operands.empty()) return Usage("missing quirk");
    std::string spec;
    for (const std::string& word : parsed.operands) spec += (spec.empty() ? "" : " ") + word;
    simnet::ModemQuirks check;
    std::string problem;
    if (spec.find('\n') != std::string::npos || !simnet::ApplyQuirk(spec, &check, &problem)) return Usage(problem);
    Call(link, "quirk " + spec);
    return 0;
  }
  if (name == "unplug" || name == "plug") {
    Call(link, name == "unplug" && parsed.Has("--hold") ? "unplug hold" : name);
    return 0;
  }
  const std::string sent = Call(link, "sent");
  for (std::size_t start = 0; start < sent.size();) {
    std::size_t end = sent.find(' ', start);
    if (end == std::string::npos) end = sent.size();
    std::printf("%s\n", sent.substr(start, end - start).c_str());
    start = end + 1;
  }
  return 0;
}

const tools::CommandRegistration kRegistration(kModem);

}  // namespace
