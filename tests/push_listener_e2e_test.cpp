// A push entry beside a live listener, end to end: the real daemon launches
// the stand-in VM for each message to a port that a live listener holds; the
// VM leaves the port to the listener with one line and ends, and no process
// is left unreaped. The test process is made a child sub-reaper that never
// reaps on its own, so a VM left to be adopted would stay behind as its
// zombie.
// ctest-label: concurrent
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::DaemonProcess;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TestWindow;

// The processes whose parent is `parent`, each with its state letter
// ("1234 Z"), read from /proc.
std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) children.push_back(name + " " + state);
  }
  return children;
}

class PushListenerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    if (m_daemon.Running()) {
      EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  testsupport::TempDevice m_device;
  std::optional<BackgroundProcess> m_radio;
  DaemonProcess m_daemon{m_device};
};

TEST_F(PushListenerE2eTest, TheLaunchedVmLeavesTheServedPortAndIsReaped) {
  m_radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
  ASSERT_TRUE(testsupport::WaitForRadioServing()) << "the radio did not start";
  RunResult installed = RunTool({"vm", "install"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.err;
  testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");
  ASSERT_TRUE(m_daemon.StartAndWait());
  ASSERT_TRUE(testsupport::WaitForRadioRegistration());
  TestWindow window;
  RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
  ASSERT_EQ(opened.exitStatus, 0) << opened.err;

  const std::string served = "Ostrid_VM.exe: port 5000 is already served by a live listener; left to it\n";
  for (const char* text : {"One", "Two"}) {
    RunResult delivered = RunTool({"radio", "deliver", "--from", "+4471234567", "--port", "5000", "--text", text});
    ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  }
  EXPECT_TRUE(m_daemon.WaitForDebugOutput(served, 30, 2)) << m_daemon.DebugOutput();
  // Each VM ends at once and its parent takes its exit: no child of the
  // daemon, and no orphan adopted by this process, is left.
  EXPECT_TRUE(testsupport::Eventually([&] { return ChildrenOf(m_daemon.Pid()).empty(); }))
      << testing::PrintToString(ChildrenOf(m_daemon.Pid()));
  for (const std::string& child : ChildrenOf(::getpid())) {
    EXPECT_NE(child.back(), 'Z') << "zombie " << child;
  }
  EXPECT_EQ(testsupport::LinesHolding(m_daemon.DebugOutput(), "Ostrid_VM.exe:"), served + served);

  // The listener has both messages, in order.
  for (const char* text : {"One", "Two"}) {
    RunResult read = RunTool({"vm", "read", "5000", "--json"});
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_NE(read.out.find(std::string("\"text\":\"") + text + "\""), std::string::npos) << read.out;
  }
}

}  // namespace
