// `ostrid daemon messages` against a real daemon: the store's contents as
// they change (a concatenated message waiting for its second part, then
// whole), in plain form, as JSON and followed live, with nothing taken, and
// store.db never created or changed by the listing.
// ctest-label: concurrent
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

// The two parts of an 8-bit message for port 5000 from +4471234567, sent
// 2009-06-01T00:00:00Z: a port element and a concatenation element (reference
// 1, two parts), then "Hi" and "!".
const std::string kPart1 =
    "44 0A 91 44 17 32 54 76 00 04 90 60 10 00 00 00 00 0E 0B 05 04 13 88 00 00 00 03 01 02 01 48 69";
const std::string kPart2 =
    "44 0A 91 44 17 32 54 76 00 04 90 60 10 00 00 00 00 0D 0B 05 04 13 88 00 00 00 03 01 02 02 21";

const std::string kWaitingText =
    "slot: 0\nstate: waiting\nport: 5000\nsender: +4471234567\ntime: 2009-06-01T05:30:00.000+05:30\nparts: 1/2\n"
    "size: 2\nbinary: yes\ndata: 4869\n";
const std::string kWholeText =
    "slot: 0\nstate: stored\nport: 5000\nsender: +4471234567\ntime: 2009-06-01T05:30:00.000+05:30\nparts: 2/2\n"
    "size: 3\nbinary: yes\ndata: 486921\n";
const std::string kWaitingJson =
    "[{\"slot\":0,\"state\":\"waiting\",\"port\":5000,\"sender\":\"+4471234567\",\"timestamp\":1243814400000,"
    "\"partsReceived\":1,\"partsExpected\":2,\"size\":2,\"binary\":true,\"data\":\"4869\"}]\n";
const std::string kWholeJson =
    "[{\"slot\":0,\"state\":\"stored\",\"port\":5000,\"sender\":\"+4471234567\",\"timestamp\":1243814400000,"
    "\"partsReceived\":2,\"partsExpected\":2,\"size\":3,\"binary\":true,\"data\":\"486921\"}]\n";

// Local time five and a half hours ahead of UTC, so the offset shows.
const testsupport::EnvOverrides kZone = {{"TZ", "<+0530>-5:30"}};

RunResult Messages(const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"daemon", "messages"};
  args.insert(args.end(), options.begin(), options.end());
  return RunTool(args, kZone);
}

// `ostrid daemon messages --json --follow` in the background, its output to
// a file, ended by a signal.
class Follower {
 public:
  explicit Follower(const std::string& outputPath) {
    std::vector<std::string> environment = testsupport::EnvironmentWith(kZone);
    std::vector<char*> envp = testsupport::CStrings(environment);
    const std::string tool = testsupport::ToolPath();
    const int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << outputPath;
    m_pid = ::fork();
    if (m_pid == 0) {
      if (::dup2(fd, 1) < 0) ::_exit(126);
      ::execle(tool.c_str(), tool.c_str(), "daemon", "messages", "--json", "--follow", static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    ::close(fd);
    EXPECT_GT(m_pid, 0);
  }
  ~Follower() {
    if (m_pid > 0) Stop(SIGKILL);
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Sends the signal and gives the exit status (-1: ended otherwise).
  int Stop(int signal) {
    ::kill(m_pid, signal);
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = -1;
};

void Deliver(const std::string& pdu) {
  RunResult delivered = RunTool({"radio", "deliver", "--pdu", pdu});
  EXPECT_EQ(delivered.exitStatus, 0) << delivered.err;
}

TEST(DaemonMessagesE2eTest, WaitingThenWholeMessageIsListedAndNothingIsTaken) {
  testsupport::TempDevice device;
  const std::string store = device.Root() + "/store.db";
  RunResult none = Messages();
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.out, "no messages\n");
  EXPECT_EQ(Messages({"--json"}).out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(store)) << "the listing created store.db";

  std::optional<BackgroundProcess> radio;
  radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
  ASSERT_TRUE(testsupport::WaitForRadioServing());
  DaemonProcess daemon(device);
  ASSERT_TRUE(daemon.StartAndWait());
  ASSERT_TRUE(testsupport::WaitForRadioRegistration());
  TestWindow window;
  ASSERT_EQ(RunTool({"vm", "open", "5000", std::to_string(window.Number())}).exitStatus, 0);

  Deliver(kPart1);
  EXPECT_TRUE(testsupport::Eventually([] { return Messages().out == kWaitingText; })) << Messages().out;
  EXPECT_EQ(Messages({"--json"}).out, kWaitingJson);

  // Followed: the listing as it is, then again once the second part makes
  // the message whole; SIGINT ends it with status 0.
  const std::string followed = device.Root() + "/followed.txt";
  Follower follow(followed);
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ReadFileBytes(followed) == kWaitingJson; }));
  Deliver(kPart2);
  EXPECT_TRUE(testsupport::Eventually([&] {
    return testsupport::ReadFileBytes(followed) == kWaitingJson + kWholeJson;
  })) << testsupport::ReadFileBytes(followed);
  EXPECT_EQ(Messages().out, kWholeText);

  // Nothing was taken: the listener still finds its message, and the
  // listing reads the same while the daemon is stopped.
  EXPECT_EQ(RunTool({"vm", "find-port", "5000"}).out, "0\n");
  ASSERT_EQ(daemon.Stop().exitStatus, 0);
  EXPECT_EQ(Messages({"--json"}).out, kWholeJson);
  EXPECT_EQ(follow.Stop(SIGINT), 0);
}

}  // namespace
