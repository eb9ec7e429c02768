// The trace log's size limit in the real daemon: a peer that sends bytes of
// unknown connection types makes the daemon write one ERROR line per byte;
// with a small TraceLogMaxBytes the file stops at its limit with the closing
// line, the debug output keeps every line, and the next start begins afresh.
// ctest-label: concurrent
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

using testsupport::Bytes;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::Hex;
using testsupport::TcpClient;
using testsupport::TempDevice;

namespace {

constexpr std::uint32_t kLimit = 4096;
constexpr int kGarbageBytes = 200;  // about 32 KiB of lines

const char kGarbageLine[] = "[ERROR][DaemonIpcPacketProcessor::ProcessPacket]Error connType=0, not implemented\n";
const char kClosingLine[] =
    "[WARN][TraceLog_Write]trace log reached its limit of 4096 bytes (TraceLogMaxBytes); further lines go to the "
    "debug output only\n";

std::string AcceptLine(int port) {
  std::string strLine = "[ERROR][SocketConn::Accept]accept() return client(127.0.0.1:";
  strLine += std::to_string(port);
  strLine += ")\n";
  return strLine;
}

// Connects, checks that the daemon still answers, and returns the client's
// port as the daemon logs it.
int AnsweredClientPort() {
  TcpClient client;
  if (!client.Connect()) {
    ADD_FAILURE() << "no connection";
    return -1;
  }
  EXPECT_TRUE(client.Send(Bytes("02 04 00 00 00 00 00 00 00 00")));  // find time stamp 0: none
  auto reply = client.Receive(4);
  EXPECT_EQ(reply ? Hex(*reply) : "no reply", "FF FF FF FF");
  return client.LocalPort();
}

}  // namespace

TEST(TraceLogLimitE2e, GarbageFillsTheFileOnlyUpToItsLimit) {
  TempDevice device;
  DaemonOptions options;
  options.settings.push_back({"TraceLogMaxBytes", kLimit});
  DaemonProcess daemon(device, options);
  ASSERT_TRUE(daemon.StartAndWait());

  TcpClient noisy;
  ASSERT_TRUE(noisy.Connect());
  ASSERT_TRUE(noisy.Send(std::vector<std::uint8_t>(kGarbageBytes, 0)));
  ASSERT_TRUE(daemon.WaitForDebugOutput(kGarbageLine, 30, kGarbageBytes));
  const int nLaterPort = AnsweredClientPort();
  ASSERT_TRUE(daemon.WaitForDebugOutput(AcceptLine(nLaterPort)));

  EXPECT_LE(std::filesystem::file_size(daemon.LogPath()), kLimit);
  const std::string strLog = daemon.LogText();
  const std::string strClosing = kClosingLine;
  ASSERT_GT(strLog.size(), strClosing.size());
  EXPECT_EQ(strLog.substr(strLog.size() - strClosing.size()), strClosing) << strLog;
  EXPECT_NE(strLog.find(kGarbageLine), std::string::npos) << "lines up to the limit are kept";
  EXPECT_EQ(strLog.find(AcceptLine(nLaterPort)), std::string::npos) << "nothing after the closing line";
  EXPECT_NE(daemon.DebugOutput().find(strClosing), std::string::npos);
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop().exitStatus, 0);

  // The next start writes a fresh file again.
  ASSERT_TRUE(daemon.StartAndWait());
  const int nPort = AnsweredClientPort();
  ASSERT_TRUE(daemon.WaitForLog(AcceptLine(nPort)));
  EXPECT_EQ(daemon.LogText().find(strClosing), std::string::npos);
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}
