// The modem broker (see ModemService.h).
#include "network/ModemService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/ril.h"
#include "platform/tpdu.h"

namespace simnet {
namespace {

using Clock = std::chrono::steady_clock;
using modem::Final;

// How long the broker waits for a first OK after opening the port.
constexpr auto kHelloTimeout = std::chrono::milliseconds(1000);
// With kHelloTimeout at one second, a silent modem costs about ten seconds before StartUp gives up
// and the port is closed.
constexpr int kHelloTries = 10;
// The longest one idle Await lasts. When it runs out, ServeOpenPort merely goes round its loop
// again.
constexpr auto kIdleWait = std::chrono::seconds(30);

// An exact lookup, with no rounding to a near speed. An unlisted rate returns false and leaves
// *pSpeed unset, so callers must test the result before using it.
bool SpeedOf(int baud, speed_t* pSpeed) {
  static const std::pair<int, speed_t> kSpeeds[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},
                                                    {57600, B57600},   {115200, B115200}, {230400, B230400},
                                                    {460800, B460800}, {921600, B921600}};
  for (const auto& [value, speed] : kSpeeds) {
    if (value == baud) {
      *pSpeed = speed;
      return true;
    }
  }
  return false;
}

// Rounds up, so a wait that is not zero never shows as "0 s": 1500 ms gives (1500 + 999) / 1000 =
// "2 s", and 1 ms gives "1 s".
std::string Seconds(std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000) + " s"; }

}  // namespace

// Splits "at:PATH[,BAUD]" into *pOptions: "at:/dev/ttyUSB0,9600" gives the path /dev/ttyUSB0 and
// baud 9600. Without a comma the baud already in *pOptions stays as it was.
bool ParseModemSpec(const std::string& spec, ModemOptions* pOptions, std::string* pProblem) {
  if (spec.rfind("at:", 0) != 0 || spec.size() == 3) {
    *pProblem = "bad --modem '" + spec + "' (at:/dev/serial/by-id/NAME[,BAUD])";
    return false;
  }
  std::string path = spec.substr(3);
  // The last comma starts the baud rate, so a path that itself holds a comma must be given with a
  // rate after it; otherwise its tail is read as a rate and refused.
  const std::size_t comma = path.rfind(',');
  if (comma != std::string::npos) {
    const std::string baud = path.substr(comma + 1);
    speed_t speed;
    // The length and digit tests must come before std::stoi, which throws on text that is no
    // number or too large. Seven digits (at most 9999999) fit an int.
    if (baud.empty() || baud.size() > 7 || baud.find_first_not_of("0123456789") != std::string::npos ||
        !SpeedOf(std::stoi(baud), &speed)) {
      *pProblem = "bad baud rate '" + baud + "' in --modem (9600, 19200, 38400, 57600, 115200, 230400, 460800 or " +
                  "921600)";
      return false;
    }
    pOptions->baud = std::stoi(baud);
    path.erase(comma);
  }
  if (path.empty() || path[0] != '/') {
    *pProblem = "the modem's path '" + path + "' is not absolute (give /dev/serial/by-id/NAME)";
    return false;
  }
  pOptions->path = path;
  return true;
}

// Opens the port raw, at the given speed and for exclusive use. Any failure returns an empty
// descriptor with the cause in *pProblem, which Run logs before it tries again.
platform::UniqueFd OpenSerialPort(const std::string& path, int baud, std::string* pProblem) {
  speed_t speed = B115200;
  if (!SpeedOf(baud, &speed)) {
    *pProblem = "unsupported baud rate " + std::to_string(baud);
    return {};
  }
  // O_NOCTTY keeps the modem's line from becoming the process's controlling terminal. O_NONBLOCK
  // keeps open from waiting for a carrier, and makes later reads and writes return EAGAIN instead
  // of blocking; Write and Await rely on that and wait in poll.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    *pProblem = "cannot open " + path + ": " + std::strerror(errno) +
                (errno == EBUSY ? " (another program holds it: stop it or tell the modem manager to leave it)" : "");
    return {};
  }
  termios tio;
  // TIOCEXCL makes later opens of the port by other ordinary programs fail with EBUSY; Run lifts
  // it with TIOCNXCL before closing. Both calls fail on a file that is no terminal, which is how a
  // wrong path shows.
  if (::ioctl(fd.Get(), TIOCEXCL) != 0 || ::tcgetattr(fd.Get(), &tio) != 0) {
    *pProblem = path + " is no serial port: " + std::strerror(errno);
    return {};
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so a missing carrier does not hang up the port, and
  // CREAD enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  // The flush after this drops bytes that came in before raw mode and the speed were set, so the
  // first AT does not meet old input.
  if (::tcsetattr(fd.Get(), TCSANOW, &tio) != 0) {
    *pProblem = "cannot set " + path + " to raw mode: " + std::strerror(errno);
    return {};
  }
  ::tcflush(fd.Get(), TCIOFLUSH);
  return fd;
}

// The eventfd starts at zero and is non-blocking, so the loops that drain it end with a failed
// read once it is empty.
ModemService::ModemService(ModemOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ModemService::~ModemService() = default;

// Adds one to the eventfd's counter. Several wakes before a read merge into one, so a wake says
// only that something changed: the work itself is in m_jobs or m_bStopping, which must be set
// before this call.
void ModemService::Wake() {
  const std::uint64_t one = 1;
  platform::WriteAll(m_wake.Get(), &one, sizeof one);
}

bool ModemService::Stopping() {
  platform::MutexLock lock(&m_mutex);
  return m_bStopping;
}

// The flag is set before the wake, so a thread that wakes finds it. A command in flight does not
// watch m_wake and notices at its next look at Stopping, within about a second.
void ModemService::Stop() {
  {
    platform::MutexLock lock(&m_mutex);
    m_bStopping = true;
  }
  Wake();
}

// ---- the RIL handles' side ----------------------------------------------------

HRESULT ModemService::Register(std::shared_ptr<FrameSink> sink, const radio::RegisterFrame& frame, HandleId* pId) {
  if (frame.index < 1 || frame.index > 15) {
    sink->Send(radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{E_INVALIDARG}));
    return E_INVALIDARG;
  }
  // The lock is held from the answer to the hand-out, so the new handle sees kRegistered before
  // any message, and no delivery can slip in between the insertion and the loop below.
  platform::MutexLock lock(&m_mutex);
  sink->Send(radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{S_OK}));
  *pId = m_nextHandle++;
  m_handles[*pId] = Handle{sink, frame.notificationClasses};
  Log("modem: a RIL handle registered (index " + std::to_string(frame.index) + ")");
  // Messages that found no handle are offered now. HandOut looks at every handle's classes, so a
  // new handle that did not ask for messages leaves them waiting.
  for (auto& [id, delivery] : m_deliveries) {
    if (!delivery.handed) HandOut(id, &delivery);
  }
  if (m_bKept && (frame.notificationClasses & RIL_NCLASS_MESSAGE) != 0) {
    // A device that comes back may take what was left in storage.
    m_bKept = false;
    // Clearing m_bKept first means that several handles registering in a row queue one sweep,
    // until a message is kept again.
    m_jobs.push_back(Job{Job::Kind::kSweep, 0, 0, {}, 0, -1});
    Wake();
  }
  return S_OK;
}

// A handle that leaves counts as one that will not answer. If it was the last one awaited, the
// message is settled on the answers already given, or goes back to waiting when nobody took it or
// reported full storage.
void ModemService::Unregister(HandleId id) {
  bool bWake = false;
  {
    platform::MutexLock lock(&m_mutex);
    m_handles.erase(id);
    for (auto& [deliveryId, delivery] : m_deliveries) {
      // Skips messages this handle did not owe an answer for, and those that other handles have
      // still to answer.
      if (delivery.waiting.erase(id) == 0 || !delivery.waiting.empty()) continue;
      if (delivery.taken || delivery.refusedFull) {
        m_jobs.push_back(Job{Job::Kind::kSettle, 0, 0, {}, deliveryId, -1});
        bWake = true;
      } else {
        delivery.handed = false;  // nobody answered: the next handle gets it
      }
    }
  }
  if (bWake) Wake();
}

// Answers at once whether the TPDU could be decoded and queued; the outcome of the sending follows
// from SendJob through SendResult, under the same commandId.
void ModemService::Submit(HandleId id, const radio::SubmitFrame& frame) {
  const bool bGood = tpdu::DecodeSubmit(frame.tpdu).has_value();
  {
    platform::MutexLock lock(&m_mutex);
    auto handle = m_handles.find(id);
    if (handle == m_handles.end()) return;
    // Sent under the lock and before the job is queued, so the acknowledgement reaches the handle
    // ahead of the result.
    handle->second.sink->Send(radio::Encode(radio::SubmitAckFrame{frame.commandId, bGood ? S_OK : E_INVALIDARG}));
    if (!bGood) return;
    m_jobs.push_back(Job{Job::Kind::kSend, id, frame.commandId, frame.tpdu, 0, -1});
    Log("modem: a message to send is queued (" + std::to_string(m_jobs.size()) + " waiting)");
  }
  Wake();
}

void ModemService::Delivered(HandleId id, const radio::DeliveredFrame& frame) {
  {
    platform::MutexLock lock(&m_mutex);
    auto it = m_deliveries.find(frame.deliveryId);
    // Erasing the handle from `waiting` makes its answer count once: a second answer, or one from
    // a handle that was not offered the message, is dropped here.
    if (it == m_deliveries.end() || it->second.waiting.erase(id) == 0) return;
    // One handle that takes the message is enough, whatever the others say. A refusal other than
    // full storage sets neither flag, and SettleJob then lets the message go as if it had been
    // taken.
    if (SUCCEEDED(frame.hr)) {
      it->second.taken = true;
    } else if (frame.hr == RIL_E_MEMORYCAPACITYEXCEEDED) {
      it->second.refusedFull = true;
      it->second.reason = frame.reason;
    } else {
      Log("modem: a RIL handle refused message " + std::to_string(frame.deliveryId) + ": " + frame.reason);
    }
    // The last answer queues the settling, so the modem gets one verdict for the message however
    // many handles were offered it.
    if (!it->second.waiting.empty()) return;
    m_jobs.push_back(Job{Job::Kind::kSettle, 0, 0, {}, frame.deliveryId, -1});
  }
  Wake();
}

// Offers a message to each handle that asked for the message class and notes whom to wait for. The
// caller holds m_mutex. With no such handle `handed` stays false, which is what makes Register try
// again.
void ModemService::HandOut(std::uint32_t id, Delivery* delivery) {
  for (const auto& [handleId, handle] : m_handles) {
    if ((handle.classes & RIL_NCLASS_MESSAGE) == 0) continue;
    handle.sink->Send(radio::Encode(radio::DeliverFrame{id, delivery->tpdu}));
    delivery->waiting.insert(handleId);
  }
  delivery->handed = !delivery->waiting.empty();
  if (!delivery->handed) Log("modem: message " + std::to_string(id) + " waits for a RIL handle");
}

void ModemService::AddDelivery(coding::Bytes tpdu, bool stored, int index) {
  platform::MutexLock lock(&m_mutex);
  // A stored message can be found twice, by a +CMTI and by a sweep; while its delivery is
  // unsettled the second finding is dropped. The session is compared too, because an index from
  // before the port was reopened may now name another message.
  if (stored) {
    for (const auto& [id, delivery] : m_deliveries) {
      if (delivery.stored && delivery.index == index && delivery.session == m_session) return;  // read already
    }
  }
  const std::uint32_t id = m_nextDelivery++;
  Delivery& delivery = m_deliveries[id];
  delivery.tpdu = std::move(tpdu);
  delivery.stored = stored;
  delivery.index = index;
  delivery.session = m_session;
  Log("modem: message " + std::to_string(id) + (stored ? " (stored at " + std::to_string(index) + ")" : "") + " TPDU " +
      tpdu::FormatHex(delivery.tpdu));
  HandOut(id, &delivery);
}

// The handle may have gone while the modem was sending; its result is then dropped.
void ModemService::SendResult(HandleId handle, std::uint32_t commandId, std::uint32_t code, std::uint32_t word) {
  platform::MutexLock lock(&m_mutex);
  auto it = m_handles.find(handle);
  if (it != m_handles.end()) it->second.sink->Send(radio::Encode(radio::SendResultFrame{commandId, code, word}));
}

// ---- the modem's side ---------------------------------------------------------

bool ModemService::Write(const std::string& bytes, const std::string& shown) {
  // `shown` stands in for the bytes in the log, where control characters such as Ctrl-Z would not
  // be readable.
  Log("modem > " + shown);
  std::size_t done = 0;
  // One deadline covers the whole write. When the output buffer is full, write gives EAGAIN and
  // the loop polls in slices of 100 ms until there is room or the deadline passes.
  const auto deadline = Clock::now() + m_options.commandTimeout;
  while (done < bytes.size()) {
    const ssize_t n = ::write(m_fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (Clock::now() >= deadline) return false;
    pollfd pfd{m_fd.Get(), POLLOUT, 0};
    ::poll(&pfd, 1, 100);
  }
  return true;
}

// Waits for the end of a command, a prompt, a wake, a stop or the deadline. Unsolicited messages
// are handled on the way and do not end the wait. kDone means that a final answer came, not that
// it was OK.
ModemService::Wait ModemService::Await(Clock::time_point deadline, modem::Response* pResponse) {
  for (;;) {
    // Events already parsed go first: one read may have brought several, and poll would not report
    // bytes that the reader has already taken.
    while (std::optional<modem::Event> event = m_reader.Next()) {
      if (event->type == modem::Event::Type::kUnsolicited) {
        OnUnsolicited(event->unsolicited);
      } else if (event->type == modem::Event::Type::kPrompt) {
        return Wait::kPrompt;
      } else {
        if (pResponse != nullptr) *pResponse = std::move(event->response);
        return Wait::kDone;
      }
    }
    if (Stopping()) return Wait::kStopped;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimeout;
    pollfd fds[2] = {{m_fd.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    // While a command is in flight, jobs wait: only the modem is watched.
    const nfds_t count = m_reader.InFlight() ? 1 : 2;
    // Capped at one second so that Stopping is looked at regularly: with 30000 ms left, poll still
    // returns after 1000. After EINTR, revents are still zero and the loop starts again.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return Wait::kLost;
    // The eventfd is left unread here; ServeOpenPort drains it before its next idle wait.
    if (count == 2 && fds[1].revents != 0) return Wait::kWoken;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char piece[512];
    const ssize_t n = ::read(m_fd.Get(), piece, sizeof piece);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Reading nothing after poll reported the port ready is taken as a hang-up, such as an
    // unplugged adapter.
    if (n <= 0) return Wait::kLost;
    m_reader.Feed(std::string_view(piece, static_cast<std::size_t>(n)));
    for (const std::string& line : m_reader.TakeTrace()) Log("modem < " + line);
  }
}

// Sends one command and waits for its answer; a zero timeout means commandTimeout. The reader is
// told of the command before the bytes go out, and is reset after a timeout so that the next
// command can begin.
ModemService::Wait ModemService::Command(const std::string& command, modem::Response* pResponse,
                                         std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) timeout = m_options.commandTimeout;
  m_reader.Begin(command);
  if (!Write(command + "\r", command)) return Wait::kLost;
  const Wait wait = Await(Clock::now() + timeout, pResponse);
  if (wait == Wait::kTimeout) {
    Log("modem: no answer to " + command + " within " + Seconds(timeout));
    m_reader.Abort();
  }
  return wait;
}

// Runs inside Await, possibly in the middle of another command. A +CMT carries its message and
// becomes a delivery directly; a +CMTI gives just a storage index.
void ModemService::OnUnsolicited(const modem::Unsolicited& unsolicited) {
  using Kind = modem::Unsolicited::Kind;
  if (unsolicited.kind == Kind::kCmt || unsolicited.kind == Kind::kCds) {
    tpdu::Result<coding::Bytes> pdu = tpdu::ParseHex(unsolicited.pdu);
    std::optional<coding::Bytes> tpdu = pdu ? modem::SplitSmsc(*pdu) : std::nullopt;
    if (!tpdu) {
      Log("modem: " + unsolicited.line + " came without a PDU it could read: ignored");
      return;
    }
    if (unsolicited.kind == Kind::kCds) return;  // status reports are not asked for
    AddDelivery(std::move(*tpdu), false, -1);
    return;
  }
  if (unsolicited.kind == Kind::kCmti && unsolicited.index >= 0) {
    {
      platform::MutexLock lock(&m_mutex);
      // Queued and not read here, because AT+CMGR must not be sent while another command awaits
      // its answer.
      m_jobs.push_back(Job{Job::Kind::kRead, 0, 0, {}, 0, unsolicited.index});
    }
    Wake();
  }
}

// Settles how the modem announces new messages: mt 2 brings the message itself (+CMT), mt 1 stores
// it and sends its index (+CMTI).
bool ModemService::ChooseIndications() {
  modem::Response response;
  std::optional<modem::Indications> chosen;
  // After a timeout `response` has no lines, so the default below is used; only a lost port ends
  // it here.
  if (Command("AT+CNMI=?", &response) == Wait::kLost) return false;
  for (const std::string& line : response.lines) chosen = modem::ChooseIndications(line, m_bCnma);
  if (!chosen) {
    chosen = modem::Indications{};
    chosen->mt = m_bCnma ? 2 : 1;
  }
  Wait wait = Command("AT+CNMI=" + chosen->Arguments(), &response);
  // A modem may list mt 2 and still refuse it; storage with +CMTI is the second try.
  if (wait == Wait::kDone && response.final != Final::kOk && chosen->mt == 2) {
    chosen->mt = 1;
    wait = Command("AT+CNMI=" + chosen->Arguments(), &response);
  }
  if (wait != Wait::kDone) return false;
  if (response.final != Final::kOk) {
    Log("modem: the modem refuses every new-message indication (AT+CNMI), which the broker needs");
    return false;
  }
  m_indications = *chosen;
  // Messages that arrive through storage are settled by deleting them, so AT+CNMA is not used for
  // them.
  if (m_indications.mt != 2) m_bCnma = false;
  return true;
}

// Brings a freshly opened modem to a known state. False makes ServeOpenPort return, and Run then
// closes the port and begins again. Where just the Wait is tested, a modem that answers ERROR is
// accepted.
bool ModemService::StartUp() {
  modem::Response response;
  bool bHello = false;
  for (int i = 0; i < kHelloTries && !bHello; ++i) {
    const Wait wait = Command("AT", &response, kHelloTimeout);
    if (wait == Wait::kLost || wait == Wait::kStopped) return false;
    bHello = wait == Wait::kDone && response.final == Final::kOk;
  }
  if (!bHello) {
    Log("modem: " + m_options.path + " does not answer AT (check the port and its speed)");
    return false;
  }
  if (Command("ATE0", &response) != Wait::kDone || Command("AT+CMEE=1", &response) != Wait::kDone) return false;
  if (Command("AT+CPIN?", &response) != Wait::kDone) return false;
  if (response.final != Final::kOk || response.lines.empty() || response.lines[0].find("READY") == std::string::npos) {
    Log("modem: the SIM is not ready (unlock it); trying again");
    return false;
  }
  if (Command("AT+CMGF=0", &response) != Wait::kDone) return false;
  if (response.final != Final::kOk) {
    Log("modem: the modem refuses PDU mode (AT+CMGF=0), which the broker needs");
    return false;
  }
  // Service 1 is what allows AT+CNMA. The first number of the answer says whether it covers
  // incoming messages: "+CSMS: 1,1,1" sets m_bCnma and "+CSMS: 0,1,1" does not.
  if (Command("AT+CSMS=1", &response) != Wait::kDone) return false;
  m_bCnma = false;
  if (response.final == Final::kOk) {
    for (const std::string& line : response.lines) {
      const std::vector<int> values = modem::Integers(line);
      m_bCnma = !values.empty() && values[0] == 1;
    }
  } else if (Command("AT+CSMS=0", &response) != Wait::kDone) {
    return false;
  }
  // Storage is chosen before the indications and the first sweep, so that both work on the same
  // one.
  if (Command("AT+CPMS=?", &response) != Wait::kDone) return false;
  std::string storage;
  for (const std::string& line : response.lines) storage = modem::ChooseStorage(line);
  if (!storage.empty() && Command("AT+CPMS=" + storage, &response) != Wait::kDone) return false;
  if (!ChooseIndications()) return false;
  // These answers are not used by the code; they appear in the log through Await's trace.
  for (const char* command : {"AT+CSCA?", "AT+CNUM", "AT+CREG?"}) {
    if (Command(command, &response) != Wait::kDone) return false;
  }
  Log("modem: ready on " + m_options.path + " (new messages as " + (m_indications.mt == 2 ? "+CMT" : "+CMTI") + ")");
  return true;
}

// Lists everything stored (4 means all in PDU mode), where each header line is followed by its
// PDU. In "+CMGL: 3,1,,24" the first number, 3, is the index that SettleJob later deletes. An
// unreadable PDU is skipped and stays stored.
bool ModemService::Sweep() {
  modem::Response response;
  if (Command("AT+CMGL=4", &response) != Wait::kDone) return false;
  for (std::size_t i = 0; i + 1 < response.lines.size(); ++i) {
    if (response.lines[i].rfind("+CMGL:", 0) != 0) continue;
    const std::vector<int> values = modem::Integers(response.lines[i]);
    tpdu::Result<coding::Bytes> pdu = tpdu::ParseHex(response.lines[i + 1]);
    std::optional<coding::Bytes> tpdu = pdu ? modem::SplitSmsc(*pdu) : std::nullopt;
    if (values.empty() || !tpdu) continue;
    AddDelivery(std::move(*tpdu), true, values[0]);
    ++i;
  }
  return true;
}

void ModemService::Kept(std::uint32_t deliveryId, const std::string& reason) {
  {
    platform::MutexLock lock(&m_mutex);
    m_bKept = true;
  }
  // A sweep already planned is kept, so several refused messages share one and a later refusal
  // does not push it back.
  if (!m_sweepAt) m_sweepAt = Clock::now() + m_retryWait;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_sweepAt - Clock::now());
  Log("modem: message " + std::to_string(deliveryId) + " stays in the modem's storage (not taken" +
      (reason.empty() ? "" : ": " + reason) + "); it is offered again in " +
      Seconds(std::max(left, std::chrono::milliseconds(0))));
}

Clock::time_point ModemService::IdleDeadline() const {
  const Clock::time_point idle = Clock::now() + kIdleWait;
  return m_sweepAt && *m_sweepAt < idle ? *m_sweepAt : idle;
}

// Sends one message in two steps: the command with its length, then, at the modem's prompt, the
// PDU ended by Ctrl-Z. Each path sends the handle one result; false means the port is lost.
bool ModemService::SendJob(const Job& job) {
  // The length counts the TPDU's octets alone, without the service centre address that may precede
  // them in the PDU.
  const std::string command = "AT+CMGS=" + std::to_string(job.tpdu.size());
  m_reader.Begin(command, true);
  if (!Write(command + "\r", command)) {
    SendResult(job.handle, job.commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(RIL_E_RADIONOTAVAILABLE));
    return false;
  }
  modem::Response response;
  Wait wait = Await(Clock::now() + m_options.promptTimeout, &response);
  std::chrono::milliseconds bound = m_options.promptTimeout;
  if (wait == Wait::kPrompt) {
    const std::string pdu = modem::SubmitPdu(job.tpdu);
    m_reader.BodySent(pdu);
    if (!Write(pdu + "\x1A", pdu + "<Ctrl-Z>")) wait = Wait::kLost;
    // `wait` still being kPrompt means the body was written; this second wait has the
    // longer-running submission as its bound, not the prompt.
    if (wait == Wait::kPrompt) wait = Await(Clock::now() + m_options.submitTimeout, &response);
    bound = m_options.submitTimeout;
  }
  if (wait == Wait::kTimeout) {
    Log("modem: no answer to " + command + " within " + Seconds(bound) + ": aborted with ESC");
    m_reader.Abort();
    // ESC cancels a modem still waiting for the body. The handle gets kNoAnswerWord, which sets
    // this case apart from a refusal and from a lost port.
    Write("\x1B", "<ESC>");
    SendResult(job.handle, job.commandId, RIL_RESULT_ERROR, modem::kNoAnswerWord);
    modem::Response ignored;
    return Command("AT", &ignored, kHelloTimeout) != Wait::kLost;  // a late answer ends here
  }
  if (wait != Wait::kDone) {
    SendResult(job.handle, job.commandId, RIL_RESULT_ERROR, static_cast<std::uint32_t>(RIL_E_RADIONOTAVAILABLE));
    // A stop leaves the port usable, so this returns true and ServeOpenPort ends on m_bStopping.
    return wait != Wait::kLost;
  }
  if (response.final == Final::kOk) {
    std::uint32_t reference = 0;
    for (const std::string& line : response.lines) {
      const std::vector<int> values = modem::Integers(line);
      // TP-MR is one octet, hence the mask: "+CMGS: 300" would give 44. Without a +CMGS line the
      // reference stays 0.
      if (line.rfind("+CMGS:", 0) == 0 && !values.empty()) reference = static_cast<std::uint32_t>(values[0] & 0xFF);
    }
    SendResult(job.handle, job.commandId, RIL_RESULT_OK, reference);
  } else {
    SendResult(job.handle, job.commandId, RIL_RESULT_ERROR,
               response.final == Final::kCmsError ? modem::CmsErrorWord(response.code) : modem::kPlainErrorWord);
  }
  return true;
}

// Tells the modem what became of a message: a stored one is deleted or kept, a direct one is
// acknowledged or refused.
bool ModemService::SettleJob(const Job& job) {
  Delivery delivery;
  std::uint64_t session = 0;
  {
    platform::MutexLock lock(&m_mutex);
    auto it = m_deliveries.find(job.deliveryId);
    if (it == m_deliveries.end()) return true;
    // Taken out of the map before any command, so the lock is not held while the modem answers.
    // For a kept message the removal also lets the next sweep offer the same index again, which
    // AddDelivery would otherwise skip.
    delivery = std::move(it->second);
    m_deliveries.erase(it);
    session = m_session;
  }
  // A message is kept only when nobody took it and at least one handle reported full storage.
  const bool bKeep = !delivery.taken && delivery.refusedFull;
  modem::Response response;
  if (delivery.stored) {
    if (bKeep) {
      Kept(job.deliveryId, delivery.reason);
      return true;
    }
    if (delivery.taken) m_retryWait = m_options.retryInterval;  // taken again: waits start over
    return Command("AT+CMGD=" + std::to_string(delivery.index), &response) != Wait::kLost;
  }
  // An acknowledgement belongs to the connection the message came on; after a reopening the modem
  // no longer waits for it.
  if (!m_bCnma || delivery.session != session) return true;  // nothing to acknowledge
  // AT+CNMA confirms the message to the network, while AT+CNMA=2 reports that it was not received.
  const Wait wait = Command(bKeep ? "AT+CNMA=2" : "AT+CNMA", &response);
  if (wait != Wait::kDone) return wait != Wait::kLost;
  if (response.final == Final::kOk) return true;
  // Too late or not supported: the modem may have stopped routing.
  Log("modem: the acknowledgement was refused: checking the new-message indications");
  if (Command("AT+CNMI?", &response) == Wait::kLost) return false;
  const std::string expected = "+CNMI: " + m_indications.Arguments();
  bool bArmed = false;
  for (const std::string& line : response.lines) bArmed = bArmed || line.rfind(expected, 0) == 0;
  if (response.final == Final::kCmsError && response.code == 340) return true;  // no acknowledgement was expected
  if (bArmed && response.final == Final::kOk) {
    m_bCnma = false;  // it routes without: use storage from now on
    m_indications.mt = 1;
  }
  // Sends the changed arguments when mt has just become 1, and otherwise the former ones again to
  // restore the routing.
  return Command("AT+CNMI=" + m_indications.Arguments(), &response) != Wait::kLost;
}

// Fetches the message a +CMTI announced. A slot that is empty or unreadable gives no delivery, and
// one already pending is dropped by AddDelivery.
bool ModemService::ReadJob(const Job& job) {
  modem::Response response;
  const Wait wait = Command("AT+CMGR=" + std::to_string(job.index), &response);
  if (wait != Wait::kDone) return wait != Wait::kLost;
  for (std::size_t i = 0; i + 1 < response.lines.size(); ++i) {
    if (response.lines[i].rfind("+CMGR:", 0) != 0) continue;
    tpdu::Result<coding::Bytes> pdu = tpdu::ParseHex(response.lines[i + 1]);
    std::optional<coding::Bytes> tpdu = pdu ? modem::SplitSmsc(*pdu) : std::nullopt;
    if (tpdu) AddDelivery(std::move(*tpdu), true, job.index);
    break;
  }
  return true;
}

bool ModemService::RunJob(const Job& job) {
  switch (job.kind) {
    case Job::Kind::kSend: return SendJob(job);
    case Job::Kind::kSettle: return SettleJob(job);
    case Job::Kind::kRead: return ReadJob(job);
    // This sweep offers everything stored, so the planned one is cancelled; the retry wait is not
    // doubled as it is for a timed sweep.
    case Job::Kind::kSweep: m_sweepAt.reset(); return Sweep();
  }
  return true;
}

// Serves one opening of the port until it is lost or the service stops. Jobs run one at a time on
// this thread, so commands do not overlap. Jobs still queued when it returns stay in m_jobs for
// the next opening.
void ModemService::ServeOpenPort() {
  m_sweepAt.reset();
  m_retryWait = m_options.retryInterval;
  {
    platform::MutexLock lock(&m_mutex);
    m_bKept = false;  // the start-up sweep offers everything stored
  }
  if (!StartUp() || !Sweep()) return;
  for (;;) {
    if (m_sweepAt && Clock::now() >= *m_sweepAt) {
      m_sweepAt.reset();
      // The wait doubles up to 16 times the interval: with 60 s it goes 60, 120, 240, 480, 960 and
      // stays there until a stored message is taken.
      m_retryWait = std::min(m_retryWait * 2, m_options.retryInterval * 16);
      {
        platform::MutexLock lock(&m_mutex);
        m_bKept = false;
      }
      Log("modem: offering again what stays in the modem's storage");
      if (!Sweep()) return;
    }
    std::optional<Job> job;
    {
      platform::MutexLock lock(&m_mutex);
      if (m_bStopping) return;
      if (!m_jobs.empty()) {
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
    }
    if (job) {
      if (!RunJob(*job)) return;
      continue;
    }
    std::uint64_t count = 0;
    // Drained first, then the queue is looked at again. A job added before the drain is found by
    // that check, and one added after it leaves the eventfd readable; in the other order a job
    // could sit until the idle wait ends.
    while (::read(m_wake.Get(), &count, sizeof count) > 0) {
    }
    {
      platform::MutexLock lock(&m_mutex);
      if (!m_jobs.empty() || m_bStopping) continue;
    }
    const Wait wait = Await(IdleDeadline(), nullptr);
    if (wait == Wait::kLost || wait == Wait::kStopped) return;
  }
}

// Keeps the port open for as long as the service runs, opening it again after each loss or
// failure.
void ModemService::Run() {
  std::string lastProblem;
  while (!Stopping()) {
    std::string problem;
    m_fd = OpenSerialPort(m_options.path, m_options.baud, &problem);
    if (m_fd.Valid()) {
      lastProblem.clear();
      {
        platform::MutexLock lock(&m_mutex);
        // A new session number makes indexes and acknowledgements from the earlier connection
        // recognisable as old.
        ++m_session;
      }
      Log("modem: opened " + m_options.path + " at " + std::to_string(m_options.baud) + " baud");
      // A new reader, so that half a line or a command left from the lost connection does not mix
      // with the new one.
      m_reader = modem::AtReader();
      ServeOpenPort();
      ::ioctl(m_fd.Get(), TIOCNXCL);
      m_fd.Reset();
      if (Stopping()) break;
      Log("modem: lost " + m_options.path + ": opening it again");
    } else if (problem != lastProblem) {
      Log("modem: " + problem + "; trying again every " + Seconds(m_options.reopenInterval));
      // Remembered so that the same problem is logged once and not at every try; a successful
      // opening clears it.
      lastProblem = problem;
    }
    // Sleeps until the next try, or less when Stop or a new job wakes it. The drain below keeps an
    // old wake from cutting the following sleep short.
    pollfd pfd{m_wake.Get(), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(m_options.reopenInterval.count()));
    std::uint64_t count = 0;
    while (::read(m_wake.Get(), &count, sizeof count) > 0) {
    }
  }
}

}  // namespace simnet
