// `ostrid vm wait` against the real daemon and the simulated network: the
// ready file (and the stderr line) come only once the daemon has armed the
// wait, so a message sent as soon as the file exists is the one the wait
// returns, every time; while armed, run/test-kit-wait names the port and the
// live daemon's window, and it is gone once the wait has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "daemon/StatusSnapshot.h"
#include "platform/device_paths.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestKitDevice.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::Eventually;
using testsupport::RunResult;
using testsupport::RunTool;

const std::string& kOwnNumber = testsupport::kRadioNumber;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using VmWaitE2eTest = testsupport::TestKitDeviceTest;

// Sent the moment the ready file is there: a message that came before the
// wait was armed would be dropped and the wait would time out.
TEST_F(VmWaitE2eTest, AMessageSentOnceTheReadyFileExistsEndsTheWait) {
  const std::string ready = m_device.Root() + "/ready";
  const std::string armedFile = platform::paths::Under(m_device.Root(), platform::paths::kTestKitWait);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The script's part: the tool removes a leftover too, but possibly
    // after the script has looked.
    ::unlink(ready.c_str());
    auto wait = std::async(std::launch::async, [&] {
      return RunTool({"vm", "wait", "sms://:6000", "--json", "--timeout", "30", "--ready-file", ready}, {}, 60);
    });
    ASSERT_TRUE(Eventually([&] { return Exists(ready); }));
    EXPECT_EQ(testsupport::ReadFileBytes(ready), "sms://:6000\n");
    // What the tool looked for: the port and the live daemon's window.
    std::optional<status::ArmedWait> armed = status::DecodeArmedWait(testsupport::ReadFileBytes(armedFile));
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->nPort, 6000);
    // A text of its own each round: the same text from the same sender within
    // one second of the network's clock is one message to the daemon.
    const std::string text = "Hi" + std::to_string(round);
    const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":6000", "--text", text});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    const RunResult waited = wait.get();
    EXPECT_EQ(waited.exitStatus, 0) << waited.err;
    EXPECT_EQ(waited.err, "ostrid: waiting on sms://:6000\n");
    EXPECT_NE(waited.out.find("\"address\":\"sms://" + kOwnNumber + "\",\"binary\":false"), std::string::npos)
        << waited.out;
    EXPECT_NE(waited.out.find("\"text\":\"" + text + "\"}\n"), std::string::npos) << waited.out;
    // Idle again before the reply went out.
    EXPECT_FALSE(Exists(armedFile));
  }
}

// A second wait while one is armed is refused at once: it never says it is
// waiting and makes no ready file.
TEST_F(VmWaitE2eTest, ARefusedWaitMakesNoReadyFile) {
  const std::string first = m_device.Root() + "/first";
  const std::string second = m_device.Root() + "/second";
  auto wait = std::async(std::launch::async, [&] {
    return RunTool({"vm", "wait", "sms://:6000", "--ready-file", first, "--timeout", "30"}, {}, 60);
  });
  ASSERT_TRUE(Eventually([&] { return Exists(first); }));
  const RunResult refused = RunTool({"vm", "wait", "sms://:6001", "--ready-file", second});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "FF\n");
  EXPECT_EQ(refused.err, "ostrid: wait sms://:6001: the daemon answered FF (failure)\n");
  EXPECT_FALSE(Exists(second));
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":6000", "--text", "Hi"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(wait.get().exitStatus, 0);
}

}  // namespace
