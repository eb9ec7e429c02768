// The sending road end to end: a real ostrid-daemon on a fresh device root
// with `ostrid radio serve` as its network, the test kit's SendSmsMsg and
// WaitForSmsMsg (connection type 8) from `ostrid vm` and from raw TCP
// clients, and what arrives in the network's outbox: the SMS-SUBMITs of each
// send route, their headers, alphabets and addresses, the loopback back to
// the device, the network's faults, and malformed addresses.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/StatusSnapshot.h"
#include "platform/device_paths.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestKitDevice.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Bytes;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TestKitRequest;

using ByteVec = std::vector<std::uint8_t>;

// The network's own number, to which a sent SMS comes back.
const std::string& kOwnNumber = testsupport::kRadioNumber;
// Another subscriber's number: what is sent there only lands in the outbox.
const std::string kOther = "+4471234567";
// The port text whose number is -1: no application port (the RIL route for
// binary data).
const std::string kNoPort = ":4294967295";

// SendSmsMsg of the text "Hi" to `address`.
ByteVec SendHiRequest(const std::string& address) { return TestKitRequest(1, address, Bytes("00 00 00 00 02 48 69")); }

// `count` octets 00 01 02 ... (modulo 256), as hex without blanks.
std::string CountingHex(int count) {
  ByteVec bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  std::string hex;
  for (char c : Hex(bytes)) {
    if (c != ' ') hex.push_back(c);
  }
  return hex;
}

// A text of `count` GSM characters: the digits over and over.
std::string DigitText(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

// The members of a flat JSON object of strings and numbers (strings
// unescaped; numbers as their text).
std::map<std::string, std::string> FlatJson(const std::string& line) {
  std::map<std::string, std::string> members;
  std::size_t i = 0;
  auto readString = [&]() {
    std::string text;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      text.push_back(line[i]);
    }
    ++i;
    return text;
  };
  while ((i = line.find('"', i)) != std::string::npos) {
    const std::string name = readString();
    if (i >= line.size() || line[i] != ':') break;
    ++i;
    if (line[i] == '"') {
      members[name] = readString();
    } else {
      const std::size_t end = line.find_first_of(",}", i);
      members[name] = line.substr(i, end - i);
      i = end;
    }
  }
  return members;
}

// The outbox's sends the network took, one summary an SMS: "to type
// alphabet udh=... text=..." (or data=... for a body that is no text).
std::vector<std::string> Outbox() {
  const RunResult sent = RunTool({"radio", "sent", "--json", "--ok"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  std::vector<std::string> summaries;
  std::size_t start = 0;
  for (std::size_t end; (end = sent.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::map<std::string, std::string> m = FlatJson(sent.out.substr(start, end - start));
    summaries.push_back(m["to"] + " " + m["type"] + " " + m["alphabet"] + " udh=" + m["udh"] +
                        (m.count("text") ? " text=" + m["text"] : " data=" + m["data"]));
  }
  return summaries;
}

// What a test-kit request gets: the bytes before the daemon closes the
// connection, or nullopt when it keeps the connection open. The local port of
// the connection goes to *pPort.
std::optional<ByteVec> RepliesThenCloses(const ByteVec& request, int* pPort) {
  return testsupport::SendAndHalfClose(request, 30000, pPort);
}

// The line of a connection that an exception of the daemon's with `hr` ended.
std::string EndedByLine(int nClientPort, std::uint32_t hr) {
  return "[ERROR][CJavaThread::ThreadRunProc][DaemonAccepterThread(127.0.0.1:" + std::to_string(nClientPort) +
         ")] caught " + std::to_string(static_cast<std::int32_t>(hr)) + "\n";
}

class SendE2eTest : public testsupport::TestKitDeviceTest {
 protected:
  void Fault(const std::vector<std::string>& args) {
    std::vector<std::string> all{"radio", "fault"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult fault = RunTool(all);
    ASSERT_EQ(fault.exitStatus, 0) << fault.err;
  }
};

// ---- the loopback: sent, received, taken by the waiting test kit -------------

TEST_F(SendE2eTest, TextToTheOwnNumberComesBackToTheWaitingTestKit) {
  // Two waits for port 5000: the daemon serves one test kit, refuses the
  // other with FF at once, and the one it keeps is the waiter.
  const ByteVec wait = TestKitRequest(2, "sms://:5000");
  TcpClient first;
  TcpClient second;
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.Send(wait));
  ASSERT_TRUE(second.Connect());
  ASSERT_TRUE(second.Send(wait));
  TcpClient* pWaiter = nullptr;
  ASSERT_TRUE(Eventually([&] {
    for (TcpClient* pClient : {&first, &second}) {
      if (pClient->Receive(1, 10).has_value()) {
        pWaiter = pClient == &first ? &second : &first;
        return true;
      }
    }
    return false;
  }));
  ASSERT_TRUE(m_daemon.WaitForLog("WaitForSmsMsg(nPort=5000) refused, a test kit waits already"));

  const auto before = std::chrono::system_clock::now();
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "00\n");
  EXPECT_EQ(Outbox(), std::vector<std::string>{kOwnNumber + " international gsm7 udh=050413880000 text=Hi"});

  // 00, the address "sms://+15555550100", text, the time stamp, "Hi".
  auto head = pWaiter->Receive(1 + 4 + 18 + 1);
  ASSERT_TRUE(head.has_value());
  const std::string address = "sms://" + kOwnNumber;
  EXPECT_EQ(Hex(*head), "00 00 00 00 12 " + Hex(ByteVec(address.begin(), address.end())) + " 00");
  auto stamp = pWaiter->Receive(8);
  ASSERT_TRUE(stamp.has_value());
  std::int64_t llStamp = 0;
  for (std::uint8_t b : *stamp) llStamp = llStamp * 256 + b;
  const auto after = std::chrono::system_clock::now();
  auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  // The network stamps whole seconds.
  EXPECT_GE(llStamp, ms(before) - 1000);
  EXPECT_LE(llStamp, ms(after));
  auto payload = pWaiter->Receive(6);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(Hex(*payload), "00 00 00 02 48 69");

  const RunResult found = RunTool({"vm", "find-port", "5000"});
  EXPECT_EQ(found.out, "-1\n") << found.err;
}

// ---- what each send route puts on the air --------------------------------------

struct Send {
  std::string url;
  std::string option;  // --text or --hex
  std::string payload;
};

struct OutboxCase {
  const char* name;
  std::vector<Send> sends;
  std::vector<std::string> outbox;
};

const std::string kLong = DigitText(160);
const std::string kTo = kOther + " international ";

const OutboxCase kOutboxCases[] = {
    {"LongTextToAPortInTwoSegments",
     {{"sms://" + kOther + ":5000", "--text", kLong}},
     {kTo + "gsm7 udh=0504138800000003000201 text=" + kLong.substr(0, 146),
      kTo + "gsm7 udh=0504138800000003000202 text=" + kLong.substr(146)}},
    {"TextOutsideGsmInUcs2",
     {{"sms://" + kOther + ":5000", "--text", "A\xE4\xB8\xAD"}},
     {kTo + "ucs2 udh=050413880000 text=A\xE4\xB8\xAD"}},
    {"TwoTextsTakeConsecutiveReferences",
     {{"sms://" + kOther + ":5000", "--text", kLong}, {"sms://" + kOther + ":5000", "--text", kLong}},
     {kTo + "gsm7 udh=0504138800000003000201 text=" + kLong.substr(0, 146),
      kTo + "gsm7 udh=0504138800000003000202 text=" + kLong.substr(146),
      kTo + "gsm7 udh=0504138800000003010201 text=" + kLong.substr(0, 146),
      kTo + "gsm7 udh=0504138800000003010202 text=" + kLong.substr(146)}},
    {"NumberWithALeadingZeroIsNational",
     {{"sms://0401234567:5000", "--text", "Hi"}},
     {"0401234567 national gsm7 udh=050413880000 text=Hi"}},
    {"BinaryToAPortThroughWapFromPortZero",
     {{"sms://" + kOther + ":5000", "--hex", "010203"}},
     {kTo + "8bit udh=050413880000 data=010203"}},
    {"BinaryWithoutPortThroughTheRilSenderInThreeParts",
     {{"sms://" + kOther + kNoPort, "--hex", CountingHex(300)}},
     {kTo + "8bit udh=0003010301 data=" + CountingHex(300).substr(0, 268),
      kTo + "8bit udh=0003010302 data=" + CountingHex(300).substr(268, 268),
      kTo + "8bit udh=0003010303 data=" + CountingHex(300).substr(536)}},
};

class SendOutboxTest : public SendE2eTest, public ::testing::WithParamInterface<OutboxCase> {};

TEST_P(SendOutboxTest, OutboxHoldsTheSubmits) {
  for (const Send& send : GetParam().sends) {
    const RunResult sent = RunTool({"vm", "send", send.url, send.option, send.payload});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    EXPECT_EQ(sent.out, "00\n");
  }
  EXPECT_EQ(Outbox(), GetParam().outbox);
}

INSTANTIATE_TEST_SUITE_P(Routes, SendOutboxTest, ::testing::ValuesIn(kOutboxCases),
                         [](const ::testing::TestParamInfo<OutboxCase>& info) { return info.param.name; });

// ---- the network's faults ------------------------------------------------------

TEST_F(SendE2eTest, FailedSecondSegmentStopsTheText) {
  Fault({"fail-sends", "1", "--word", "81000448", "--skip", "1"});
  const std::string text = DigitText(300);
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOther + ":5000", "--text", text});
  EXPECT_EQ(sent.exitStatus, 1);
  EXPECT_EQ(sent.out, "FF\n");
  EXPECT_EQ(Outbox(), std::vector<std::string>{kTo + "gsm7 udh=0504138800000003000301 text=" + text.substr(0, 146)});
  // The failed second segment is on record, marked, and the third was never tried.
  const std::string all = RunTool({"radio", "sent"}).out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
  EXPECT_NE(all.find(" udh=0504138800000003000302 text=\"" + text.substr(146, 146) + "\" FAILED error=0x81000448\n"),
            std::string::npos)
      << all;
}

TEST_F(SendE2eTest, RefusedRegistrationsEndOnlyTheSendersConnection) {
  TcpClient bystander;
  ASSERT_TRUE(bystander.Connect());
  Fault({"refuse-registrations", "15"});

  int nClientPort = 0;
  std::optional<ByteVec> reply =
      RepliesThenCloses(TestKitRequest(1, "sms://" + kOther + kNoPort, Bytes("01 00 00 00 02 01 02")), &nClientPort);
  ASSERT_TRUE(reply.has_value()) << "the daemon kept the connection open";
  EXPECT_EQ(Hex(*reply), "");
  // The IOException carries the last refusal, RIL_E_OPNOTALLOWED.
  ASSERT_TRUE(m_daemon.WaitForLog(EndedByLine(nClientPort, 0x81000704))) << m_daemon.LogText();
  const std::string log = m_daemon.LogText();
  for (int i = 1; i <= 15; ++i) {
    const std::string line = "[ERROR][RilMsgSender::RilMsgSender]RIL_Initialize(" + std::to_string(i) +
                             ") failed, hr=81000704, RIL_E_OPNOTALLOWED=81000704\n";
    EXPECT_EQ(CountOf(log, line), 1u) << line << log;
  }
  EXPECT_EQ(CountOf(log, "RIL_Initialize(16)"), 0u) << log;
  EXPECT_TRUE(Outbox().empty());

  // The refusals are used up; the daemon serves the connection that was open
  // and new ones.
  ASSERT_TRUE(bystander.Send(TestKitRequest(1, "sms://" + kOther + kNoPort, Bytes("01 00 00 00 02 01 02"))));
  auto status = bystander.Receive(1);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Hex(*status), "00");
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOther + ":5000", "--text", "Hi"});
  EXPECT_EQ(sent.out, "00\n") << sent.err;
  EXPECT_EQ(Outbox(), (std::vector<std::string>{kTo + "8bit udh= data=0102", kTo + "gsm7 udh=050413880000 text=Hi"}));
}

// A test kit that asks for a wait and closes its connection at once holds
// the one wait no longer: the next test kit waits and gets the message.
TEST_F(SendE2eTest, ATestKitThatHasGoneLeavesTheWaitToTheNext) {
  const ByteVec wait = TestKitRequest(2, "sms://:5000");
  {
    TcpClient departed;
    ASSERT_TRUE(departed.Connect());
    ASSERT_TRUE(departed.Send(wait));
    // Its wait is armed once the daemon says so in run/test-kit-wait (a
    // probing wait could take the one wait itself, were it served first).
    const std::string armedPath = m_device.Root() + "/" + platform::paths::kTestKitWait;
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(armedPath);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::optional<status::ArmedWait> armed = status::DecodeArmedWait(text);
      return armed && armed->nPort == 5000;
    }));
    // Another is refused while it holds the wait.
    TcpClient probe;
    ASSERT_TRUE(probe.Connect() && probe.Send(wait));
    EXPECT_EQ(probe.Receive(1, 5000), std::optional<ByteVec>(ByteVec{0xFF}));
  }
  ASSERT_TRUE(m_daemon.WaitForLog(
      "[ERROR][DaemonIpcPacketProcessor::HandleWmaNciTck]Caught St13runtime_error(the test kit has gone)\n"))
      << m_daemon.LogText();

  TcpClient next;
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.Send(wait));
  // Sent until one arrives while the wait is armed (the ones before stay
  // stored, as test-kit mode keeps them).
  std::optional<ByteVec> status;
  ASSERT_TRUE(Eventually([&] {
    const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    status = next.Receive(1, 200);
    return status.has_value();
  }));
  EXPECT_EQ(Hex(*status), "00");
}

// ---- malformed addresses ---------------------------------------------------------

// The parser's message for each malformed address (the end of the
// connection logs the exception's code, E_INVALIDARG, alone).
struct AddressCase {
  std::string url;
  const char* problem;  // nullptr: accepted
};

// Addresses that do not name one number and one port are refused before
// anything is sent: never to a number cut short or a port read as another.
const AddressCase kAddressCases[] = {
    {"+4471234567:5000", "no '://' exist"},
    {"sms://+44712:", "':' exists but no port"},
    {"sms://+44712:5000;a=1;;b=2;", nullptr},
    {"sms://+44712:5000;a", "bad parameter list"},
    {"sms://+44712;=1", "bad parameter list"},
    {std::string("sms://+4479") + '\0' + "000:5000", "address holds a zero byte"},
    {"sms://+44\xFF"
     "79:5000",
     "address is not well-formed UTF-8"},
    {"x://+4479:5000", "scheme is not 'sms'"},
    {"sms://+4479:abc", "port is not a number from 0 to 65535"},
    {"sms://+4479:-1", "port is not a number from 0 to 65535"},
    {"sms://+4479:4294967296", "port is not a number from 0 to 65535"},
    {"sms://+4479:99999999999999", "port is not a number from 0 to 65535"},
    {"sms://+4479:65536", "port is not a number from 0 to 65535"},
    {"sms://+4479:50x1", "port is not a number from 0 to 65535"},
};

TEST_F(SendE2eTest, MalformedAddressesEndTheConnection) {
  for (const AddressCase& c : kAddressCases) {
    SCOPED_TRACE(c.url + " " + (c.problem != nullptr ? c.problem : "accepted"));
    for (std::uint8_t cCommand : {1, 2}) {
      if (cCommand == 2 && c.problem == nullptr) continue;  // a wait that is accepted waits
      int nClientPort = 0;
      std::optional<ByteVec> reply = RepliesThenCloses(cCommand == 1 ? SendHiRequest(c.url) : TestKitRequest(2, c.url),
                                                       &nClientPort);
      ASSERT_TRUE(reply.has_value()) << "the daemon kept the connection open";
      if (c.problem == nullptr) {
        EXPECT_EQ(Hex(*reply), "00");
      } else {
        EXPECT_EQ(Hex(*reply), "");
        EXPECT_TRUE(m_daemon.WaitForLog(EndedByLine(nClientPort, 0x80070057))) << m_daemon.LogText();
      }
    }
  }
  EXPECT_EQ(Outbox(), std::vector<std::string>{"+44712 international gsm7 udh=050413880000 text=Hi"});
}

}  // namespace
