// The SmsEvent lines of a real daemon: one exact line for each step of a
// message (received, stored, handed to a listener or the VM, read, dropped
// and why), none with TraceLogSmsEvents 0, whose log is otherwise the same;
// and the time stamp before each line of the daemon's debug output.
// ctest-label: concurrent
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Bytes;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TempDevice;
using testsupport::TestWindow;

constexpr const char* kTime = "2009-06-01T00:00:00Z";

// `ostrid radio deliver args...`, waiting until the daemon has dealt with the
// message (it sets OstridOnlySmsMsgEvent after each one).
void Deliver(const std::vector<std::string>& args) {
  ASSERT_EQ(RunTool({"event", "reset", "OstridOnlySmsMsgEvent"}).exitStatus, 0);
  std::vector<std::string> command{"radio", "deliver"};
  command.insert(command.end(), args.begin(), args.end());
  RunResult delivered = RunTool(command);
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  ASSERT_TRUE(testsupport::Eventually([] {
    return RunTool({"event", "state", "OstridOnlySmsMsgEvent"}).out == "set\n";
  }));
}

// Reads port 5000 once (ReadSmsMsg) and returns the 4-byte result as hex.
std::string Read5000() {
  TcpClient client;
  if (!client.Connect()) return "connect failed";
  if (!client.Send(Bytes("02 03 88 13 00 00"))) return "not sent";
  auto result = client.Receive(4);
  return result ? Hex(*result) : "no result";
}

// The log without the client ports of its accept lines, which differ from
// run to run.
std::string WithoutClientPorts(const std::string& log) {
  const std::string kOpen = "(127.0.0.1:";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = log.find(kOpen); at != std::string::npos; at = log.find(kOpen, at + 1)) {
    std::size_t end = at + kOpen.size();
    while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
    if (end == at + kOpen.size() || end >= log.size() || log[end] != ')') continue;
    out.append(log, copied, at - copied);
    out += "(127.0.0.1:PORT)";
    copied = end + 1;
  }
  out.append(log, copied, std::string::npos);
  return out;
}

std::string WithoutLinesHolding(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) out += line + "\n";
  }
  return out;
}

// A device with the simulated network and a daemon with the given value of
// TraceLogSmsEvents (none: absent).
class SmsEventE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_daemon && m_daemon->Running()) {
      EXPECT_EQ(m_daemon->Stop().exitStatus, 0);
    }
    m_daemon.reset();
    m_radio.reset();
  }

  void Start(std::optional<std::uint32_t> smsEvents) {
    m_radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
    ASSERT_TRUE(testsupport::WaitForRadioServing()) << "the radio did not start";
    DaemonOptions options;
    if (smsEvents) options.settings.push_back({"TraceLogSmsEvents", *smsEvents});
    m_daemon.emplace(m_device, options);
    ASSERT_TRUE(m_daemon->StartAndWait());
    ASSERT_TRUE(testsupport::WaitForRadioRegistration());
  }

  // A listener on 5000 gets a message of two parts and reads it; a port
  // nobody serves and a push filter drop one each.
  void ListenerAndDrops() {
    TestWindow window;
    RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
    ASSERT_EQ(opened.exitStatus, 0) << opened.err;
    // 8-bit data in two parts (reference 2A) from +4471234567.
    auto part = [](const std::string& udl, const std::string& seq, const std::string& data) {
      return "44 0A 91 44 17 32 54 76 00 04 90 60 10 00 00 00 00 " + udl + " 0B 05 04 13 88 13 88 00 03 2A 02 " + seq +
             " " + data;
    };
    ASSERT_NO_FATAL_FAILURE(Deliver({"--pdu", part("0E", "01", "01 02")}));
    ASSERT_NO_FATAL_FAILURE(Deliver({"--pdu", part("0D", "02", "03")}));
    EXPECT_EQ(Read5000(), "00 00 00 00");
    ASSERT_NO_FATAL_FAILURE(Deliver({"--from", "+4471234567", "--port", "5002", "--text", "Hi", "--time", kTime}));
    ASSERT_NO_FATAL_FAILURE(Deliver({"--from", "+3361234567", "--port", "5001", "--text", "No", "--time", kTime}));
  }

  TempDevice m_device;
  std::optional<BackgroundProcess> m_radio;
  std::optional<DaemonProcess> m_daemon;
};

const char kListenerAndDropsLines[] =
    "[INFO][SmsEvent]received from +4471234567 to port 5000, part 1 of 2\n"
    "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0, waiting for the other parts (live listener)\n"
    "[INFO][SmsEvent]received from +4471234567 to port 5000, part 2 of 2\n"
    "[INFO][SmsEvent]stored from +4471234567 to port 5000 in slot 0 (live listener)\n"
    "[INFO][SmsEvent]handed to the listener of port 5000\n"
    "[INFO][SmsEvent]read by the VM from port 5000 (slot 0)\n"
    "[INFO][SmsEvent]received from +4471234567 to port 5002, 1 part\n"
    "[INFO][SmsEvent]dropped from +4471234567 to port 5002: no listener and no push entry\n"
    "[INFO][SmsEvent]received from +3361234567 to port 5001, 1 part\n"
    "[INFO][SmsEvent]dropped from +3361234567 to port 5001: sender refused by the push filter\n";

TEST_F(SmsEventE2eTest, EachStepOfAMessageHasItsLine) {
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor\tOther");
  ASSERT_NO_FATAL_FAILURE(Start(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(ListenerAndDrops());
  EXPECT_EQ(testsupport::LinesHolding(m_daemon->LogText(), "[SmsEvent]"), kListenerAndDropsLines);
  EXPECT_EQ(testsupport::LinesHolding(m_daemon->DebugOutput(), "[SmsEvent]"), kListenerAndDropsLines);

  // A push launch: the stand-in VM started for the message reads it.
  RunResult installed = RunTool({"vm", "install"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  ASSERT_NO_FATAL_FAILURE(Deliver({"--from", "+4471234567", "--port", "5001", "--text", "Yes", "--time", kTime}));
  const std::string launched =
      "[INFO][SmsEvent]received from +4471234567 to port 5001, 1 part\n"
      "[INFO][SmsEvent]stored from +4471234567 to port 5001 in slot 0 (push entry matches)\n"
      "[INFO][SmsEvent]VM launched for port 5001\n"
      "[INFO][SmsEvent]read by the VM from port 5001 (slot 0)\n";
  ASSERT_TRUE(m_daemon->WaitForLog("[INFO][SmsEvent]read by the VM from port 5001 (slot 0)\n"));
  EXPECT_EQ(testsupport::LinesHolding(m_daemon->LogText(), "[SmsEvent]"), kListenerAndDropsLines + launched);
}

TEST_F(SmsEventE2eTest, SettingZeroLeavesExactlyTheOtherLines) {
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor\tOther");
  ASSERT_NO_FATAL_FAILURE(Start(0));
  ASSERT_NO_FATAL_FAILURE(ListenerAndDrops());
  EXPECT_EQ(m_daemon->Stop().exitStatus, 0);
  const std::string quiet = WithoutClientPorts(m_daemon->LogText());
  EXPECT_EQ(testsupport::LinesHolding(quiet, "SmsEvent"), "");

  // The same run with the lines on differs by them alone. The store goes
  // first: it would know the same messages delivered again.
  for (const char* pszName : {"/store.db", "/store.db-wal", "/store.db-shm"})
    std::remove((m_device.Root() + pszName).c_str());
  testsupport::WriteSettingDword(u"TraceLogSmsEvents", 1);
  ASSERT_TRUE(m_daemon->StartAndWait());
  ASSERT_TRUE(testsupport::WaitForRadioRegistration());
  ASSERT_NO_FATAL_FAILURE(ListenerAndDrops());
  EXPECT_EQ(m_daemon->Stop().exitStatus, 0);
  const std::string full = WithoutClientPorts(m_daemon->LogText());
  EXPECT_EQ(testsupport::LinesHolding(full, "[SmsEvent]"), kListenerAndDropsLines);
  EXPECT_EQ(WithoutLinesHolding(full, "[SmsEvent]"), quiet);
}

TEST_F(SmsEventE2eTest, EveryLineOfTheDebugOutputCarriesItsTimeStamp) {
  ASSERT_NO_FATAL_FAILURE(Start(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(Deliver({"--from", "+4471234567", "--port", "5002", "--text", "Hi", "--time", kTime}));
  EXPECT_EQ(m_daemon->Stop().exitStatus, 0);
  std::istringstream in(m_daemon->RawDebugOutput());
  std::size_t nLines = 0;
  for (std::string line; std::getline(in, line); ++nLines) {
    EXPECT_TRUE(testsupport::StartsWithDebugStamp(line)) << line;
  }
  EXPECT_GT(nLines, 0u);
  EXPECT_NE(m_daemon->LogText().find("[INFO][SmsEvent]received from +4471234567 to port 5002, 1 part\n"),
            std::string::npos);
  std::istringstream file(m_daemon->LogText());
  for (std::string line; std::getline(file, line);) {
    EXPECT_EQ(line.rfind("[", 0), 0u) << "the file's lines carry no stamp: " << line;
  }
}

}  // namespace
