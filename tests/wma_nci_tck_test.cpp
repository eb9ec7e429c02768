// The test kit's commands (connection type 8) over in-memory streams: exact
// request and reply bytes, the route and arguments of each send, the address
// cases that end the connection, the wait with its wake-up, time limit and
// refusal of a second waiter, and a message put back when its reply cannot
// be delivered.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "daemon/DaemonIpcPacketProcessor.h"
#include "daemon/IpcProtocol.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/WmaSmsNciData.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/PieceStreams.h"
#include "tests/support/TestSupport.h"
#include "utils/ByteArray.h"
#include "utils/MemoryStreams.h"

namespace {

using coding::Bytes;

constexpr LONGLONG kJune2009 = 1243814400000LL;
constexpr DWORD kShortWaitMs = 50;

// What the fake send routes were given.
struct SentMsg {
  bool bBinary;
  std::u16string strHost;
  INT nPort;
  std::u16string text;
  Bytes data;
};

std::vector<SentMsg> g_sent;
HRESULT g_hrSend = S_OK;
bool g_bSendThrows = false;

HRESULT FakeSendText(const std::u16string& strHost, INT nPort, INT nLength, const WCHAR* pText) {
  if (g_bSendThrows) throw std::runtime_error("no memory for the segments");
  g_sent.push_back({false, strHost, nPort, std::u16string(pText, static_cast<std::size_t>(nLength)), {}});
  return g_hrSend;
}

HRESULT FakeSendBinary(const std::u16string& strHost, INT nPort, INT nLength, const BYTE* pData) {
  g_sent.push_back({true, strHost, nPort, u"", nLength > 0 ? Bytes(pData, pData + nLength) : Bytes{}});
  return g_hrSend;
}

class OtherMsg : public GenericMsg {};

// An output stream that takes nothing: a peer that is gone.
class DeadOutput : public IOutputStream {
 public:
  int Write(const void*, int) override { return 0; }
  int WriteByte(BYTE) override { return 0; }
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes SendRequest(const std::string& strAddress, std::uint8_t cBinary, const Bytes& payload) {
  return ipc::EncodeSendSmsMsgRequest({strAddress, cBinary, payload});
}

class WmaNciTckTest : public ::testing::Test {
 protected:
  WmaNciTckTest() {
    g_sent.clear();
    g_hrSend = S_OK;
    g_bSendThrows = false;
  }

  WmaNciTckSetup TestKitSetup(DWORD dwWaitMs = kShortWaitMs) {
    WmaNciTckSetup setup;
    setup.pWaitState = &m_wait;
    setup.dwWaitMilliseconds = dwWaitMs;
    setup.pfnSendText = &FakeSendText;
    setup.pfnSendBinary = &FakeSendBinary;
    return setup;
  }

  // Processes every packet of `request` and returns all reply bytes; what a
  // packet throws comes out.
  Bytes Exchange(const Bytes& request, DWORD dwWaitMs = kShortWaitMs) {
    DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup(dwWaitMs));
    ByteArray in(request.data(), static_cast<int>(request.size()));
    GeneralByteArrayInputStream input(in);
    ByteArray out;
    GeneralByteArrayOutputStream output(out);
    while (processor.ProcessPacket(input, output)) {
    }
    return out.Bytes();
  }

  // The receiving side's part: once a test kit waits on nPort, stores the
  // message and signals its index.
  std::thread DeliverWhenWaited(INT nPort, std::unique_ptr<SmsMsg> pMsg) {
    return std::thread([this, nPort, pMsg = std::move(pMsg)]() mutable {
      while (m_wait.m_nWaitPort != nPort) std::this_thread::yield();
      bool bComplete = false;
      const INT nDstPort = pMsg->m_nDstPort;
      int nIndex = m_store.AddMsg(pMsg, bComplete);
      m_wait.Signal(nDstPort, nIndex);
    });
  }

  static std::unique_ptr<SmsMsg> Hi(INT nPort = 5000) {
    auto pMsg = std::make_unique<SmsMsg>();
    pMsg->m_nDstPort = nPort;
    pMsg->m_strAddress = u"+4471234567";
    pMsg->m_strText = u"Hi";
    pMsg->m_llTimestamp = kJune2009;
    return pMsg;
  }

  void ExpectIdle() {
    EXPECT_EQ(m_wait.m_nWaitPort, -1);
    EXPECT_EQ(m_wait.m_nMsgIndex, -1);
    WmaSmsNciData::Claim claim(m_wait);
    EXPECT_TRUE(claim.IsHeld());
  }

  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
  MsgStore m_store;
  ListenerRegistry m_registry;
  WmaSmsNciData m_wait;
};

const Bytes kOk = {0x00};
const Bytes kFailure = {0xFF};

TEST_F(WmaNciTckTest, SendSmsMsgTakesTheRouteOfItsFlagWithHostAndPort) {
  // The request as the test kit sends it, byte for byte.
  EXPECT_EQ(Exchange(testsupport::Bytes("08 01  00 00 00 16  73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37 3A 35 "
                                        "30 30 30  00  00 00 00 02  48 69")),
            kOk);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_FALSE(g_sent[0].bBinary);
  EXPECT_EQ(g_sent[0].strHost, u"+4471234567");
  EXPECT_EQ(g_sent[0].nPort, 5000);
  EXPECT_EQ(g_sent[0].text, u"Hi");

  const struct {
    const char* name;
    std::string address;
    std::uint8_t cBinary;
    Bytes payload;
    SentMsg sent;
  } cases[] = {
      {"no port", "sms://+4471234567", 0, Text("Hi"), {false, u"+4471234567", 0, u"Hi", {}}},
      {"UTF-8 text ending at a zero",
       "sms://+1:7",
       0,
       {0xE2, 0x82, 0xAC, '5', 0x00, 'x'},
       {false, u"+1", 7, u"\u20AC5", {}}},
      {"empty text", "sms://+1:7", 0, {}, {false, u"+1", 7, u"", {}}},
      {"binary to a port", "sms://+4471234567:5000", 1, {0x00, 0xFF}, {true, u"+4471234567", 5000, u"", {0x00, 0xFF}}},
      {"binary without port", "sms://+4471234567:4294967295", 1, {0x01}, {true, u"+4471234567", -1, u"", {0x01}}},
      {"empty binary", "sms://+1:9", 1, {}, {true, u"+1", 9, u"", {}}},
      {"parameters", "sms://+44712:5000;a=1;;b=2;", 0, Text("x"), {false, u"+44712", 5000, u"x", {}}},
      {"highest port", "sms://+1:65535", 0, Text("x"), {false, u"+1", 65535, u"x", {}}},
      {"port 0", "sms://+1:0", 1, {0x01}, {true, u"+1", 0, u"", {0x01}}},
      {"leading zeros", "sms://+1:0005000", 0, Text("x"), {false, u"+1", 5000, u"x", {}}},
      {"scheme in capitals", "SMS://+1:7", 0, Text("x"), {false, u"+1", 7, u"x", {}}},
      {"UTF-8 host", "sms://\xC3\xA4:7", 0, Text("x"), {false, u"\u00E4", 7, u"x", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_sent.clear();
    EXPECT_EQ(Exchange(SendRequest(c.address, c.cBinary, c.payload)), kOk);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bBinary, c.sent.bBinary);
    EXPECT_EQ(g_sent[0].strHost, c.sent.strHost);
    EXPECT_EQ(g_sent[0].nPort, c.sent.nPort);
    EXPECT_EQ(g_sent[0].text, c.sent.text);
    EXPECT_EQ(g_sent[0].data, c.sent.data);
  }
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(WmaNciTckTest, SendSmsMsgFailuresAnswerFF) {
  g_hrSend = static_cast<HRESULT>(0x81000448);
  EXPECT_EQ(Exchange(SendRequest("sms://+1:5000", 0, Text("Hi"))), kFailure);
  g_hrSend = S_FALSE;
  EXPECT_EQ(Exchange(SendRequest("sms://+1:5000", 0, Text("Hi"))), kOk);

  g_sent.clear();
  EXPECT_EQ(Exchange(SendRequest("sms://+1:5000", 2, Text("Hi"))), kFailure);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(m_log.Text(), "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]binary flag 2 is neither 0 nor 1\n");

  m_log.Clear();
  g_bSendThrows = true;
  EXPECT_EQ(Exchange(SendRequest("sms://+1:5000", 0, Text("Hi"))), kFailure);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]Caught St13runtime_error(no memory for "
            "the segments)\n");
}

TEST_F(WmaNciTckTest, MalformedAddressesEndTheConnectionWithoutReply) {
  const struct {
    std::string address;
    std::u16string message;
  } cases[] = {
      {"+4471234567:5000", u"no '://' exist"},
      {"sms://+44712:", u"':' exists but no port"},
      {"sms://+44712:5000;a", u"bad parameter list"},
      {"sms://+44712;=1", u"bad parameter list"},
      // Never a number cut short, a port read as another, or another scheme.
      {std::string("sms://+4479") + '\0' + "000:5000", u"address holds a zero byte"},
      {std::string("sms://+4479:5000") + '\0', u"address holds a zero byte"},
      {"sms://+44\xFF"
       "79:5000",
       u"address is not well-formed UTF-8"},
      {"sms://+4479:50\xC0\x80", u"address is not well-formed UTF-8"},
      {"x://+4479:5000", u"scheme is not 'sms'"},
      {"://+4479:5000", u"scheme is not 'sms'"},
      {"smsx://+4479:5000", u"scheme is not 'sms'"},
      {"sms://+4479:abc", u"port is not a number from 0 to 65535"},
      {"sms://+4479:-1", u"port is not a number from 0 to 65535"},
      {"sms://+4479:+5000", u"port is not a number from 0 to 65535"},
      {"sms://+4479: 5000", u"port is not a number from 0 to 65535"},
      {"sms://+4479:50x1", u"port is not a number from 0 to 65535"},
      {"sms://+4479:1:2", u"port is not a number from 0 to 65535"},
      {"sms://+4479:65536", u"port is not a number from 0 to 65535"},
      {"sms://+4479:4294967294", u"port is not a number from 0 to 65535"},
      {"sms://+4479:4294967296", u"port is not a number from 0 to 65535"},
      {"sms://+4479:99999999999999", u"port is not a number from 0 to 65535"},
      {"sms://+4479:18446744073709551616000", u"port is not a number from 0 to 65535"},
      {"sms://+4479:\xD9\xA5", u"port is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    for (const Bytes& request : {SendRequest(c.address, 0, Text("Hi")), ipc::EncodeWaitForSmsMsgRequest(c.address)}) {
      SCOPED_TRACE(c.address + (request[1] == 1 ? " send" : " wait"));
      DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup());
      ByteArray in(request.data(), static_cast<int>(request.size()));
      GeneralByteArrayInputStream input(in);
      ByteArray out;
      GeneralByteArrayOutputStream output(out);
      try {
        processor.ProcessPacket(input, output);
        ADD_FAILURE() << "no exception";
      } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80070057));
        EXPECT_EQ(e.getMessage(), c.message);
      }
      EXPECT_EQ(out.GetSize(), 0);
    }
  }
  EXPECT_TRUE(g_sent.empty());
  ExpectIdle();
}

TEST_F(WmaNciTckTest, RequestsCutShortGetNoReply) {
  const Bytes requests[] = {SendRequest("sms://+1:5000", 0, Text("Hi")),
                            ipc::EncodeWaitForSmsMsgRequest("sms://:5000")};
  for (const Bytes& request : requests) {
    for (std::size_t nLength = 2; nLength < request.size(); ++nLength) {
      SCOPED_TRACE(::testing::Message() << "command " << int(request[1]) << ", " << nLength << " bytes");
      DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup());
      ByteArray in(request.data(), static_cast<int>(nLength));
      GeneralByteArrayInputStream input(in);
      ByteArray out;
      GeneralByteArrayOutputStream output(out);
      EXPECT_ANY_THROW(processor.ProcessPacket(input, output));
      EXPECT_EQ(out.GetSize(), 0);
    }
  }
  EXPECT_TRUE(g_sent.empty());
}

// A test-kit request in pieces is served as a whole one; one cut short fails
// at the field it ends in: inside the payload (read as a byte array) with the
// payload's size and the bytes that came, in every other field with the
// big-endian stream's failure and no line.
// Requests in pieces are served as whole ones and ones cut short fail at their field.
TEST_F(WmaNciTckTest, RequestsInPiecesAndCutShort) {
  const Bytes send = SendRequest("sms://+1:5000", 0, Text("Hi"));
  const Bytes stream = Cat({send, {0x08, 0x07}, SendRequest("sms://+2:7", 1, {0x00, 0xFF, 0x10})});
  for (int nPiece : {1, 2, 5}) {
    SCOPED_TRACE(nPiece);
    g_sent.clear();
    DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup());
    testsupport::PieceInputStream input(stream, nPiece);
    ByteArray out;
    GeneralByteArrayOutputStream output(out);
    while (processor.ProcessPacket(input, output)) {
    }
    EXPECT_EQ(out.Bytes(), Cat({kOk, kOk}));
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].text, u"Hi");
    EXPECT_EQ(g_sent[1].data, (Bytes{0x00, 0xFF, 0x10}));
    EXPECT_EQ(g_sent[1].nPort, 7);
  }
  EXPECT_EQ(m_log.Text(), "");

  g_sent.clear();
  const int kPayloadStart = static_cast<int>(send.size()) - 2;
  const Bytes wait = ipc::EncodeWaitForSmsMsgRequest("sms://:5000");
  for (const Bytes& request : {send, wait}) {
    for (std::size_t nLength = 1; nLength < request.size(); ++nLength) {
      SCOPED_TRACE(::testing::Message() << "command " << int(request[1]) << ", " << nLength << " bytes");
      const bool bInPayload = request == send && static_cast<int>(nLength) >= kPayloadStart;
      const std::string payloadText = "[IInputStream::ReadFully]read data truncated, expectedBytes=2, actualBytes=" +
                                      std::to_string(static_cast<int>(nLength) - kPayloadStart);
      m_log.Clear();
      DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup());
      testsupport::PieceInputStream input(Bytes(request.begin(), request.begin() + nLength), 3);
      ByteArray out;
      GeneralByteArrayOutputStream output(out);
      std::string failure = "none";
      try {
        processor.ProcessPacket(input, output);
      } catch (const IOException& e) {
        failure = "IOException " + std::to_string(e.m_hr) + " " + testsupport::ToUtf8(e.getMessage());
      } catch (const CppException& e) {
        failure = "CppException " + testsupport::ToUtf8(e.getMessage());
      }
      EXPECT_EQ(failure, bInPayload ? "CppException " + payloadText : "IOException 30 read data truncated");
      EXPECT_EQ(m_log.Text(), bInPayload ? "[ERROR]" + payloadText + "\n" : "");
      EXPECT_EQ(out.GetSize(), 0);
      EXPECT_EQ(input.Position(), static_cast<int>(nLength));
    }
  }
  EXPECT_TRUE(g_sent.empty());
  ExpectIdle();
}

TEST_F(WmaNciTckTest, UnknownCommandReadsAndAnswersNothing) {
  EXPECT_EQ(Exchange({0x08, 0x03, 0x05, 0x08, 0x00}), Bytes{});
  EXPECT_EQ(m_log.Text(), "[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=5, not implemented\n");
}

TEST_F(WmaNciTckTest, WaitHandsOverTheNextMessageForThePortAndRemovesIt) {
  std::unique_ptr<SmsMsg> pOther = Hi(6000);
  bool bComplete = false;
  ASSERT_EQ(m_store.AddMsg(pOther, bComplete), 0);
  std::thread receiver = DeliverWhenWaited(5000, Hi());
  const Bytes reply = Exchange(ipc::EncodeWaitForSmsMsgRequest("sms://:5000"), 60000);
  receiver.join();
  EXPECT_EQ(testsupport::Hex(reply),
            testsupport::Hex(testsupport::Bytes("00  00 00 00 11  73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37 "
                                                "00  00 00 01 21 99 1D 90 00  00 00 00 02  48 69")));
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), -1);
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(6000), 0);
  ExpectIdle();
  EXPECT_EQ(m_log.Text(), "");
}

TEST_F(WmaNciTckTest, WaitWithoutMessageAnswersFFAndLeavesTheStateIdle) {
  EXPECT_EQ(Exchange(ipc::EncodeWaitForSmsMsgRequest("sms://:5000")), kFailure);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]Caught St13runtime_error(WaitForEvent() timeout)\n");
  ExpectIdle();
  EXPECT_FALSE(m_wait.Signal(5000, 3));
}

TEST_F(WmaNciTckTest, ASecondWaiterIsRefusedWhileTheFirstWaits) {
  Bytes firstReply;
  std::thread first([&] { firstReply = Exchange(ipc::EncodeWaitForSmsMsgRequest("sms://:5000"), 60000); });
  while (m_wait.m_nWaitPort != 5000) std::this_thread::yield();
  EXPECT_EQ(Exchange(ipc::EncodeWaitForSmsMsgRequest("sms://:6000")), kFailure);
  EXPECT_EQ(m_log.Text(),
            "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]WaitForSmsMsg(nPort=6000) refused, a "
            "test kit waits already (m_nWaitPort=5000)\n");
  EXPECT_EQ(m_wait.m_nWaitPort, 5000);
  std::thread receiver = DeliverWhenWaited(5000, Hi());
  receiver.join();
  first.join();
  ASSERT_FALSE(firstReply.empty());
  EXPECT_EQ(firstReply[0], 0x00);
  ExpectIdle();
}

TEST_F(WmaNciTckTest, AWakeUpWhoseSlotNoLongerHoldsTheMessageAnswersFF) {
  // Another connection read the message between the wake-up and the reply:
  // the slot is empty, or holds something else.
  const struct {
    const char* name;
    std::unique_ptr<GenericMsg> (*make)();
    const char* type;
  } cases[] = {
      {"empty", [] { return std::unique_ptr<GenericMsg>(); }, "(empty slot)"},
      {"other kind", [] { return std::unique_ptr<GenericMsg>(std::make_unique<OtherMsg>()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    std::thread receiver([&] {
      while (m_wait.m_nWaitPort != 5000) std::this_thread::yield();
      std::unique_ptr<GenericMsg> pMsg = c.make();
      int nIndex = 3;
      if (pMsg != nullptr) nIndex = m_store.InsertMsg(pMsg);
      m_wait.Signal(5000, nIndex);
    });
    EXPECT_EQ(Exchange(ipc::EncodeWaitForSmsMsgRequest("sms://:5000"), 60000), kFailure);
    receiver.join();
    const std::string strPrefix = "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]typeof GenericMsg(msgIndex=";
    EXPECT_TRUE(m_log.Contains(strPrefix)) << m_log.Text();
    EXPECT_TRUE(m_log.Contains(std::string(") is not SmsMsg, the actual type is ") + c.type)) << m_log.Text();
    EXPECT_TRUE(
        m_log.Contains("[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]Caught St13runtime_error(typeof msg "
                       "is not SmsMsg)\n"));
    ExpectIdle();
  }
}

TEST_F(WmaNciTckTest, AMessageWhoseReplyCannotBeDeliveredIsPutBack) {
  std::thread receiver = DeliverWhenWaited(5000, Hi());
  const Bytes request = ipc::EncodeWaitForSmsMsgRequest("sms://:5000");
  DaemonIpcPacketProcessor processor(m_registry, m_store, TestKitSetup(60000));
  ByteArray in(request.data(), static_cast<int>(request.size()));
  GeneralByteArrayInputStream input(in);
  DeadOutput dead;
  try {
    processor.ProcessPacket(input, dead);
    ADD_FAILURE() << "no exception";
  } catch (const IOException& e) {
    EXPECT_EQ(e.m_hr, 29);
  }
  receiver.join();
  EXPECT_EQ(m_store.FindSmsMsgByDstPort(5000), 0);
  EXPECT_TRUE(
      m_log.Contains("[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]reply not delivered, message put "
                     "back at msgIndex=0\n"))
      << m_log.Text();
  ExpectIdle();
}

}  // namespace
