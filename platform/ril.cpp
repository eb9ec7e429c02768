// The Radio Interface Layer (see ril.h), with the simulated network as its
// one backend.
//
// Each handle is a Link: one Unix stream connection to the radio, speaking
// the frames of platform/radio_protocol.h, and one thread of this layer that
// owns the connection. That thread reads every frame the radio sends, runs
// every callback of the handle (so a handle's notifications and results come
// in the radio's order), and, when the connection ends, fails the commands in
// flight and connects and registers again every kRetryMs until the radio is
// back or the handle is closed. Callers' threads only write frames
// (RIL_SendMsg) and wait for the acknowledgement the thread hands them.
//
// Locks: a Link's write lock serialises the frames written on its connection
// and guards the descriptor the callers write to; its state lock guards the
// commands in flight and the stop flag. The write lock is taken before the
// state lock, never after it; the handle table's lock is taken alone. No lock
// is held while a callback runs, so a callback may call into the layer: send
// on other handles, close any handle. A send on its own handle is refused,
// since only that handle's thread, busy in the callback, could read the
// radio's acknowledgement.
//
// This layer does not log: the daemon reports what the calls return.
#include "platform/ril.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/gsm7_alphabet.h"
#include "platform/posix_io.h"
#include "platform/radio_protocol.h"
#include "platform/thread_annotations.h"
#include "platform/tpdu.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long connecting and the radio's answer to a registration may take.
constexpr int kConnectTimeoutMs = 5000;
// How long RIL_SendMsg waits for the radio to accept or refuse a submit.
constexpr auto kAckTimeout = std::chrono::seconds(10);
// The pause before each attempt to reach a radio that went away.
constexpr int kRetryMs = 250;
// The longest socket path the system takes (sun_path, its terminator left out).
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// The answer to a TPDU that cannot be decoded; its reason names the field.
constexpr HRESULT kUndecodable = E_INVALIDARG;
// rmdDataCoding.dwMsgClass: 0 when TP-DCS names no class, else the class + 1.
constexpr DWORD kMsgClassBase = 1;

// ---- descriptors ------------------------------------------------------------
using OwnedFd = platform::UniqueFd;

// Writes every byte to a socket (see platform::SendAll).
bool SendAll(int fd, const coding::Bytes& bytes) { return platform::SendAll(fd, bytes.data(), bytes.size()); }

enum class Ready { kData, kWake, kTimeout };

// Waits until fd has something to read (data, its end or an error) or
// wakeFd (when not -1) is readable, for at most timeoutMs (-1: no limit).
Ready WaitReadable(int fd, int wakeFd, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kData;  // let the read report the failure
    if (wakeFd >= 0 && fds[1].revents != 0) return Ready::kWake;
    if (fds[0].revents != 0) return Ready::kData;
    if (n == 0) return Ready::kTimeout;
  }
}

// Reads what is there into frames: false at the end of the stream or on an
// error.
bool ReadInto(int fd, radio::FrameReader& frames) {
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    frames.Feed(coding::ByteView(buffer, static_cast<std::size_t>(n)));
    return true;
  }
}

// ---- the connection's opening -------------------------------------------------

// Connects to the radio at path and registers: S_OK with the connection and
// whatever the radio sent after its answer; the radio's refusal code; or
// RIL_E_RADIONOTAVAILABLE when nothing answers in time (or wakeFd, when not
// -1, turns readable first).
HRESULT OpenLink(const std::string& path, const radio::RegisterFrame& registration, int wakeFd, OwnedFd* pFd,
                 radio::FrameReader* pFrames) {
  if (path.size() > kMaxSocketPath) return RIL_E_RADIONOTAVAILABLE;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return RIL_E_RADIONOTAVAILABLE;
  // Bounds a connect to a full backlog and every later write.
  timeval timeout{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !SendAll(fd.Get(), radio::Encode(registration))) return RIL_E_RADIONOTAVAILABLE;

  radio::FrameReader frames;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    if (std::optional<radio::FrameReader::Frame> frame = frames.Next()) {
      radio::StatusFrame status;
      if (frame->kind != radio::Kind::kRegistered || !radio::Decode(frame->payload, &status)) {
        return RIL_E_RADIONOTAVAILABLE;
      }
      if (FAILED(status.hr)) return status.hr;
      *pFd = std::move(fd);
      *pFrames = std::move(frames);
      return S_OK;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (frames.Failed() || left <= 0) return RIL_E_RADIONOTAVAILABLE;
    if (WaitReadable(fd.Get(), wakeFd, static_cast<int>(left)) != Ready::kData || !ReadInto(fd.Get(), frames)) {
      return RIL_E_RADIONOTAVAILABLE;
    }
  }
}

// ---- records ------------------------------------------------------------------

// Copies text into a record's address, zero-terminated. REQUIRES: it fits.
void CopyAddress(std::u16string_view text, RILADDRESS* pAddress) {
  std::copy(text.begin(), text.end(), pAddress->wszAddress);
  pAddress->wszAddress[text.size()] = 0;
}

// Fills an incoming record from a decoded SMS-DELIVER; the Error names the
// field that does not fit the record.
std::optional<tpdu::Error> FillIncoming(const tpdu::Deliver& deliver, RILMESSAGE* pMsg) {
  std::memset(pMsg, 0, sizeof *pMsg);
  pMsg->cbSize = sizeof(RILMESSAGE);
  pMsg->dwType = RIL_MSGTYPE_IN_DELIVER;

  const tpdu::Address& from = deliver.originatingAddress;
  RILADDRESS& address = pMsg->raOrigAddress;
  address.cbSize = sizeof(RILADDRESS);
  address.dwType = static_cast<DWORD>(from.typeOfNumber);
  address.dwNumPlan = static_cast<DWORD>(from.numberingPlan);
  const std::u16string text = from.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric
                                  ? gsm7::SeptetsToText(from.septets)
                                  : std::u16string(from.digits.begin(), from.digits.end());
  if (text.size() >= RIL_ADDRESS_UNITS) return tpdu::Error{tpdu::Field::kTpOa, "address too long for the record"};
  CopyAddress(text, &address);

  const tpdu::Timestamp utc = tpdu::ToUtc(deliver.serviceCentreTimeStamp);
  SYSTEMTIME& time = pMsg->stSCReceiveTime;
  time.wYear = static_cast<WORD>(utc.year);
  time.wMonth = static_cast<WORD>(utc.month);
  time.wDayOfWeek = static_cast<WORD>(tpdu::DayOfWeek(utc.year, utc.month, utc.day));
  time.wDay = static_cast<WORD>(utc.day);
  time.wHour = static_cast<WORD>(utc.hour);
  time.wMinute = static_cast<WORD>(utc.minute);
  time.wSecond = static_cast<WORD>(utc.second);

  const tpdu::DataCoding coding = tpdu::DecodeDataCoding(deliver.dataCodingScheme);
  RILMSGDCS& dcs = pMsg->rmdDataCoding;
  dcs.cbSize = sizeof(RILMSGDCS);
  // A compressed body is octets whatever its alphabet.
  dcs.dwAlphabet = coding.compressed ? RIL_DCSALPHABET_8BIT : static_cast<DWORD>(coding.alphabet);
  if (coding.messageClass) dcs.dwMsgClass = kMsgClassBase + static_cast<DWORD>(*coding.messageClass);

  const tpdu::UserData& data = deliver.userData;
  if (data.header) {
    if (data.header->size() > RIL_HDR_BYTES) return tpdu::Error{tpdu::Field::kTpUd, "header too long for the record"};
    std::copy(data.header->begin(), data.header->end(), pMsg->rgbHdr);
    pMsg->cbHdrLength = static_cast<DWORD>(data.header->size());
  }
  if (data.body.size() > RIL_MSG_BYTES) return tpdu::Error{tpdu::Field::kTpUd, "body too long for the record"};
  std::copy(data.body.begin(), data.body.end(), pMsg->rgbMsg);
  pMsg->cchMsgLength = static_cast<DWORD>(data.bodyLength);
  return std::nullopt;
}

// The SMS-SUBMIT for an outgoing record; std::nullopt when the record is not
// one or cannot be sent as it is.
std::optional<coding::Bytes> EncodeOutgoing(const RILMESSAGE& msg) {
  if (msg.cbSize != sizeof(RILMESSAGE) || msg.dwType != RIL_MSGTYPE_OUT_SUBMIT) return std::nullopt;
  if (msg.cbHdrLength > RIL_HDR_BYTES) return std::nullopt;

  tpdu::Submit submit;  // TP-MR 0: the network numbers the messages of a device
  tpdu::Address& to = submit.destinationAddress;
  const RILADDRESS& address = msg.raDestAddress;
  switch (address.dwType) {
    case RIL_ADDRTYPE_UNKNOWN: to.typeOfNumber = tpdu::TypeOfNumber::kUnknown; break;
    case RIL_ADDRTYPE_INTERNATIONAL: to.typeOfNumber = tpdu::TypeOfNumber::kInternational; break;
    case RIL_ADDRTYPE_NATIONAL: to.typeOfNumber = tpdu::TypeOfNumber::kNational; break;
    default: return std::nullopt;
  }
  if (address.dwNumPlan > 15) return std::nullopt;
  to.numberingPlan = static_cast<tpdu::NumberingPlan>(address.dwNumPlan);
  std::size_t i = address.wszAddress[0] == u'+' ? 1 : 0;
  for (; i < RIL_ADDRESS_UNITS && address.wszAddress[i] != 0; ++i) {
    const WCHAR unit = address.wszAddress[i];
    if (unit > 0x7F) return std::nullopt;
    to.digits.push_back(static_cast<char>(unit));  // the codec refuses what is no digit
  }
  if (i == RIL_ADDRESS_UNITS || to.digits.empty()) return std::nullopt;

  const RILMSGDCS& dcs = msg.rmdDataCoding;
  tpdu::Alphabet alphabet;
  switch (dcs.dwAlphabet) {
    case RIL_DCSALPHABET_DEFAULT: alphabet = tpdu::Alphabet::kGsm7Bit; break;
    case RIL_DCSALPHABET_8BIT: alphabet = tpdu::Alphabet::kEightBit; break;
    case RIL_DCSALPHABET_UCS2: alphabet = tpdu::Alphabet::kUcs2; break;
    default: return std::nullopt;
  }
  std::optional<tpdu::MessageClass> messageClass;
  if (dcs.dwMsgClass > kMsgClassBase + 3) return std::nullopt;
  if (dcs.dwMsgClass != 0) messageClass = static_cast<tpdu::MessageClass>(dcs.dwMsgClass - kMsgClassBase);
  submit.dataCodingScheme = tpdu::DataCodingOctet(alphabet, messageClass);

  tpdu::UserData& data = submit.userData;
  if (msg.cbHdrLength != 0) data.header.emplace(msg.rgbHdr, msg.rgbHdr + msg.cbHdrLength);
  const std::size_t octets = tpdu::BodyOctets(tpdu::BodyUnitOf(tpdu::DecodeDataCoding(submit.dataCodingScheme)),
                                              msg.cchMsgLength);
  if (octets > RIL_MSG_BYTES) return std::nullopt;
  data.bodyLength = msg.cchMsgLength;
  data.body.assign(msg.rgbMsg, msg.rgbMsg + octets);

  tpdu::Result<coding::Bytes> encoded = tpdu::EncodeSubmit(submit);
  if (!encoded) return std::nullopt;
  return std::move(encoded).value();
}

// ---- a handle -----------------------------------------------------------------

// Fresh positive command ids, shared by every handle of the process.
std::uint32_t NextCommandId() {
  static std::atomic<std::uint32_t> s_last{0};
  std::uint32_t last = s_last.load();
  std::uint32_t next;
  do {
    next = last % 0x7FFFFFFFu + 1;
  } while (!s_last.compare_exchange_weak(last, next));
  return next;
}

// One registration with the radio and the thread that serves it.
class Link {
 public:
  struct Config {
    std::string path;  // the radio's socket
    radio::RegisterFrame registration;
    RILRESULTCALLBACK pfnResult = nullptr;
    RILNOTIFYCALLBACK pfnNotify = nullptr;
    std::uintptr_t param = 0;
  };

  // Takes over a registered connection and what the radio sent after its
  // answer, and the two ends of the wake-up pipe.
  Link(Config config, OwnedFd fd, radio::FrameReader frames, OwnedFd wakeRead, OwnedFd wakeWrite)
      : m_config(std::move(config)),
        m_wakeRead(std::move(wakeRead)),
        m_wakeWrite(std::move(wakeWrite)),
        m_connection(std::move(fd)),
        m_frames(std::move(frames)) {
    platform::MutexLock write(&m_writeMutex);
    m_fd = m_connection.Get();
  }

  // Starts the thread; it holds self and waits until Open. Throws
  // std::system_error when no thread can be made.
  void Start(const std::shared_ptr<Link>& self) {
    m_thread = std::thread([self] { self->Run(); });
    m_threadId = m_thread.get_id();
  }

  // Lets the thread run the handle's callbacks.
  void Open() {
    platform::MutexLock lock(&m_mutex);
    m_bOpen = true;
    m_cv.NotifyAll();
  }

  // Sends an SMS-SUBMIT and waits for the radio to take it: the command id,
  // or the radio's refusal, or RIL_E_RADIONOTAVAILABLE; E_FAIL on the
  // handle's own thread.
  HRESULT Submit(coding::Bytes tpdu) {
    if (std::this_thread::get_id() == m_threadId) return E_FAIL;
    const std::uint32_t id = NextCommandId();
    const coding::Bytes frame = radio::Encode(radio::SubmitFrame{id, std::move(tpdu)});
    {
      platform::MutexLock write(&m_writeMutex);
      if (m_fd < 0) return RIL_E_RADIONOTAVAILABLE;
      {
        platform::MutexLock lock(&m_mutex);
        if (m_bStopping) return RIL_E_RADIONOTAVAILABLE;
        // Before the frame goes, so that an answer however early finds it.
        m_commands[id] = Command{};
      }
      if (!SendAll(m_fd, frame)) {
        // The thread sees the connection end and reconnects.
        ::shutdown(m_fd, SHUT_RDWR);
        platform::MutexLock lock(&m_mutex);
        m_commands.erase(id);
        return RIL_E_RADIONOTAVAILABLE;
      }
    }
    platform::MutexLock lock(&m_mutex);
    const Clock::time_point deadline = Clock::now() + kAckTimeout;
    for (;;) {
      auto it = m_commands.find(id);
      // Gone: its result has been reported.
      if (it == m_commands.end() || it->second.state == Command::kAccepted) return static_cast<HRESULT>(id);
      if (it->second.state == Command::kRefused) {
        HRESULT hr = it->second.hr;
        m_commands.erase(it);
        return hr;
      }
      if (m_bStopping || Clock::now() >= deadline) {
        // Whatever the radio says about it later is ignored.
        const bool bAnswered = it->second.state == Command::kAnswered;
        m_commands.erase(it);
        return bAnswered ? static_cast<HRESULT>(id) : RIL_E_RADIONOTAVAILABLE;
      }
      m_cv.WaitUntil(&m_mutex, deadline);
    }
  }

  // Stops the thread; once it returns no callback runs or will start, but
  // for the one calling it: called on the handle's own thread (from a
  // callback) it lets the thread end by itself after that callback.
  void Close() {
    {
      platform::MutexLock lock(&m_mutex);
      m_bStopping = true;
      m_cv.NotifyAll();
    }
    const std::uint8_t byte = 1;
    ssize_t n;
    do {
      n = ::write(m_wakeWrite.Get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (std::this_thread::get_id() == m_threadId) {
      m_thread.detach();
    } else if (m_thread.joinable()) {
      m_thread.join();
    }
  }

 private:
  // A submit the radio has not finished with.
  struct Command {
    enum State {
      kAwaitingAck,  // sent, nothing back yet
      kAnswered,     // its result came ahead of the acknowledgement and was reported
      kAccepted,     // acknowledged, its result is due
      kRefused,      // refused, or lost with the link before its acknowledgement
    };
    State state = kAwaitingAck;
    HRESULT hr = S_OK;  // kRefused: why
  };

  enum class End { kStopped, kDropped };

  bool Stopping() {
    platform::MutexLock lock(&m_mutex);
    return m_bStopping;
  }

  // The thread: serves the connection, and a new one whenever it ends.
  void Run() {
    {
      platform::MutexLock lock(&m_mutex);
      while (!m_bOpen && !m_bStopping) m_cv.Wait(&m_mutex);
    }
    while (!Stopping()) {
      if (!m_connection.Valid()) {
        if (WaitReadable(m_wakeRead.Get(), -1, kRetryMs) != Ready::kTimeout) continue;
        if (FAILED(OpenLink(m_config.path, m_config.registration, m_wakeRead.Get(), &m_connection, &m_frames))) {
          continue;
        }
        platform::MutexLock write(&m_writeMutex);
        m_fd = m_connection.Get();
      }
      if (Serve() == End::kStopped) break;
      Drop();
    }
    platform::MutexLock write(&m_writeMutex);
    m_fd = -1;
    m_connection.Reset();
  }

  // Handles frames until the connection ends or the handle is closed.
  End Serve() {
    for (;;) {
      while (std::optional<radio::FrameReader::Frame> frame = m_frames.Next()) {
        if (Stopping()) return End::kStopped;
        if (!Handle(*frame)) return End::kDropped;
      }
      if (m_frames.Failed()) return End::kDropped;
      if (WaitReadable(m_connection.Get(), m_wakeRead.Get(), -1) == Ready::kWake) return End::kStopped;
      if (!ReadInto(m_connection.Get(), m_frames)) return End::kDropped;
    }
  }

  // One frame from the radio; false for a protocol error.
  bool Handle(const radio::FrameReader::Frame& frame) {
    switch (frame.kind) {
      case radio::Kind::kSubmitAck: {
        radio::SubmitAckFrame ack;
        if (!radio::Decode(frame.payload, &ack)) return false;
        platform::MutexLock lock(&m_mutex);
        auto it = m_commands.find(ack.commandId);
        if (it == m_commands.end()) return true;
        if (it->second.state == Command::kAwaitingAck) {
          it->second.state = SUCCEEDED(ack.hr) ? Command::kAccepted : Command::kRefused;
          it->second.hr = ack.hr;
        } else if (it->second.state == Command::kAnswered) {
          m_commands.erase(it);
        }
        m_cv.NotifyAll();
        return true;
      }
      case radio::Kind::kSendResult: {
        radio::SendResultFrame result;
        if (!radio::Decode(frame.payload, &result)) return false;
        bool bKnown = false;
        {
          platform::MutexLock lock(&m_mutex);
          auto it = m_commands.find(result.commandId);
          if (it != m_commands.end() && it->second.state == Command::kAccepted) {
            m_commands.erase(it);
            bKnown = true;
          } else if (it != m_commands.end() && it->second.state == Command::kAwaitingAck) {
            // Ahead of its acknowledgement: the sender returns once that
            // comes, after this callback.
            it->second.state = Command::kAnswered;
            bKnown = true;
          }
        }
        if (bKnown) Result(result.code, result.commandId, result.word);
        return true;
      }
      case radio::Kind::kDeliver: {
        radio::DeliverFrame deliver;
        if (!radio::Decode(frame.payload, &deliver)) return false;
        return Deliver(deliver);
      }
      default: return false;
    }
  }

  // Decodes a delivered TPDU, gives it to the notify callback, and answers.
  bool Deliver(const radio::DeliverFrame& deliver) {
    radio::DeliveredFrame answer{deliver.deliveryId, S_OK, {}};
    auto record = std::make_unique<RILMESSAGE>();
    tpdu::Result<tpdu::Deliver> decoded = tpdu::DecodeDeliver(deliver.tpdu);
    std::optional<tpdu::Error> error = decoded ? FillIncoming(*decoded, record.get()) : decoded.error();
    if (error) {
      answer.hr = kUndecodable;
      answer.reason = error->Message();
    } else if ((m_config.registration.notificationClasses & RIL_NCLASS_MESSAGE) != 0 && m_config.pfnNotify) {
      if (Stopping()) return true;
      m_config.pfnNotify(RIL_NOTIFY_MESSAGE, record.get(), sizeof(RILMESSAGE), m_config.param);
    }
    platform::MutexLock write(&m_writeMutex);
    return m_fd >= 0 && SendAll(m_fd, radio::Encode(answer));
  }

  // Runs the result callback unless the handle is being closed.
  void Result(DWORD code, std::uint32_t commandId, DWORD word) {
    if (m_config.pfnResult == nullptr || Stopping()) return;
    m_config.pfnResult(code, static_cast<HRESULT>(commandId), &word, sizeof word, m_config.param);
  }

  // The connection ended: callers stop writing to it, a submit waiting for
  // its acknowledgement fails, and an accepted one gets its result now as
  // RIL_RESULT_ERROR with RIL_E_RADIONOTAVAILABLE (no answer can come for
  // it any more).
  void Drop() {
    std::vector<std::uint32_t> lost;
    {
      platform::MutexLock write(&m_writeMutex);
      m_fd = -1;
      platform::MutexLock lock(&m_mutex);
      for (auto it = m_commands.begin(); it != m_commands.end();) {
        switch (it->second.state) {
          case Command::kAccepted:
            lost.push_back(it->first);
            it = m_commands.erase(it);
            continue;
          case Command::kAnswered: it = m_commands.erase(it); continue;
          case Command::kAwaitingAck:
            it->second.state = Command::kRefused;
            it->second.hr = RIL_E_RADIONOTAVAILABLE;
            break;
          case Command::kRefused: break;
        }
        ++it;
      }
      m_cv.NotifyAll();
    }
    m_connection.Reset();
    m_frames = radio::FrameReader();
    for (std::uint32_t id : lost) Result(RIL_RESULT_ERROR, id, static_cast<DWORD>(RIL_E_RADIONOTAVAILABLE));
  }

  const Config m_config;
  const OwnedFd m_wakeRead;  // readable once Close has been called
  const OwnedFd m_wakeWrite;
  std::thread m_thread;
  // Set before Open, constant after: what the handle's callbacks run on.
  std::thread::id m_threadId;

  // The thread's own: the connection it serves (none while the radio is
  // away) and the frames read from it.
  OwnedFd m_connection;
  radio::FrameReader m_frames;

  platform::Mutex m_writeMutex;
  int m_fd OSTRID_GUARDED_BY(m_writeMutex) = -1;  // m_connection's, or -1 while none is registered

  platform::Mutex m_mutex;
  platform::CondVar m_cv;  // a command's state changed, the handle opened or is closing
  std::map<std::uint32_t, Command> m_commands OSTRID_GUARDED_BY(m_mutex);
  bool m_bOpen OSTRID_GUARDED_BY(m_mutex) = false;
  bool m_bStopping OSTRID_GUARDED_BY(m_mutex) = false;
};

// ---- the handles --------------------------------------------------------------

// The open handles by their value. A handle's value is a serial number that
// is never given again, so a closed handle is never taken for a newer one.
struct HandleTable {
  platform::Mutex mutex;
  std::map<std::uintptr_t, std::shared_ptr<Link>> links OSTRID_GUARDED_BY(mutex);
  std::uintptr_t lastSerial OSTRID_GUARDED_BY(mutex) = 0;
};

// Never destroyed: threads of handles still open at exit may use it.
HandleTable& Handles() {
  static HandleTable* s_table = new HandleTable;
  return *s_table;
}

std::shared_ptr<Link> FindLink(HRIL hRil) {
  HandleTable& table = Handles();
  platform::MutexLock lock(&table.mutex);
  auto it = table.links.find(reinterpret_cast<std::uintptr_t>(hRil));
  return it == table.links.end() ? nullptr : it->second;
}

// OSTRID_RADIO unset, empty or "sim": the simulated network.
bool SimulatedBackend() {
  const char* backend = std::getenv("OSTRID_RADIO");
  return backend == nullptr || *backend == '\0' || std::string_view(backend) == "sim";
}

}  // namespace

HRESULT RIL_Initialize(DWORD dwIndex, RILRESULTCALLBACK pfnResult, RILNOTIFYCALLBACK pfnNotify,
                       DWORD dwNotificationClasses, std::uintptr_t dwParam, HRIL* lphRil) {
  if (dwIndex < 1 || dwIndex > 15 || lphRil == nullptr) return E_INVALIDARG;
  if (!SimulatedBackend()) return E_NOTIMPL;
  const std::string root = platform::DeviceRoot();
  if (root.empty()) return RIL_E_RADIONOTAVAILABLE;
  // The radio's socket is reached only through a run/ that is no link.
  if (!platform::OpenDeviceDir("run", false).Valid() && GetLastError() != ERROR_PATH_NOT_FOUND) {
    return RIL_E_RADIONOTAVAILABLE;
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
  OwnedFd wakeRead(wake[0]);
  OwnedFd wakeWrite(wake[1]);

  Link::Config config{root + "/" + radio::kSocketName, {dwIndex, dwNotificationClasses}, pfnResult, pfnNotify, dwParam};
  OwnedFd fd;
  radio::FrameReader frames;
  HRESULT hr = OpenLink(config.path, config.registration, -1, &fd, &frames);
  if (FAILED(hr)) return hr;

  HandleTable& table = Handles();
  std::shared_ptr<Link> link;
  std::uintptr_t serial;
  try {
    link = std::make_shared<Link>(std::move(config), std::move(fd), std::move(frames), std::move(wakeRead),
                                  std::move(wakeWrite));
    platform::MutexLock lock(&table.mutex);
    serial = ++table.lastSerial;
    table.links.emplace(serial, link);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  try {
    link->Start(link);
  } catch (const std::system_error&) {
    platform::MutexLock lock(&table.mutex);
    table.links.erase(serial);
    return E_OUTOFMEMORY;
  }
  // The thread runs no callback before the handle is stored.
  *lphRil = reinterpret_cast<HRIL>(serial);
  link->Open();
  return S_OK;
}

HRESULT RIL_SendMsg(HRIL hRil, const void* lpBlock, DWORD cbBlock) {
  std::shared_ptr<Link> link = FindLink(hRil);
  if (!link || lpBlock == nullptr || cbBlock != RIL_SENDMSG_BLOCK_SIZE) return E_INVALIDARG;
  const auto* block = static_cast<const std::uint8_t*>(lpBlock);
  DWORD tag;
  std::memcpy(&tag, block, sizeof tag);
  if (tag != RIL_SENDMSG_BLOCK_TAG) return E_INVALIDARG;
  auto record = std::make_unique<RILMESSAGE>();
  std::memcpy(record.get(), block + sizeof tag, sizeof(RILMESSAGE));
  std::optional<coding::Bytes> tpdu = EncodeOutgoing(*record);
  if (!tpdu) return E_INVALIDARG;
  return link->Submit(std::move(*tpdu));
}

HRESULT RIL_Deinitialize(HRIL hRil) {
  std::shared_ptr<Link> link;
  {
    HandleTable& table = Handles();
    platform::MutexLock lock(&table.mutex);
    auto it = table.links.find(reinterpret_cast<std::uintptr_t>(hRil));
    if (it == table.links.end()) return E_INVALIDARG;
    link = std::move(it->second);
    table.links.erase(it);
  }
  link->Close();
  return S_OK;
}
