// `ostrid daemon status` against a real daemon and radio: the device root,
// what runs, the port's holder and the listeners the daemon publishes in its
// snapshot, in the text and the --json form.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/StatusSnapshot.h"
#include "platform/device.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::DaemonProcess;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TempDevice;
using testsupport::TestWindow;

std::string HandleText(DWORD dwHandle) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(dwHandle));
  return text;
}

class StatusTest : public testing::Test {
 protected:
  void SetUp() override {
    m_radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
    ASSERT_TRUE(testsupport::WaitForRadioServing());
    ASSERT_TRUE(m_daemon.StartAndWait());
    ASSERT_TRUE(testsupport::WaitForRadioRegistration());
    RunResult found = RunTool({"window", "find", "--class", "OstridDaemon"});
    ASSERT_EQ(found.exitStatus, 0) << found.err;
    m_daemonWindow = found.out.substr(0, found.out.size() - 1);
  }

  std::string SnapshotPath() const { return m_device.Root() + "/" + status::kSnapshotName; }

  TempDevice m_device;
  DaemonProcess m_daemon{m_device};
  std::optional<BackgroundProcess> m_radio;
  std::string m_daemonWindow;
};

TEST_F(StatusTest, ShowsTheDeviceWhatRunsAndTheListenersAsTheyChange) {
  TestWindow vm;
  TestWindow other;
  const std::string vmText = HandleText(vm.Number());
  const std::string otherText = HandleText(other.Number());
  for (const char* port : {"5000", "5001"}) {
    EXPECT_EQ(RunTool({"vm", "open", port, std::to_string(vm.Number())}).exitStatus, 0);
  }
  EXPECT_EQ(RunTool({"vm", "open", "6000", std::to_string(other.Number())}).exitStatus, 0);
  EXPECT_EQ(RunTool({"vm", "close", "5001"}).exitStatus, 0);
  other.Destroy();

  const std::string socket = m_device.Root() + "/run/radio.sock";
  const std::string holder = "pid " + std::to_string(m_daemon.Pid()) + " (ostrid-daemon)";
  RunResult text = RunTool({"daemon", "status"});
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out, "device: " + m_device.Root() + "\ndaemon: running (window " + m_daemonWindow +
                          ")\nradio: running at " + socket +
                          ", daemon registered\nOstridDaemon: 127.0.0.1:27021\nport: 27021 held by " + holder +
                          "\nlisteners: 5000 -> " + vmText + ", 6000 -> " + otherText +
                          " (window gone)\n"
                          "messages: 0 stored, 0 waiting segments\n");

  RunResult json = RunTool({"daemon", "status", "--json"});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(
      json.out,
      "{\"device\":\"" + m_device.Root() + "\",\"daemon\":{\"running\":true,\"window\":\"" + m_daemonWindow +
          "\"},\"radio\":{\"running\":true,\"socket\":\"" + socket +
          "\",\"registered\":true},\"address\":\"127.0.0.1:27021\",\"port\":{\"number\":27021,\"listening\":true,"
          "\"holder\":{\"pid\":" +
          std::to_string(m_daemon.Pid()) +
          ",\"command\":\"ostrid-daemon\"}},\"listeners\":[{\"port\":5000,\"window\":\"" + vmText +
          "\",\"alive\":true},{\"port\":6000,\"window\":\"" + otherText +
          "\",\"alive\":false}],\"messages\":{\"stored\":0,\"storedPorts\":[],\"waiting\":0,\"waitingPorts\":[]}}\n");

  // The daemon removes its snapshot as it ends; the listeners go with it.
  EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
  EXPECT_NE(access(SnapshotPath().c_str(), F_OK), 0);
  RunResult stopped = RunTool({"daemon", "status"});
  EXPECT_EQ(stopped.exitStatus, 1);
  EXPECT_NE(stopped.out.find("\ndaemon: not running\n"), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("\nlisteners: none\n"), std::string::npos) << stopped.out;
}

TEST_F(StatusTest, JsonListsEachStoredPortOnceWithItsCount) {
  TestWindow vm;
  for (const char* port : {"5001", "5000"}) {
    EXPECT_EQ(RunTool({"vm", "open", port, std::to_string(vm.Number())}).exitStatus, 0);
  }
  // Texts of their own: the same text from the same sender in the same second
  // is one message to the daemon.
  int nText = 0;
  for (const char* port : {"5001", "5000", "5001"}) {
    const std::string text = "Hi" + std::to_string(nText++);
    RunResult delivered = RunTool({"radio", "deliver", "--from", "+4471234567", "--text", text, "--port", port});
    EXPECT_EQ(delivered.exitStatus, 0) << delivered.err;
  }
  std::string json;
  EXPECT_TRUE(testsupport::Eventually([&] {
    json = RunTool({"daemon", "status", "--json"}).out;
    return json.find("\"stored\":3") != std::string::npos;
  })) << json;
  EXPECT_NE(json.find("\"messages\":{\"stored\":3,\"storedPorts\":[{\"port\":5000,\"count\":1},"
                      "{\"port\":5001,\"count\":2}],\"waiting\":0,\"waitingPorts\":[]}}\n"),
            std::string::npos)
      << json;
  EXPECT_NE(RunTool({"daemon", "status"}).out.find("\nmessages: 3 stored (ports 5000, 5001), 0 waiting segments\n"),
            std::string::npos);
}

// The daemon's pid is public: a FIFO planted where a writer with a
// predictable temporary name would open its snapshot must neither block the
// listener open (which publishes the snapshot under the registry's lock) nor
// keep the snapshot from being written.
TEST_F(StatusTest, AFifoPlantedBesideTheSnapshotBlocksNothing) {
  const std::string planted = SnapshotPath() + ".tmp" + std::to_string(m_daemon.Pid());
  ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
  TestWindow vm;
  RunResult opened = RunTool({"vm", "open", "5000", std::to_string(vm.Number())});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  RunResult text = RunTool({"daemon", "status"});
  EXPECT_NE(text.out.find("\nlisteners: 5000 -> " + HandleText(vm.Number()) + "\n"), std::string::npos) << text.out;
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
}

TEST_F(StatusTest, SnapshotLeftByADeadDaemonIsNotBelieved) {
  // What a daemon that died with a listener open would have left.
  status::Snapshot left;
  left.dwDaemonWindow = 0x12345678;
  left.listeners.push_back({7000, 0x0000ABCD});
  ASSERT_TRUE(platform::ReplaceDeviceFile(status::kSnapshotName, status::EncodeSnapshot(left)));
  RunResult text = RunTool({"daemon", "status"});
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_NE(text.out.find("\nlisteners: none\n"), std::string::npos) << text.out;
}

}  // namespace
