// The real daemon and the `ostrid` tool on a device root that is not as it
// should be: a full file system, a root that is not the user's alone,
// symbolic links below the root, and a FIFO where the trace log goes. Each
// ends with a clear error (or the daemon runs on without the part it could
// not have), never a signal, a hang or a write outside the root.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

using testsupport::DaemonProcess;
using testsupport::OutsideDir;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::TempDevice;

namespace {

// What a case runs: the daemon, or `ostrid` with these arguments.
struct Program {
  const char* what;
  std::vector<std::string> command;
};

std::vector<Program> DaemonAndTool(const std::vector<std::string>& toolArgs) {
  std::vector<std::string> tool{testsupport::ToolPath()};
  tool.insert(tool.end(), toolArgs.begin(), toolArgs.end());
  return {{"the daemon", {OSTRID_TEST_DAEMON_PROGRAM}}, {"the tool", tool}};
}

void ExpectCleanFailure(const RunResult& result, const std::string& line) {
  EXPECT_EQ(result.signal, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
}

TEST(FullFileSystem, CreatingANamedEventFailsWithDiskFullNeverASignal) {
  if (RunProgram("unshare", {"-rm", "true"}).exitStatus != 0) GTEST_SKIP() << "no mount namespaces here";
  // run/ becomes a small tmpfs, filled up before the program starts.
  const std::string script =
      "mount -t tmpfs -o size=16k tmpfs \"$OSTRID_DEVICE/run\" && "
      "{ cat /dev/zero > \"$OSTRID_DEVICE/run/fill\" 2>/dev/null; true; } && exec \"$@\"";
  for (const Program& program : DaemonAndTool({"event", "wait", "FullDiskEvent", "--timeout", "1"})) {
    SCOPED_TRACE(program.what);
    TempDevice device;
    std::filesystem::create_directory(device.Root() + "/run");
    std::vector<std::string> args{"-rm", "sh", "-c", script, "sh"};
    args.insert(args.end(), program.command.begin(), program.command.end());
    RunResult result = RunProgram("unshare", args, {}, 30);
    ExpectCleanFailure(result, std::string("ERROR CreateEventW: no space for the event file ") + device.Root() +
                                   "/run/events/");
    EXPECT_NE(result.err.find("112"), std::string::npos) << result.err;
  }
}

TEST(FullFileSystem, UnderTheTraceLogLeavesTheDaemonRunningWithoutIt) {
  if (RunProgram("unshare", {"-rm", "true"}).exitStatus != 0) GTEST_SKIP() << "no mount namespaces here";
  TempDevice device;
  testsupport::DaemonOptions options;
  // The log's folder becomes a small tmpfs, filled up before the daemon starts
  // (as "$0").
  options.launcher = {"unshare",
                      "-rm",
                      "--",
                      "sh",
                      "-c",
                      "mount -t tmpfs -o size=16k tmpfs \"$OSTRID_DEVICE/fs/Ostrid\" && "
                      "{ cat /dev/zero > \"$OSTRID_DEVICE/fs/Ostrid/fill\" 2>/dev/null; true; } && exec \"$0\""};
  DaemonProcess daemon(device, options);
  ASSERT_TRUE(daemon.StartAndWait());
  EXPECT_TRUE(daemon.WaitForDebugOutput(
      "[ERROR][FileOutputStream::Write]\\Ostrid\\OstridDaemon.log.txt, WriteFile() failed, err=112"));
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

struct RootCase {
  const char* what;
  std::function<bool(const std::string&)> arrange;  // false: not possible here
  std::string line;                                 // after "ERROR device root <root>"
};

TEST(RefusedRoot, IsOneClearLineAndExitStatusOne) {
  const std::vector<RootCase> cases = {
      {"writable by others", [](const std::string& root) { return chmod(root.c_str(), 0777) == 0; },
       " is writable by its group or others; fix with chmod go-w "},
      {"owned by another user",
       [](const std::string& root) { return geteuid() == 0 && chown(root.c_str(), 65534, 65534) == 0; },
       " is owned by uid 65534, not by this user"},
  };
  for (const RootCase& c : cases) {
    for (const Program& program : DaemonAndTool({"event", "state", "AnyEvent"})) {
      SCOPED_TRACE(std::string(c.what) + ", " + program.what);
      TempDevice device;
      if (!c.arrange(device.Root())) {
        std::printf("skipped (cannot arrange it here): %s\n", c.what);
        continue;
      }
      std::vector<std::string> args(program.command.begin() + 1, program.command.end());
      RunResult result = RunProgram(program.command[0], args, {}, 30);
      ExpectCleanFailure(result, std::string("ERROR device root ") + device.Root() + c.line);
      EXPECT_FALSE(std::filesystem::exists(device.Root() + "/run"));
    }
  }
}

struct LinkCase {
  const char* what;
  const char* link;  // below the root, replacing what is there
  bool toDirectory;  // at the outside directory, else at its file
  bool starts;       // the daemon runs on without what the link stands for
};

TEST(LinkedDevicePaths, NeverLeadTheDaemonOutOfTheRoot) {
  const std::vector<LinkCase> cases = {
      {"the trace log", "fs/Ostrid/OstridDaemon.log.txt", false, true},
      {"the log's folder", "fs/Ostrid", true, true},
      {"fs/", "fs", true, true},
      {"run/", "run", true, false},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDevice device;
    OutsideDir outside;
    DaemonProcess daemon(device);  // logging to \Ostrid, made here
    const std::string link = device.Root() + "/" + c.link;
    std::filesystem::remove_all(link);
    ASSERT_EQ(symlink(c.toDirectory ? outside.Path().c_str() : (outside.Path() + "/target").c_str(), link.c_str()), 0);
    const std::set<std::string> before = outside.Snapshot();
    ASSERT_TRUE(daemon.Start());
    if (c.starts) {
      EXPECT_TRUE(daemon.WaitStarted());
      EXPECT_EQ(daemon.Stop().exitStatus, 0);
    } else {
      EXPECT_EQ(daemon.WaitExit().exitStatus, 1);
    }
    EXPECT_NE(daemon.DebugOutput().find("goes through a symbolic link"), std::string::npos) << daemon.DebugOutput();
    EXPECT_EQ(outside.Snapshot(), before);
  }
}

TEST(FifoAtTheLogPath, IsRefusedAtOnceAndTheDaemonRunsWithoutItsLog) {
  TempDevice device;
  DaemonProcess daemon(device);
  ASSERT_EQ(mkfifo(daemon.LogPath().c_str(), 0600), 0);
  ASSERT_TRUE(daemon.StartAndWait());
  const std::string output = daemon.DebugOutput();
  EXPECT_NE(output.find(std::string("ERROR ") + daemon.LogPath() + " is not a regular file; refused"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[ERROR][FileOutputStream::Create]\\Ostrid\\OstridDaemon.log.txt, CreateFile() failed, err=5"),
            std::string::npos)
      << output;
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

}  // namespace
