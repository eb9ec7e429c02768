// The Radio Interface Layer against a fake radio in the test: a Unix socket
// server at the device's radio socket speaking the radio link's frames.
// Registration accepted, refused with the radio's code, and no radio;
// hand-written SMS-DELIVER TPDUs turned into exact incoming records, and
// undecodable ones refused naming the field; the order of notifications;
// the exact SMS-SUBMIT TPDU for records as the daemon's sender fills them;
// acknowledgements and results, also a result ahead of its acknowledgement;
// sending from a notification; the radio going away and coming back; RIL_Deinitialize, also from a
// callback; several handles on one index.
// ctest-label: concurrent
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;

// Long enough that only a broken layer runs into it.
constexpr auto kPatience = std::chrono::seconds(20);

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

// The radio's socket in the current device, its folder made.
std::string RadioSocketPath() {
  EXPECT_FALSE(platform::DeviceSubdir("run").empty());
  return platform::DeviceRoot() + "/" + radio::kSocketName;
}

bool WriteAllTo(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the fake radio -------------------------------------------------------------

// Listens at the device's radio socket and serves each connection on a
// thread of its own. Registrations get the configured answer; each submit
// gets the frames the configured answer gives; deliveries are sent on
// request and their answers collected. Destroying it closes every connection
// and removes the socket, as a radio that ends.
class FakeRadio {
 public:
  // The frames sent back for a submit.
  using SubmitAnswer = std::function<std::vector<Bytes>(const radio::SubmitFrame&)>;

  FakeRadio() : m_path(RadioSocketPath()) {
    int wake[2];
    EXPECT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    ::unlink(m_path.c_str());
    EXPECT_EQ(::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << m_path;
    EXPECT_EQ(::listen(m_listenFd, 16), 0);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
  }

  ~FakeRadio() {
    char byte = 1;
    EXPECT_EQ(::write(m_wakeWrite, &byte, 1), 1);
    m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connections = m_connections;
    }
    for (auto& connection : connections) {
      connection->thread.join();
      ::close(connection->fd);
    }
    ::close(m_listenFd);
    ::unlink(m_path.c_str());
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
  }

  FakeRadio(const FakeRadio&) = delete;
  FakeRadio& operator=(const FakeRadio&) = delete;

  // The answer to registrations from now on: a status, or none (the
  // connection is closed instead).
  void AnswerRegistrations(std::optional<HRESULT> hr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registrationAnswer = hr;
  }

  void AnswerSubmits(SubmitAnswer answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_submitAnswer = std::move(answer);
  }

  // The registration of the connection with this number (from 0, in the
  // order they came), once it has come.
  std::optional<radio::RegisterFrame> Registration(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, [&] { return n < m_connections.size() && m_connections[n]->registration; })) {
      ADD_FAILURE() << "no registration " << n;
      return std::nullopt;
    }
    return m_connections[n]->registration;
  }

  // The submits received on every connection, once there are n of them.
  std::vector<radio::SubmitFrame> Submits(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, [&] { return m_submits.size() >= n; })) ADD_FAILURE() << "no submit " << n;
    return m_submits;
  }

  // Sends an SMS-DELIVER frame for each TPDU to connection n in one write
  // and gives their answers, in the order they came, once all have come or
  // the layer has closed the connection.
  std::vector<radio::DeliveredFrame> Deliver(std::size_t n, const std::vector<Bytes>& tpdus) {
    std::shared_ptr<Connection> connection = ConnectionAt(n);
    if (!connection) return {};
    Bytes frames;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connection->delivered.clear();
      for (const Bytes& tpdu : tpdus) {
        Bytes frame = radio::Encode(radio::DeliverFrame{++m_lastDeliveryId, tpdu});
        frames.insert(frames.end(), frame.begin(), frame.end());
      }
    }
    EXPECT_TRUE(WriteAllTo(connection->fd, frames));
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience,
                       [&] { return connection->delivered.size() >= tpdus.size() || connection->bClosed; })) {
      ADD_FAILURE() << "deliveries not answered";
    }
    return connection->delivered;
  }

  radio::DeliveredFrame DeliverOne(std::size_t n, const Bytes& tpdu) {
    std::vector<radio::DeliveredFrame> answers = Deliver(n, {tpdu});
    return answers.empty() ? radio::DeliveredFrame{} : answers[0];
  }

  // True once the layer has closed connection n.
  bool Closed(std::size_t n) {
    std::shared_ptr<Connection> connection = ConnectionAt(n);
    std::unique_lock<std::mutex> lock(m_mutex);
    return connection && m_cv.wait_for(lock, kPatience, [&] { return connection->bClosed; });
  }

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::optional<radio::RegisterFrame> registration;
    std::vector<radio::DeliveredFrame> delivered;
    bool bClosed = false;
  };

  std::shared_ptr<Connection> ConnectionAt(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, [&] { return n < m_connections.size(); })) {
      ADD_FAILURE() << "no connection " << n;
      return nullptr;
    }
    return m_connections[n];
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto connection = std::make_shared<Connection>();
      connection->fd = fd;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections.push_back(connection);
      connection->thread = std::thread([this, connection] { Serve(*connection); });
      m_cv.notify_all();
    }
  }

  void Serve(Connection& connection) {
    radio::FrameReader frames;
    for (;;) {
      pollfd fds[2] = {{connection.fd, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      std::uint8_t buffer[4096];
      ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      frames.Feed(coding::ByteView(buffer, static_cast<std::size_t>(n)));
      bool bOpen = true;
      while (std::optional<radio::FrameReader::Frame> frame = frames.Next()) {
        bOpen = bOpen && Handle(connection, *frame);
      }
      if (!bOpen || frames.Failed()) break;
    }
    ::shutdown(connection.fd, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_mutex);
    connection.bClosed = true;
    m_cv.notify_all();
  }

  // False when the connection is to be closed.
  bool Handle(Connection& connection, const radio::FrameReader::Frame& frame) {
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (frame.kind) {
      case radio::Kind::kRegister: {
        radio::RegisterFrame registration;
        EXPECT_TRUE(radio::Decode(frame.payload, &registration));
        connection.registration = registration;
        m_cv.notify_all();
        if (!m_registrationAnswer) return false;
        return WriteAllTo(connection.fd, radio::Encode(radio::Kind::kRegistered, {*m_registrationAnswer})) &&
               SUCCEEDED(*m_registrationAnswer);
      }
      case radio::Kind::kSubmit: {
        radio::SubmitFrame submit;
        EXPECT_TRUE(radio::Decode(frame.payload, &submit));
        m_submits.push_back(submit);
        m_cv.notify_all();
        Bytes answer;
        if (m_submitAnswer) {
          for (const Bytes& part : m_submitAnswer(submit)) answer.insert(answer.end(), part.begin(), part.end());
        }
        return WriteAllTo(connection.fd, answer);
      }
      case radio::Kind::kDelivered: {
        radio::DeliveredFrame delivered;
        EXPECT_TRUE(radio::Decode(frame.payload, &delivered));
        connection.delivered.push_back(delivered);
        m_cv.notify_all();
        return true;
      }
      default:
        ADD_FAILURE() << "unexpected frame kind " << static_cast<int>(frame.kind);
        return false;
    }
  }

  const std::string m_path;
  int m_listenFd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::thread m_acceptThread;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::shared_ptr<Connection>> m_connections;
  std::vector<radio::SubmitFrame> m_submits;
  std::optional<HRESULT> m_registrationAnswer = S_OK;
  SubmitAnswer m_submitAnswer;
  std::uint32_t m_lastDeliveryId = 0;
};

// Acknowledges every submit and reports its result at once.
FakeRadio::SubmitAnswer AckAndResult(HRESULT ack, DWORD code, DWORD word) {
  return [=](const radio::SubmitFrame& submit) {
    std::vector<Bytes> frames{radio::Encode(radio::SubmitAckFrame{submit.commandId, ack})};
    if (SUCCEEDED(ack)) frames.push_back(radio::Encode(radio::SendResultFrame{submit.commandId, code, word}));
    return frames;
  };
}

// ---- recording callbacks -----------------------------------------------------------

struct Notification {
  DWORD code;
  DWORD cbData;
  RILMESSAGE msg;
};

struct ResultCall {
  DWORD code;
  HRESULT cmdId;
  DWORD cbData;
  DWORD word;
  bool operator==(const ResultCall&) const = default;
};

// What a handle's callbacks were given; the user parameter points to it.
class Recorder {
 public:
  static void Notify(DWORD code, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    auto* self = reinterpret_cast<Recorder*>(dwParam);
    Notification note{code, cbData, {}};
    if (cbData == sizeof(RILMESSAGE)) std::memcpy(&note.msg, lpData, sizeof note.msg);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_notes.push_back(note);
      hook = self->m_onNotify;
      self->m_cv.notify_all();
    }
    if (hook) hook();
  }

  static void Result(DWORD code, HRESULT cmdId, const void* lpData, DWORD cbData, std::uintptr_t dwParam) {
    auto* self = reinterpret_cast<Recorder*>(dwParam);
    DWORD word = 0;
    if (cbData >= sizeof word) std::memcpy(&word, lpData, sizeof word);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_results.push_back({code, cmdId, cbData, word});
    self->m_cv.notify_all();
  }

  std::uintptr_t Param() { return reinterpret_cast<std::uintptr_t>(this); }

  // Runs after each notification has been recorded, on the layer's thread.
  void OnNotify(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onNotify = std::move(hook);
  }

  std::vector<Notification> Notes() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notes;
  }

  // The results so far, once there are at least n.
  std::vector<ResultCall> Results(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, kPatience, [&] { return m_results.size() >= n; })) ADD_FAILURE() << "no result " << n;
    return m_results;
  }

  std::vector<ResultCall> ResultsNow() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Notification> m_notes;
  std::vector<ResultCall> m_results;
  std::function<void()> m_onNotify;
};

HRIL Open(Recorder& recorder, DWORD index = 1, DWORD classes = RIL_NCLASS_MESSAGE) {
  HRIL handle = nullptr;
  EXPECT_EQ(RIL_Initialize(index, Recorder::Result, Recorder::Notify, classes, recorder.Param(), &handle), S_OK);
  EXPECT_NE(handle, nullptr);
  return handle;
}

// ---- records ----------------------------------------------------------------------

void SetAddress(RILADDRESS* address, const std::u16string& text) {
  std::copy(text.begin(), text.end(), address->wszAddress);
}

struct IncomingFields {
  DWORD addrType;
  DWORD numPlan;
  std::u16string address;
  SYSTEMTIME time;
  DWORD alphabet;
  DWORD msgClass;
  Bytes header;
  DWORD cchMsg;
  Bytes body;
};

// The whole incoming record the layer is to give for these fields.
RILMESSAGE IncomingRecord(const IncomingFields& f) {
  RILMESSAGE msg{};
  msg.cbSize = 2756;
  msg.dwType = RIL_MSGTYPE_IN_DELIVER;
  msg.raOrigAddress.cbSize = 528;
  msg.raOrigAddress.dwType = f.addrType;
  msg.raOrigAddress.dwNumPlan = f.numPlan;
  SetAddress(&msg.raOrigAddress, f.address);
  msg.stSCReceiveTime = f.time;
  msg.rmdDataCoding.cbSize = 32;
  msg.rmdDataCoding.dwAlphabet = f.alphabet;
  msg.rmdDataCoding.dwMsgClass = f.msgClass;
  msg.cbHdrLength = static_cast<DWORD>(f.header.size());
  std::copy(f.header.begin(), f.header.end(), msg.rgbHdr);
  msg.cchMsgLength = f.cchMsg;
  std::copy(f.body.begin(), f.body.end(), msg.rgbMsg);
  return msg;
}

void ExpectRecord(const RILMESSAGE& actual, const RILMESSAGE& expected) {
  EXPECT_EQ(actual.raOrigAddress.dwType, expected.raOrigAddress.dwType);
  EXPECT_EQ(actual.raOrigAddress.dwNumPlan, expected.raOrigAddress.dwNumPlan);
  EXPECT_EQ(std::u16string(actual.raOrigAddress.wszAddress), std::u16string(expected.raOrigAddress.wszAddress));
  const SYSTEMTIME& t = actual.stSCReceiveTime;
  const SYSTEMTIME& e = expected.stSCReceiveTime;
  EXPECT_EQ(std::vector<WORD>({t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond}),
            std::vector<WORD>({e.wYear, e.wMonth, e.wDayOfWeek, e.wDay, e.wHour, e.wMinute, e.wSecond}));
  EXPECT_EQ(actual.rmdDataCoding.dwAlphabet, expected.rmdDataCoding.dwAlphabet);
  EXPECT_EQ(actual.rmdDataCoding.dwMsgClass, expected.rmdDataCoding.dwMsgClass);
  EXPECT_EQ(Bytes(actual.rgbHdr, actual.rgbHdr + actual.cbHdrLength),
            Bytes(expected.rgbHdr, expected.rgbHdr + expected.cbHdrLength));
  EXPECT_EQ(actual.cchMsgLength, expected.cchMsgLength);
  EXPECT_EQ(Bytes(actual.rgbMsg, actual.rgbMsg + 16), Bytes(expected.rgbMsg, expected.rgbMsg + 16));
  // And every other byte: zero where the layer has nothing to say.
  EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0);
}

struct OutgoingFields {
  std::u16string address;
  DWORD addrType;
  DWORD alphabet;
  Bytes header;
  DWORD cchMsg;
  Bytes body;  // as the daemon writes it: 7-bit text packed from bit 0
  DWORD msgClass = 0;
};

// RIL_SendMsg's block for a record filled as the daemon's sender fills it.
std::vector<std::uint8_t> SendBlock(const OutgoingFields& f) {
  RILMESSAGE msg{};
  const bool bHeader = !f.header.empty();
  msg.cbSize = 2756;
  msg.dwParams = bHeader ? 0x0D80CA26 : 0x0980CA26;
  msg.dwType = RIL_MSGTYPE_OUT_SUBMIT;
  msg.dwFlags = bHeader ? 4 : 0;
  msg.raDestAddress.cbSize = 528;
  msg.raDestAddress.dwParams = 7;
  msg.raDestAddress.dwType = f.addrType;
  msg.raDestAddress.dwNumPlan = 1;
  SetAddress(&msg.raDestAddress, f.address);
  msg.dwProtocolID = 1;
  msg.rmdDataCoding.cbSize = 32;
  msg.rmdDataCoding.dwParams = 9;
  msg.rmdDataCoding.dwType = 1;
  msg.rmdDataCoding.dwMsgClass = f.msgClass;
  msg.rmdDataCoding.dwAlphabet = f.alphabet;
  msg.cbHdrLength = static_cast<DWORD>(f.header.size());
  std::copy(f.header.begin(), f.header.end(), msg.rgbHdr);
  msg.cchMsgLength = f.cchMsg;
  std::copy(f.body.begin(), f.body.end(), msg.rgbMsg);
  std::vector<std::uint8_t> block(RIL_SENDMSG_BLOCK_SIZE);
  const DWORD tag = RIL_SENDMSG_BLOCK_TAG;
  std::memcpy(block.data(), &tag, sizeof tag);
  std::memcpy(block.data() + sizeof tag, &msg, sizeof msg);
  return block;
}

HRESULT Send(HRIL handle, const std::vector<std::uint8_t>& block) {
  return RIL_SendMsg(handle, block.data(), static_cast<DWORD>(block.size()));
}

// "hello" as the daemon's GSM encoder packs it.
const Bytes kHelloPacked = {0xE8, 0x32, 0x9B, 0xFD, 0x06};

// ---- registration ------------------------------------------------------------------

TEST(Ril, RegistrationAcceptedSendsIndexAndClasses) {
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder, 7, RIL_NCLASS_MESSAGE);
  std::optional<radio::RegisterFrame> registration = radio.Registration(0);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->index, 7u);
  EXPECT_EQ(registration->notificationClasses, RIL_NCLASS_MESSAGE);
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, RefusedRegistrationGivesTheRadiosCodeAndNoHandle) {
  testsupport::TempDevice device;
  FakeRadio radio;
  for (HRESULT code : {RIL_E_OPNOTALLOWED, E_FAIL}) {
    radio.AnswerRegistrations(code);
    Recorder recorder;
    HRIL handle = reinterpret_cast<HRIL>(0x1234);
    EXPECT_EQ(RIL_Initialize(1, Recorder::Result, Recorder::Notify, RIL_NCLASS_MESSAGE, recorder.Param(), &handle),
              code);
    EXPECT_EQ(handle, reinterpret_cast<HRIL>(0x1234));
  }
}

TEST(Ril, NoRadioGivesRadioNotAvailable) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<FakeRadio>()> setUp;
  };
  const Case cases[] = {
      {"no socket", [] { return nullptr; }},
      {"a socket nobody listens on",
       [] {
         // As a radio that died leaves it behind.
         const std::string path = RadioSocketPath();
         int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
         return std::unique_ptr<FakeRadio>();
       }},
      {"a radio that hangs up without answering",
       [] {
         auto radio = std::make_unique<FakeRadio>();
         radio->AnswerRegistrations(std::nullopt);
         return radio;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDevice device;
    std::unique_ptr<FakeRadio> radio = c.setUp();
    Recorder recorder;
    HRIL handle = nullptr;
    EXPECT_EQ(RIL_Initialize(1, Recorder::Result, Recorder::Notify, RIL_NCLASS_MESSAGE, recorder.Param(), &handle),
              RIL_E_RADIONOTAVAILABLE);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(Ril, InvalidArgumentsAndOtherBackends) {
  testsupport::TempDevice device;
  FakeRadio radio;
  HRIL handle = nullptr;
  EXPECT_EQ(RIL_Initialize(0, nullptr, nullptr, 0, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(RIL_Initialize(16, nullptr, nullptr, 0, 0, &handle), E_INVALIDARG);
  EXPECT_EQ(RIL_Initialize(1, nullptr, nullptr, 0, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(RIL_Deinitialize(nullptr), E_INVALIDARG);
  EXPECT_EQ(RIL_Deinitialize(reinterpret_cast<HRIL>(0x1234)), E_INVALIDARG);

  ASSERT_EQ(::setenv("OSTRID_RADIO", "modem", 1), 0);
  EXPECT_EQ(RIL_Initialize(1, nullptr, nullptr, 0, 0, &handle), E_NOTIMPL);
  ASSERT_EQ(::setenv("OSTRID_RADIO", "sim", 1), 0);
  EXPECT_EQ(RIL_Initialize(1, nullptr, nullptr, 0, 0, &handle), S_OK);
  ::unsetenv("OSTRID_RADIO");
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
  EXPECT_EQ(RIL_Deinitialize(handle), E_INVALIDARG);
}

// ---- incoming messages ---------------------------------------------------------------

struct DeliverCase {
  const char* name;
  const char* pdu;
  IncomingFields fields;
};

TEST(Ril, DeliveredTpduBecomesTheIncomingRecord) {
  const DeliverCase cases[] = {
      {"GSM 7-bit after a port and concatenation header (2 fill bits), international sender, zone +2:00",
       "440A914417325476000042305131540380130B00032A020105041388C350A0CB6CF61B",
       {1, 1, u"4471234567", {2024, 3, 5, 15, 11, 45, 30, 0}, 1, 0,
        {0x00, 0x03, 0x2A, 0x02, 0x01, 0x05, 0x04, 0x13, 0x88, 0xC3, 0x50}, 5, kHelloPacked}},
      {"UCS-2, national sender, zone -5:00 across the year",
       "040AA1401032547600083221132201500A06004800E920AC",
       {2, 1, u"0401234567", {2024, 1, 1, 1, 3, 10, 5, 0}, 3, 0, {}, 3, {0x00, 0x48, 0x00, 0xE9, 0x20, 0xAC}}},
      {"8-bit of class 1 with a port header, alphanumeric sender",
       "440BD0CF395D9E260300F5422092329595000A060504138800000102FF",
       {5, 0, u"Ostrid", {2024, 2, 4, 29, 23, 59, 59, 0}, 2, 2, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, 3,
        {0x01, 0x02, 0xFF}}},
      {"GSM 7-bit of class 0 without header, unknown type",
       "0405812143F500100010100000000002E834",
       {0, 1, u"12345", {2000, 1, 6, 1, 0, 0, 0, 0}, 1, 1, {}, 2, {0xE8, 0x34}}},
  };
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder);
  for (const DeliverCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder.Notes().size();
    radio::DeliveredFrame answer = radio.DeliverOne(0, Hex(c.pdu));
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.reason, "");
    std::vector<Notification> notes = recorder.Notes();
    ASSERT_EQ(notes.size(), before + 1);  // the answer comes after the callback returned
    EXPECT_EQ(notes.back().code, RIL_NOTIFY_MESSAGE);
    EXPECT_EQ(notes.back().cbData, sizeof(RILMESSAGE));
    ExpectRecord(notes.back().msg, IncomingRecord(c.fields));
  }
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, UndecodableTpduIsRefusedNamingTheFieldAndNeverNotified) {
  const struct {
    const char* pdu;
    const char* field;
  } cases[] = {
      {"00", "TP-OA: "},
      {"01000A914417325476000403AABBCC", "TP-MTI: "},                       // an SMS-SUBMIT
      {"040AA1401032547600083221132201500A06004800E920AC00", "TP-UD: "},   // a byte too many
      {"040AA1401032547600083231132201500A06004800E920AC", "TP-SCTS: "},   // month 13
  };
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdu);
    radio::DeliveredFrame answer = radio.DeliverOne(0, Hex(c.pdu));
    EXPECT_LT(answer.hr, 0);
    EXPECT_EQ(answer.reason.rfind(c.field, 0), 0u) << answer.reason;
  }
  EXPECT_TRUE(recorder.Notes().empty());
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, NotificationsComeInTheOrderDelivered) {
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder);
  // Senders 1, 12, 123, ... so that each notification says which it was.
  std::vector<Bytes> tpdus;
  std::vector<std::u16string> senders;
  for (int n = 1; n <= 6; ++n) {
    std::string digits = std::string("123456").substr(0, static_cast<std::size_t>(n));
    Bytes tpdu = {0x04, static_cast<std::uint8_t>(n), 0x81};
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int low = digits[i] - '0';
      const int high = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
      tpdu.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    const Bytes rest = Hex("00000010100000000000");  // PID, DCS, time stamp, no user data
    tpdu.insert(tpdu.end(), rest.begin(), rest.end());
    tpdus.push_back(tpdu);
    senders.emplace_back(digits.begin(), digits.end());
  }
  std::vector<radio::DeliveredFrame> answers = radio.Deliver(0, tpdus);
  ASSERT_EQ(answers.size(), tpdus.size());
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].deliveryId, answers[i - 1].deliveryId + 1);
  std::vector<std::u16string> seen;
  for (const Notification& note : recorder.Notes()) seen.emplace_back(note.msg.raOrigAddress.wszAddress);
  EXPECT_EQ(seen, senders);
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, SeveralHandlesOnOneIndexEachGetTheirOwn) {
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder first;
  Recorder second;
  Recorder sender;
  HRIL hFirst = Open(first, 1);
  HRIL hSecond = Open(second, 1);
  HRIL hSender = Open(sender, 1, 0);  // results only
  EXPECT_NE(hFirst, hSecond);
  for (std::size_t n = 0; n < 3; ++n) {
    std::optional<radio::RegisterFrame> registration = radio.Registration(n);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->index, 1u);
  }
  const Bytes tpdu = Hex("0405812143F500100010100000000002E834");
  EXPECT_EQ(radio.DeliverOne(1, tpdu).hr, S_OK);
  EXPECT_EQ(second.Notes().size(), 1u);
  EXPECT_TRUE(first.Notes().empty());
  EXPECT_EQ(radio.DeliverOne(0, tpdu).hr, S_OK);
  EXPECT_EQ(first.Notes().size(), 1u);
  EXPECT_EQ(radio.DeliverOne(2, tpdu).hr, S_OK);
  EXPECT_TRUE(sender.Notes().empty());
  for (HRIL h : {hFirst, hSecond, hSender}) EXPECT_EQ(RIL_Deinitialize(h), S_OK);
}

// ---- outgoing messages ---------------------------------------------------------------

TEST(Ril, SubmitTpduForTheRecord) {
  const struct {
    const char* name;
    OutgoingFields fields;
    const char* pdu;
  } cases[] = {
      {"8-bit to an international number", {u"+4471234567", 1, 2, {}, 3, {0xAA, 0xBB, 0xCC}},
       "01000A914417325476000403AABBCC"},
      {"GSM 7-bit after a concatenation header (1 fill bit) to a national number",
       {u"0401234567", 2, 1, {0x00, 0x03, 0x01, 0x03, 0x01}, 5, kHelloPacked},
       "41000AA1401032547600000C050003010301D06536FB0D"},
      {"UCS-2 to a number of unknown type", {u"0401234567", 0, 3, {}, 2, {0x00, 0x48, 0x00, 0x69}},
       "01000A81401032547600080400480069"},
      {"8-bit with a port header", {u"+4471234567", 1, 2, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, 2, {0x01, 0x02}},
       "41000A914417325476000409060504138800000102"},
      {"GSM 7-bit of class 1", {u"+4471234567", 1, 1, {}, 5, kHelloPacked, 2},
       "01000A914417325476001105E8329BFD06"},
  };
  testsupport::TempDevice device;
  FakeRadio radio;
  radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1));
  Recorder recorder;
  HRIL handle = Open(recorder, 1, 0);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HRESULT id = Send(handle, SendBlock(c.fields));
    EXPECT_GT(id, 0);
    std::vector<radio::SubmitFrame> submits = radio.Submits(++sent);
    ASSERT_EQ(submits.size(), sent);
    EXPECT_EQ(submits.back().commandId, static_cast<std::uint32_t>(id));
    EXPECT_EQ(tpdu::FormatHex(submits.back().tpdu), c.pdu);
  }
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, BadHandleOrBlockIsRefusedAndNothingSent) {
  testsupport::TempDevice device;
  FakeRadio radio;
  radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1));
  Recorder recorder;
  HRIL handle = Open(recorder, 1, 0);
  const OutgoingFields good{u"+4471234567", 1, 2, {}, 3, {0xAA, 0xBB, 0xCC}};
  RILMESSAGE* pMsg = nullptr;
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"tag", [](auto& b) { b[0] = 0; }},
      {"cbSize", [&](auto&) { pMsg->cbSize = 2755; }},
      {"incoming type", [&](auto&) { pMsg->dwType = RIL_MSGTYPE_IN_DELIVER; }},
      {"header past its buffer", [&](auto&) { pMsg->cbHdrLength = RIL_HDR_BYTES + 1; }},
      {"body past its buffer", [&](auto&) { pMsg->cchMsgLength = RIL_MSG_BYTES + 1; }},
      {"7-bit body past its buffer", [&](auto&) {
         pMsg->rmdDataCoding.dwAlphabet = RIL_DCSALPHABET_DEFAULT;
         pMsg->cchMsgLength = RIL_MSG_BYTES * 8 / 7 + 1;
       }},
      {"body beyond one SMS", [&](auto&) { pMsg->cchMsgLength = 141; }},
      {"alphanumeric destination", [&](auto&) { pMsg->raDestAddress.dwType = RIL_ADDRTYPE_ALPHANUM; }},
      {"no destination", [&](auto&) { pMsg->raDestAddress.wszAddress[0] = 0; }},
      {"letters in the destination", [&](auto&) { pMsg->raDestAddress.wszAddress[3] = u'x'; }},
      {"alphabet", [&](auto&) { pMsg->rmdDataCoding.dwAlphabet = 0; }},
      {"message class", [&](auto&) { pMsg->rmdDataCoding.dwMsgClass = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> block = SendBlock(good);
    pMsg = reinterpret_cast<RILMESSAGE*>(block.data() + 4);
    c.spoil(block);
    EXPECT_EQ(Send(handle, block), E_INVALIDARG);
  }
  std::vector<std::uint8_t> block = SendBlock(good);
  EXPECT_EQ(RIL_SendMsg(handle, block.data(), RIL_SENDMSG_BLOCK_SIZE - 1), E_INVALIDARG);
  EXPECT_EQ(RIL_SendMsg(handle, nullptr, RIL_SENDMSG_BLOCK_SIZE), E_INVALIDARG);
  EXPECT_EQ(RIL_SendMsg(nullptr, block.data(), RIL_SENDMSG_BLOCK_SIZE), E_INVALIDARG);
  // The good block goes, and is the first the radio sees.
  EXPECT_GT(Send(handle, block), 0);
  EXPECT_EQ(tpdu::FormatHex(radio.Submits(1).at(0).tpdu), "01000A914417325476000403AABBCC");
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
  EXPECT_EQ(Send(handle, block), E_INVALIDARG);
}

TEST(Ril, AcknowledgementsAndResults) {
  const std::vector<std::uint8_t> block = SendBlock({u"+4471234567", 1, 2, {}, 1, {0x42}});
  const struct {
    const char* name;
    HRESULT ack;
    DWORD code;
    DWORD word;
  } cases[] = {
      {"accepted and sent: the message reference", S_OK, RIL_RESULT_OK, 0x2A},
      {"accepted, then failed: the radio's error word", S_OK, RIL_RESULT_ERROR, 0x81000448u},
      {"refused at once", RIL_E_OPNOTALLOWED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDevice device;
    FakeRadio radio;
    radio.AnswerSubmits(AckAndResult(c.ack, c.code, c.word));
    Recorder recorder;
    HRIL handle = Open(recorder, 1, 0);
    const HRESULT id = Send(handle, block);
    if (FAILED(c.ack)) {
      EXPECT_EQ(id, c.ack);
      // A later accepted send's result is the only one reported.
      radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1));
      const HRESULT next = Send(handle, block);
      EXPECT_EQ(recorder.Results(1), (std::vector<ResultCall>{{RIL_RESULT_OK, next, 4, 1}}));
    } else {
      EXPECT_GT(id, 0);
      EXPECT_EQ(recorder.Results(1), (std::vector<ResultCall>{{c.code, id, 4, c.word}}));
    }
    EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
  }
}

TEST(Ril, ResultAheadOfItsAcknowledgementIsReportedBeforeTheSendReturns) {
  testsupport::TempDevice device;
  FakeRadio radio;
  radio.AnswerSubmits([](const radio::SubmitFrame& submit) {
    return std::vector<Bytes>{radio::Encode(radio::SendResultFrame{submit.commandId, RIL_RESULT_OK, 7}),
                              radio::Encode(radio::SubmitAckFrame{submit.commandId, S_OK})};
  });
  Recorder recorder;
  HRIL handle = Open(recorder, 1, 0);
  const HRESULT id = Send(handle, SendBlock({u"+4471234567", 1, 2, {}, 1, {0x42}}));
  EXPECT_GT(id, 0);
  EXPECT_EQ(recorder.ResultsNow(), (std::vector<ResultCall>{{RIL_RESULT_OK, id, 4, 7}}));
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

TEST(Ril, SendFromANotificationGoesOnAnotherHandleOnly) {
  testsupport::TempDevice device;
  FakeRadio radio;
  radio.AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 1));
  Recorder receiver;
  Recorder sender;
  HRIL hReceiver = Open(receiver);
  HRIL hSender = Open(sender, 2, 0);
  const std::vector<std::uint8_t> block = SendBlock({u"+4471234567", 1, 2, {}, 1, {0x42}});
  std::mutex mutex;
  HRESULT own = S_OK;
  HRESULT other = S_OK;
  receiver.OnNotify([&] {
    std::lock_guard<std::mutex> lock(mutex);
    own = Send(hReceiver, block);
    other = Send(hSender, block);
  });
  EXPECT_EQ(radio.DeliverOne(0, Hex("0405812143F500100010100000000002E834")).hr, S_OK);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(own, E_FAIL);
    EXPECT_GT(other, 0);
  }
  EXPECT_EQ(sender.Results(1), (std::vector<ResultCall>{{RIL_RESULT_OK, other, 4, 1}}));
  for (HRIL h : {hReceiver, hSender}) EXPECT_EQ(RIL_Deinitialize(h), S_OK);
}

// ---- the radio going away ------------------------------------------------------------

TEST(Ril, RadioRestartReachesTheHandleAgain) {
  testsupport::TempDevice device;
  const std::vector<std::uint8_t> block = SendBlock({u"+4471234567", 1, 2, {}, 1, {0x42}});
  const Bytes tpdu = Hex("0405812143F500100010100000000002E834");
  auto radio = std::make_unique<FakeRadio>();
  // Accepted, and never answered by this radio.
  radio->AnswerSubmits([](const radio::SubmitFrame& submit) {
    return std::vector<Bytes>{radio::Encode(radio::SubmitAckFrame{submit.commandId, S_OK})};
  });
  Recorder recorder;
  HRIL handle = Open(recorder, 3, RIL_NCLASS_MESSAGE);
  const HRESULT pending = Send(handle, block);
  EXPECT_GT(pending, 0);
  radio->Submits(1);

  radio.reset();
  // The command in flight is reported lost; sends fail while no radio runs.
  EXPECT_EQ(recorder.Results(1),
            (std::vector<ResultCall>{{RIL_RESULT_ERROR, pending, 4, static_cast<DWORD>(RIL_E_RADIONOTAVAILABLE)}}));
  EXPECT_EQ(Send(handle, block), RIL_E_RADIONOTAVAILABLE);

  radio = std::make_unique<FakeRadio>();
  radio->AnswerSubmits(AckAndResult(S_OK, RIL_RESULT_OK, 9));
  std::optional<radio::RegisterFrame> registration = radio->Registration(0);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->index, 3u);
  EXPECT_EQ(registration->notificationClasses, RIL_NCLASS_MESSAGE);
  EXPECT_EQ(radio->DeliverOne(0, tpdu).hr, S_OK);
  ASSERT_EQ(recorder.Notes().size(), 1u);
  EXPECT_EQ(std::u16string(recorder.Notes()[0].msg.raOrigAddress.wszAddress), u"12345");
  const HRESULT id = Send(handle, block);
  EXPECT_GT(id, 0);
  EXPECT_EQ(recorder.Results(2).back(), (ResultCall{RIL_RESULT_OK, id, 4, 9}));
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
}

// ---- closing ----------------------------------------------------------------------------

TEST(Ril, DeinitializeClosesTheLinkAndTheHandle) {
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder);
  EXPECT_EQ(radio.DeliverOne(0, Hex("0405812143F500100010100000000002E834")).hr, S_OK);
  EXPECT_EQ(RIL_Deinitialize(handle), S_OK);
  EXPECT_TRUE(radio.Closed(0));
  EXPECT_EQ(recorder.Notes().size(), 1u);
  EXPECT_EQ(RIL_Deinitialize(handle), E_INVALIDARG);
}

TEST(Ril, DeinitializeFromItsOwnCallbackEndsTheHandleThere) {
  testsupport::TempDevice device;
  FakeRadio radio;
  Recorder recorder;
  HRIL handle = Open(recorder);
  std::mutex mutex;
  std::optional<HRESULT> closed;
  recorder.OnNotify([&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (!closed) closed = RIL_Deinitialize(handle);
  });
  // Three in one go: the first closes the handle, the others reach no callback.
  const Bytes tpdu = Hex("0405812143F500100010100000000002E834");
  radio.Deliver(0, {tpdu, tpdu, tpdu});
  EXPECT_TRUE(radio.Closed(0));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, S_OK);
  }
  EXPECT_EQ(recorder.Notes().size(), 1u);
  EXPECT_EQ(RIL_Deinitialize(handle), E_INVALIDARG);
}

}  // namespace
