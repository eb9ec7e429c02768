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
#include <vector>

#include <gtest/gtest.h>

#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/FakeRadio.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::AckAndResult;
using testsupport::FakeRadio;
using testsupport::RadioSocketPath;

// Long enough that only a broken layer runs into it.
constexpr auto kPatience = std::chrono::seconds(20);

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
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
       {1,
        1,
        u"4471234567",
        {2024, 3, 5, 15, 11, 45, 30, 0},
        1,
        0,
        {0x00, 0x03, 0x2A, 0x02, 0x01, 0x05, 0x04, 0x13, 0x88, 0xC3, 0x50},
        5,
        kHelloPacked}},
      {"UCS-2, national sender, zone -5:00 across the year",
       "040AA1401032547600083221132201500A06004800E920AC",
       {2, 1, u"0401234567", {2024, 1, 1, 1, 3, 10, 5, 0}, 3, 0, {}, 3, {0x00, 0x48, 0x00, 0xE9, 0x20, 0xAC}}},
      {"8-bit of class 1 with a port header, alphanumeric sender",
       "440BD0CF395D9E260300F5422092329595000A060504138800000102FF",
       {5,
        0,
        u"Ostrid",
        {2024, 2, 4, 29, 23, 59, 59, 0},
        2,
        2,
        {0x05, 0x04, 0x13, 0x88, 0x00, 0x00},
        3,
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
      {"01000A914417325476000403AABBCC", "TP-MTI: "},                     // an SMS-SUBMIT
      {"040AA1401032547600083221132201500A06004800E920AC00", "TP-UD: "},  // a byte too many
      {"040AA1401032547600083231132201500A06004800E920AC", "TP-SCTS: "},  // month 13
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
      {"8-bit to an international number",
       {u"+4471234567", 1, 2, {}, 3, {0xAA, 0xBB, 0xCC}},
       "01000A914417325476000403AABBCC"},
      {"GSM 7-bit after a concatenation header (1 fill bit) to a national number",
       {u"0401234567", 2, 1, {0x00, 0x03, 0x01, 0x03, 0x01}, 5, kHelloPacked},
       "41000AA1401032547600000C050003010301D06536FB0D"},
      {"UCS-2 to a number of unknown type",
       {u"0401234567", 0, 3, {}, 2, {0x00, 0x48, 0x00, 0x69}},
       "01000A81401032547600080400480069"},
      {"8-bit with a port header",
       {u"+4471234567", 1, 2, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, 2, {0x01, 0x02}},
       "41000A914417325476000409060504138800000102"},
      {"GSM 7-bit of class 1", {u"+4471234567", 1, 1, {}, 5, kHelloPacked, 2}, "01000A914417325476001105E8329BFD06"},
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
      {"7-bit body past its buffer",
       [&](auto&) {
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
