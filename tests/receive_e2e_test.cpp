// The receiving road end to end: the simulated network (`ostrid radio
// serve`) hands SMS-DELIVERs to a real ostrid-daemon registered with it, and
// what the VM side then sees: the notification posted to a listener's
// window, the exact ReadSmsMsg reply, a push launch of the stand-in VM, the
// registration surviving refusals and a restarted network, and the event
// set after each message.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Bytes;
using testsupport::DaemonProcess;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TestWindow;

using ByteVec = std::vector<std::uint8_t>;

constexpr const char* kTime = "2009-06-01T00:00:00Z";
// kTime in milliseconds since 1970, and those 8 bytes little-endian.
constexpr const char* kTimestamp = "1243814400000";
constexpr const char* kTimestampLe = "00 90 1D 99 21 01 00 00";
// A second later: the same text from the same sender at another time is
// another message (at the same time it is the same one delivered again,
// taken once).
constexpr const char* kTime2 = "2009-06-01T00:00:01Z";
constexpr const char* kTimestamp2Le = "E8 93 1D 99 21 01 00 00";

// The reply with kTimestampLe replaced by kTimestamp2Le.
std::string AtTime2(std::string reply) {
  const std::size_t at = reply.find(kTimestampLe);
  if (at != std::string::npos) reply.replace(at, std::string(kTimestampLe).size(), kTimestamp2Le);
  return reply;
}

const ByteVec kNotFound = Bytes("02 00 07 80");
const std::string kParseFailed = "[ERROR][RilMsgHandler::ComposeMessage]ERROR: Parse UDH failed\n";

// The bytes of an ASCII text.
std::string AsciiHex(const std::string& text) { return Hex(ByteVec(text.begin(), text.end())); }

// The ReadSmsMsg reply for a stored message: result 0, the counted address,
// the binary flag, the time stamp, the counted payload.
std::string ReadReplyHex(const std::string& address, bool bBinary, const std::string& timestampLe,
                         const std::string& payloadHex) {
  auto le32 = [](std::size_t n) { return Hex({static_cast<std::uint8_t>(n), 0, 0, 0}); };
  const std::size_t nPayload = Bytes(payloadHex).size();
  return "00 00 00 00 " + le32(address.size()) + " " + AsciiHex(address) + (bBinary ? " 01 " : " 00 ") + timestampLe +
         " " + le32(nPayload) + (nPayload > 0 ? " " + payloadHex : "");
}

// A fresh device with the simulated network running on it and a daemon
// (started by StartDaemon) registered with that network.
class ReceiveE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_daemon.Running()) {
      EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
    }
  }

  // Starts `ostrid radio serve` and waits until it answers on its socket.
  void StartRadio() {
    m_radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
    ASSERT_TRUE(testsupport::WaitForRadioServing()) << "the radio did not start";
  }

  // Starts the daemon and waits until the network has its registration.
  void StartDaemon() {
    ASSERT_TRUE(m_daemon.StartAndWait());
    WaitRegistered();
  }

  // Waits until the daemon's receive handle has registered with the network.
  void WaitRegistered() { ASSERT_TRUE(testsupport::WaitForRadioRegistration()); }

  // `ostrid radio deliver args...`, which must succeed.
  void Deliver(const std::vector<std::string>& args) {
    std::vector<std::string> command{"radio", "deliver"};
    command.insert(command.end(), args.begin(), args.end());
    RunResult delivered = RunTool(command);
    EXPECT_EQ(delivered.exitStatus, 0) << delivered.err;
  }

  // The ReadSmsMsg reply (02 03 + port LE) for port 5000, as hex: the reply
  // of a found message is read field by field up to its payload, and
  // whatever follows until the daemon closes the connection after the
  // client's end of stream.
  std::string Read5000() {
    TcpClient client;
    if (!client.Connect()) return "connect failed";
    if (!client.Send(Bytes("02 03 88 13 00 00"))) return "not sent";
    auto result = client.Receive(4);
    if (!result) return "no result";
    if (*result != Bytes("00 00 00 00")) return Hex(*result);
    ByteVec reply = *result;
    auto take = [&](std::size_t count) -> std::optional<ByteVec> {
      auto got = client.Receive(count);
      if (got) reply.insert(reply.end(), got->begin(), got->end());
      return got;
    };
    auto counted = [&]() {
      auto length = take(4);
      std::size_t n = length ? (*length)[0] | (*length)[1] << 8 : 0;
      return length && (n == 0 || take(n));
    };
    if (!counted() || !take(1) || !take(8) || !counted()) return "reply cut short: " + Hex(reply);
    client.ShutdownSend();
    ByteVec rest;
    if (!client.WaitClosed(10000, &rest)) return "connection kept open after " + Hex(reply);
    reply.insert(reply.end(), rest.begin(), rest.end());
    return Hex(reply);
  }

  // Opens the listener for port 5000 with `window`.
  void Open5000(const TestWindow& window) {
    RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
    ASSERT_EQ(opened.exitStatus, 0) << opened.out << opened.err;
  }

  testsupport::TempDevice m_device;
  std::optional<BackgroundProcess> m_radio;
  DaemonProcess m_daemon{m_device, Options()};

 private:
  static testsupport::DaemonOptions Options() {
    testsupport::DaemonOptions options;
    // The stand-in VMs of push launches end 1 s after their last message.
    options.env = {{"OSTRID_VM_IDLE_SECONDS", "1"}};
    return options;
  }
};

TEST_F(ReceiveE2eTest, AMessageForAnOpenPortIsAnnouncedAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  TestWindow window;
  ASSERT_NO_FATAL_FAILURE(Open5000(window));
  const UINT uMsgNotify = RegisterWindowMessageW(u"OstridDaemon/MsgNotify");
  ASSERT_NE(uMsgNotify, 0u);

  struct Case {
    const char* pszFrom;
    const char* pszAddress;
  };
  for (const Case& c : {Case{"+4471234567", "sms://+4471234567"}, Case{"4471234567", "sms://4471234567"}}) {
    SCOPED_TRACE(c.pszFrom);
    Deliver({"--from", c.pszFrom, "--port", "5000", "--text", "Hi", "--time", kTime});
    std::vector<MSG> messages = window.TakeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, uMsgNotify);
    EXPECT_EQ(messages[0].wParam, 0x02001388u);
    EXPECT_EQ(messages[0].lParam, 0);
    EXPECT_EQ(Read5000(), ReadReplyHex(c.pszAddress, false, kTimestampLe, "48 69"));
    EXPECT_EQ(Read5000(), Hex(kNotFound));
  }

  // The VM stand-in's listen takes the port over once the window's listener
  // is closed; a probe with a dead window sees when it holds the port.
  ASSERT_EQ(RunTool({"vm", "close", "5000"}).exitStatus, 0);
  auto listen = std::async(std::launch::async, [] {
    return RunTool({"vm", "listen", "5000", "--json", "--count", "1", "--timeout", "30"});
  });
  TestWindow gone;
  gone.Destroy();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return RunTool({"vm", "open", "5000", std::to_string(gone.Number())}).exitStatus != 0;
  }));
  Deliver({"--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime2});
  RunResult listened = listen.get();
  EXPECT_EQ(listened.exitStatus, 0) << listened.err;
  EXPECT_EQ(listened.out,
            "{\"port\":5000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814401000,"
            "\"text\":\"Hi\"}\n");
}

// SMS-DELIVER TPDUs written out field by field. Each starts:
//   44                    first octet: SMS-DELIVER, no more messages, TP-UDHI
//   0A 91 44 17 32 54 76  TP-OA: 10 digits, international, 4471234567
//   00                    TP-PID
// then TP-DCS,
//   90 60 10 00 00 00 00  TP-SCTS: 09-06-01 00:00:00, zone 0
// and TP-UDL, TP-UD.
// nSecond (0..59) is the time stamp's second.
std::string Tpdu(const std::string& dcs, const std::string& udlAndUd, int nSecond = 0) {
  const std::string second{static_cast<char>('0' + nSecond % 10), static_cast<char>('0' + nSecond / 10)};
  return "44 0A 91 44 17 32 54 76 00 " + dcs + " 90 60 10 00 00 " + second + " 00 " + udlAndUd;
}

// The reply with the time stamp kTimestampLe moved on by nSecond seconds.
std::string AtSecond(std::string reply, int nSecond) {
  const std::size_t at = reply.find(kTimestampLe);
  if (at == std::string::npos) return reply;
  const unsigned long long llTimestamp = 1243814400000ULL + 1000ULL * static_cast<unsigned>(nSecond);
  std::string le;
  for (int i = 0; i < 8; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", static_cast<unsigned>((llTimestamp >> (8 * i)) & 0xFF));
    le += byte;
  }
  reply.replace(at, le.size(), le);
  return reply;
}

TEST_F(ReceiveE2eTest, HandWrittenTpdusReadBackAsTheirBuiltForms) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  TestWindow window;
  ASSERT_NO_FATAL_FAILURE(Open5000(window));

  struct Case {
    const char* pszName;
    std::vector<std::string> built;
    std::string pdu;
    std::string reply;
  };
  const std::string kText = ReadReplyHex("sms://+4471234567", false, kTimestampLe, "48 69");
  const Case kCases[] = {
      {"GSM 7-bit",
       {"--text", "Hi"},
       // 00 GSM 7-bit; UDL 16 septets: the header's 12 octets take 14 septets
       // (2 fill bits), "Hi" 2. Header: 0B its length, 05 04 13 88 13 88 the
       // ports 5000 to 5000, 00 03 7F 01 01 part 1 of 1 (reference 7F).
       // Body 20 D3: 2 fill bits, then H (48) and i (69) packed.
       Tpdu("00", "10 0B 05 04 13 88 13 88 00 03 7F 01 01 20 D3"),
       kText},
      {"UCS-2",
       {"--text", "Hi", "--ucs2"},
       // 08 UCS-2; UDL 11 octets: header 06 05 04 13 88 13 88, then 00 48 00 69.
       Tpdu("08", "0B 06 05 04 13 88 13 88 00 48 00 69"),
       kText},
      {"8-bit",
       {"--hex", "4869"},
       // 04 8-bit data; UDL 9 octets: header 06 05 04 13 88 13 88, then 48 69.
       Tpdu("04", "09 06 05 04 13 88 13 88 48 69"),
       ReadReplyHex("sms://+4471234567", true, kTimestampLe, "48 69")},
  };
  // Each delivery at a second of its own: the same text from the same
  // sender at the same time is one message, taken once.
  int nSecond = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string time = "2009-06-01T00:00:" + std::string(nSecond < 10 ? "0" : "") + std::to_string(nSecond) + "Z";
    std::vector<std::string> built{"--from", "+4471234567", "--port", "5000", "--time", time};
    built.insert(built.end(), c.built.begin(), c.built.end());
    Deliver(built);
    EXPECT_EQ(Read5000(), AtSecond(c.reply, nSecond));
    // The hand-written form: its TP-SCTS second moved on by one.
    std::string pdu = c.pdu;
    const std::string moved = Tpdu("", "", nSecond + 1);
    const std::size_t scts = pdu.find(" 90 60 10 00 00 00 00 ");
    ASSERT_NE(scts, std::string::npos);
    pdu.replace(scts, 22, moved.substr(moved.find(" 90 60"), 22));
    Deliver({"--pdu", pdu});
    EXPECT_EQ(Read5000(), AtSecond(c.reply, nSecond + 1));
    nSecond += 2;
  }

  // Three parts of 8-bit data, delivered 2, 3, 1: UDL 14 or 13 octets, the
  // header 0B, 05 04 13 88 13 88 the ports, 00 03 2A 03 0n part n of 3
  // (reference 2A), then the part's bytes.
  auto part = [](const std::string& udl, const std::string& seq, const std::string& data) {
    return Tpdu("04", udl + " 0B 05 04 13 88 13 88 00 03 2A 03 " + seq + " " + data);
  };
  Deliver({"--pdu", part("0E", "02", "03 04")});
  Deliver({"--pdu", part("0D", "03", "05")});
  EXPECT_EQ(Read5000(), Hex(kNotFound));
  Deliver({"--pdu", part("0E", "01", "01 02")});
  EXPECT_EQ(Read5000(), ReadReplyHex("sms://+4471234567", true, kTimestampLe, "01 02 03 04 05"));
  EXPECT_EQ(Read5000(), Hex(kNotFound));

  // Ignored without a word: no header at all, or only the 8-bit port element
  // (UDL 7: header 04, 04 02 88 88 ports 136 to 136, then 48 69). A header
  // whose port element is 3 bytes long is malformed (UDL 8: 05, 05 03 13 88
  // 13, then 48 69).
  ASSERT_EQ(RunTool({"event", "reset", "OstridOnlySmsMsgEvent"}).exitStatus, 0);
  Deliver({"--from", "+4471234567", "--text", "Hi", "--time", kTime});
  EXPECT_EQ(RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out, "set\n");
  ASSERT_EQ(RunTool({"event", "reset", "OstridOnlySmsMsgEvent"}).exitStatus, 0);
  Deliver({"--pdu", Tpdu("04", "07 04 04 02 88 88 48 69")});
  EXPECT_EQ(RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out, "set\n");
  EXPECT_EQ(RunTool({"vm", "find-time", kTimestamp}).out, "-1\n");
  Deliver({"--pdu", Tpdu("04", "08 05 05 03 13 88 13 48 69")});
  ASSERT_TRUE(m_daemon.WaitForLog(kParseFailed));
  // That is the one line of the receiving side in the whole run.
  EXPECT_EQ(testsupport::LinesHolding(m_daemon.LogText(), "[RilMsgHandler::"), kParseFailed);
  EXPECT_EQ(RunTool({"vm", "find-time", kTimestamp}).out, "-1\n");
}

TEST_F(ReceiveE2eTest, AMessageForAPushPortLaunchesTheVm) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  RunResult installed = RunTool({"vm", "install"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  // Port 5001 belongs to another MIDlet of the suite, so that its VM does
  // not take the messages of 5000.
  testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor\tOther");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string inbox = m_device.FsPath("\\Ostrid\\push-inbox.jsonl");
  auto inboxHolds = [&](const std::string& lines) {
    return testsupport::Eventually([&] {
      std::string text;
      if (FILE* f = std::fopen(inbox.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
      }
      return text == lines;
    });
  };

  // A sender the filter keeps out: dropped, its time stamp recorded.
  Deliver({"--from", "+3361234567", "--port", "5001", "--text", "No", "--time", "2009-06-01T00:00:01Z"});
  EXPECT_EQ(RunTool({"vm", "find-time", "1243814401000"}).out, "-1\n");
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(Bytes("02 06 E8 93 1D 99 21 01 00 00")));
  auto recorded = client.Receive(1);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(Hex(*recorded), "01");

  const std::string line5001 =
      "{\"port\":5001,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814402000,"
      "\"text\":\"Yes\"}\n";
  Deliver({"--from", "+4471234567", "--port", "5001", "--text", "Yes", "--time", "2009-06-01T00:00:02Z"});
  EXPECT_TRUE(inboxHolds(line5001));
  const std::string line5000 =
      "{\"port\":5000,\"address\":\"sms://+3361234567\",\"binary\":false,\"timestamp\":1243814400000,"
      "\"text\":\"Hi\"}\n";
  Deliver({"--from", "+3361234567", "--port", "5000", "--text", "Hi", "--time", kTime});
  EXPECT_TRUE(inboxHolds(line5001 + line5000));

  // The VMs end by themselves and close their listeners; the probe's dead
  // window is then granted the port.
  TestWindow gone;
  gone.Destroy();
  for (const char* port : {"5000", "5001"}) {
    EXPECT_TRUE(testsupport::Eventually([&] {
      return RunTool({"vm", "open", port, std::to_string(gone.Number())}).exitStatus == 0;
    })) << port;
  }
}

// A sender that gave itself a name reading like a number is no number: a
// filter of numbers keeps it out, while the genuine number passes.
TEST_F(ReceiveE2eTest, ANameThatReadsLikeANumberPassesNoNumberFilter) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  RunResult installed = RunTool({"vm", "install"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor\tOther");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // Alphanumeric senders (type D0, GSM 7-bit packed) "+4471234567" and
  // "+44 BANK", 8-bit data "Hi" to port 5001 (06 05 04 13 89 13 89) at
  // 2009-06-01 00:00:01 and :02.
  const std::string kHeaderAndHi = " 00 04 90 60 10 00 00 {S} 00 09 06 05 04 13 89 13 89 48 69";
  auto nameTpdu = [&](const std::string& address, const std::string& seconds) {
    std::string rest = kHeaderAndHi;
    rest.replace(rest.find("{S}"), 3, seconds);
    return "44 " + address + rest;
  };
  Deliver({"--pdu", nameTpdu("14 D0 2B 1A ED 16 93 CD 68 35 DB 0D", "10")});
  Deliver({"--pdu", nameTpdu("0E D0 2B 1A 0D 24 0C 3A 97", "20")});
  Deliver({"--from", "+4471234567", "--port", "5001", "--text", "Yes", "--time", "2009-06-01T00:00:03Z"});

  // The names were refused by the filter (their time stamps recorded, as
  // for any sender the filter keeps out); only the number reached the VM.
  const std::string inbox = m_device.FsPath("\\Ostrid\\push-inbox.jsonl");
  const std::string lineNumber =
      "{\"port\":5001,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814403000,"
      "\"text\":\"Yes\"}\n";
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::string text;
    if (FILE* f = std::fopen(inbox.c_str(), "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    return text == lineNumber;
  }));
  for (const char* pszRecorded : {"02 06 E8 93 1D 99 21 01 00 00", "02 06 D0 97 1D 99 21 01 00 00"}) {
    TcpClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(Bytes(pszRecorded)));
    auto recorded = client.Receive(1);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(Hex(*recorded), "01") << pszRecorded;
  }
}

TEST_F(ReceiveE2eTest, RegistrationOutlastsRefusalsAndARestartedNetwork) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  RunResult fault = RunTool({"radio", "fault", "refuse-registrations", "3"});
  ASSERT_EQ(fault.exitStatus, 0) << fault.err;
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  std::string refused;
  for (int i = 1; i <= 3; ++i) {
    refused += "[ERROR][RilMsgHandler::Init]RIL_Initialize(" + std::to_string(i) +
               ") failed, hr=81000704, RIL_E_OPNOTALLOWED=81000704\n";
  }
  ASSERT_TRUE(m_daemon.WaitForLog(refused));
  EXPECT_EQ(m_daemon.LogText().find("RIL_Initialize(4)"), std::string::npos) << m_daemon.LogText();

  TestWindow window;
  ASSERT_NO_FATAL_FAILURE(Open5000(window));
  const std::string reply = ReadReplyHex("sms://+4471234567", false, kTimestampLe, "48 69");
  Deliver({"--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime});
  EXPECT_EQ(Read5000(), reply);

  m_radio->Kill();
  m_radio.reset();
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(WaitRegistered());
  Deliver({"--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime2});
  EXPECT_EQ(Read5000(), AtTime2(reply));
  EXPECT_TRUE(m_daemon.Running());
}

}  // namespace
