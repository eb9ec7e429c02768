// The SMS commands over the wire: a real ostrid-daemon on a fresh device
// root, raw TCP clients on 127.0.0.1:27021 sending exact request bytes, the
// exact replies and trace log lines that come back, and `ostrid vm` against
// the same daemon.
// ctest-label: concurrent
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::Bytes;
using testsupport::CountOf;
using testsupport::DaemonProcess;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::SendAndHalfClose;
using testsupport::TcpClient;
using testsupport::TestWindow;

using ByteVec = std::vector<std::uint8_t>;

std::string Le32Hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                value >> 24);
  return buf;
}

ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec all;
  for (const ByteVec& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

ByteVec OpenRequest(std::uint32_t dwPort, std::uint32_t dwWindow) {
  return Bytes("02 01 " + Le32Hex(dwPort) + " " + Le32Hex(dwWindow));
}

const ByteVec kOk = Bytes("00 00 00 00");
const ByteVec kAlreadyExists = Bytes("B7 00 07 80");
const ByteVec kNotFound = Bytes("02 00 07 80");
const ByteVec kMinusOne = Bytes("FF FF FF FF");

const std::string kHandleSms = "[ERROR][DaemonIpcPacketProcessor::HandleSms]";

class SmsCommandsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_daemon.StartAndWait()); }
  void TearDown() override { EXPECT_EQ(m_daemon.Stop().exitStatus, 0); }

  void ExpectReply(TcpClient& client, const ByteVec& request, const ByteVec& reply) {
    ASSERT_TRUE(client.Send(request));
    auto got = client.Receive(reply.size());
    ASSERT_TRUE(got.has_value()) << "no reply to " << Hex(request);
    EXPECT_EQ(Hex(*got), Hex(reply)) << "request " << Hex(request);
  }

  testsupport::TempDevice m_device;
  DaemonProcess m_daemon{m_device};
};

TEST_F(SmsCommandsE2eTest, OpenIsRefusedWhileTheOpenersWindowLivesAndGrantedAfter) {
  TestWindow window;
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  ByteVec open = OpenRequest(5000, window.Number());
  ExpectReply(client, open, kOk);
  ExpectReply(client, open, kAlreadyExists);
  ASSERT_TRUE(m_daemon.WaitForLog(") is still alive, ERROR_ALREADY_EXISTS\n"));
  window.Destroy();
  ExpectReply(client, open, kOk);

  std::string log = m_daemon.LogText();
  EXPECT_EQ(CountOf(log, kHandleSms + "The opener of pListener("), 1u) << log;
  EXPECT_EQ(CountOf(log, ") is still alive, ERROR_ALREADY_EXISTS\n"), 1u) << log;
}

TEST_F(SmsCommandsE2eTest, CloseThenOpenAgainAcrossConnections) {
  TestWindow window;
  TcpClient opener;
  TcpClient closer;
  ASSERT_TRUE(opener.Connect());
  ASSERT_TRUE(closer.Connect());
  ExpectReply(opener, OpenRequest(5000, window.Number()), kOk);
  ExpectReply(closer, Bytes("02 02 88 13 00 00"), kOk);
  ExpectReply(closer, Bytes("02 02 88 13 00 00"), kNotFound);
  ExpectReply(opener, OpenRequest(5000, window.Number()), kOk);
  ASSERT_TRUE(m_daemon.WaitForLog(kHandleSms + "failed to find Sms Listener\n"));
}

TEST_F(SmsCommandsE2eTest, StoreCommandsOnAnEmptyStore) {
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  ExpectReply(client, Bytes("02 03 88 13 00 00"), kNotFound);
  ExpectReply(client, Bytes("02 04 00 90 1D 99 21 01 00 00"), kMinusOne);
  ExpectReply(client, Bytes("02 05 88 13 00 00"), kMinusOne);
  ExpectReply(client, Bytes("02 06 00 90 1D 99 21 01 00 00"), Bytes("00"));
  ASSERT_TRUE(m_daemon.WaitForLog(kHandleSms + "FindSmsMsgByDstPort(nLocalPort=5000) failed\n"));
}

TEST_F(SmsCommandsE2eTest, UnknownCommandsAndConnectionTypesLeaveTheConnectionUsable) {
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  // Command 9 reads nothing more: 05 is the next packet's connection type,
  // logged and skipped, and the find after it is answered.
  ExpectReply(client, Bytes("02 09 05 02 05 88 13 00 00"), Bytes("01 40 00 80 FF FF FF FF"));
  // 08 00 is a test-kit packet of an unknown command: nothing more is read
  // and nothing answered, so FF is the next connection type.
  ExpectReply(client, Bytes("08 00 FF 02 05 88 13 00 00"), kMinusOne);
  auto connTypeLine = [](int nType) {
    return "[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=" + std::to_string(nType) +
           ", not implemented\n";
  };
  ASSERT_TRUE(m_daemon.WaitForLog(connTypeLine(255)));
  std::string log = m_daemon.LogText();
  for (int nType : {5, 255}) {
    std::string line = connTypeLine(nType);
    EXPECT_EQ(CountOf(log, line), 1u) << line << log;
  }
  for (int nType : {8, 0}) EXPECT_EQ(CountOf(log, connTypeLine(nType)), 0u) << log;
}

TEST_F(SmsCommandsE2eTest, RequestCutShortGetsNoReplyAndEndsOnlyItsConnection) {
  TestWindow window;
  TcpClient bystander;
  ASSERT_TRUE(bystander.Connect());
  ExpectReply(bystander, Bytes("02 05 88 13 00 00"), kMinusOne);

  const char* cutShort[] = {"02",
                            "02 01",
                            "02 01 88 13",
                            "02 01 88 13 00 00 78 56",
                            "02 02 88",
                            "02 03 88 13 00",
                            "02 04 00 90 1D 99",
                            "02 05",
                            "02 06 00 90 1D 99 21 01 00"};
  for (const char* request : cutShort) {
    SCOPED_TRACE(request);
    std::optional<ByteVec> reply = SendAndHalfClose(Bytes(request));
    ASSERT_TRUE(reply.has_value()) << "the daemon kept the connection open";
    EXPECT_EQ(Hex(*reply), "");
  }
  ASSERT_TRUE(m_daemon.WaitForLog("read data truncated, expectedBytes=4, actualBytes=2", 30));

  // Nothing was half done, and the other connection serves on.
  ExpectReply(bystander, OpenRequest(5000, window.Number()), kOk);
  ExpectReply(bystander, Bytes("02 05 88 13 00 00"), kMinusOne);
}

TEST_F(SmsCommandsE2eTest, RequestsSentByteByByteAreAnsweredAsWholeOnes) {
  TestWindow window;
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  // An open, a packet of an unknown type, a close and a find, one byte per
  // send: each reply comes once its request is whole, and no request reads
  // into the next.
  const ByteVec requests = Cat(
      {OpenRequest(5000, window.Number()), Bytes("07"), Bytes("02 02 88 13 00 00"), Bytes("02 05 88 13 00 00")});
  for (std::uint8_t byte : requests) ASSERT_TRUE(client.Send({byte}));
  auto got = client.Receive(12);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Hex(*got), Hex(Cat({kOk, kOk, kMinusOne})));
  ASSERT_TRUE(
      m_daemon.WaitForLog("[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=7, not implemented\n"));
}

TEST_F(SmsCommandsE2eTest, ManyClientsOpenAndCloseTheirPortsAtOnce) {
  TestWindow window;
  constexpr int kClients = 32;
  // Connected one after the other (the listen backlog is small), then all
  // at work at the same time.
  std::vector<TcpClient> clients(kClients);
  for (TcpClient& client : clients) {
    ASSERT_TRUE(client.Connect(testsupport::kDaemonHost, testsupport::kDaemonPort, 30000));
  }
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kClients; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      TcpClient& client = clients[i];
      std::uint32_t dwPort = 6000 + static_cast<std::uint32_t>(i);
      if (!client.Send(OpenRequest(dwPort, window.Number()))) return "open not sent";
      auto opened = client.Receive(4);
      if (!client.Send(Bytes("02 02 " + Le32Hex(dwPort)))) return "close not sent";
      auto closed = client.Receive(4);
      return Hex(opened.value_or(ByteVec{})) + " / " + Hex(closed.value_or(ByteVec{}));
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), "00 00 00 00 / 00 00 00 00");
}

TEST_F(SmsCommandsE2eTest, VmToolSpeaksToTheDaemon) {
  TestWindow window;
  const std::string hwnd = std::to_string(window.Number());

  RunResult opened = RunTool({"vm", "open", "5000", hwnd});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, "0x00000000\n");
  RunResult again = RunTool({"vm", "open", "5000", hwnd});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "0x800700B7\n");
  RunResult closed = RunTool({"vm", "close", "5000"});
  EXPECT_EQ(closed.out, "0x00000000\n");
  RunResult read = RunTool({"vm", "read", "5000"});
  EXPECT_EQ(read.exitStatus, 1);
  EXPECT_EQ(read.out, "0x80070002\n");
  EXPECT_EQ(RunTool({"vm", "find-port", "5000"}).out, "-1\n");
  EXPECT_EQ(RunTool({"vm", "find-time", "1243814400000"}).out, "-1\n");
  EXPECT_EQ(RunTool({"vm", "recorded", "1243814400000"}).out, "0\n");

  // listen holds its ports while it runs and closes them when it ends. The
  // probe opens with a dead window, which never keeps the tool out: the
  // tool's open replaces such a listener.
  TestWindow gone;
  gone.Destroy();
  auto listen = std::async(std::launch::async, [] { return RunTool({"vm", "listen", "7000", "--timeout", "3"}); });
  TcpClient client;
  ASSERT_TRUE(client.Connect());
  bool bHeld = false;
  for (int i = 0; i < 250 && !bHeld; ++i) {
    ASSERT_TRUE(client.Send(OpenRequest(7000, gone.Number())));
    auto reply = client.Receive(4);
    ASSERT_TRUE(reply.has_value());
    bHeld = *reply == kAlreadyExists;
    if (!bHeld) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(bHeld);
  RunResult listened = listen.get();
  EXPECT_EQ(listened.exitStatus, 0) << listened.err;
  ExpectReply(client, Bytes("02 02 58 1B 00 00"), kNotFound);

  // Without the registry value the tool falls back to 127.0.0.1:27021.
  RunResult deleted = RunTool({"reg", "delete", "HKCU\\Software\\Ostrid", "/v", "OstridDaemon", "/f"});
  ASSERT_EQ(deleted.exitStatus, 0) << deleted.err;
  RunResult fallback = RunTool({"vm", "find-port", "5000"});
  EXPECT_EQ(fallback.exitStatus, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "-1\n");
}

}  // namespace
