// The ostrid tool as a whole: which device it uses and when it refuses one,
// the one form of its command-line errors, --version, `ostrid log`, and the
// pieces behind `ostrid daemon status` (the daemon's snapshot format, the
// reading of /proc/net).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/StatusSnapshot.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/Environment.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TempDevice;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void WriteBytes(const std::string& path, const std::string& bytes, bool append = false) {
  std::ofstream file(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  file << bytes;
  ASSERT_TRUE(file.good()) << path;
}

// ---- the device ------------------------------------------------------------------

TEST(OstridDevice, ReadOnlyCommandsNeverCreateADevice) {
  TempDevice device;
  const std::string missing = device.Root() + "/mistyped";
  const testsupport::EnvOverrides env = {{"OSTRID_DEVICE", missing}};
  const std::vector<std::vector<std::string>> commands = {
      {"daemon", "status"},
      {"daemon", "status", "--json"},
      {"reg", "query", "HKCU\\Software\\Ostrid"},
      {"reg", "export", "HKCU\\Software\\Ostrid", device.Root() + "/out.reg"},
      {"event", "state", "OstridDaemonStartedEvent"},
      {"log"},
  };
  for (const auto& args : commands) {
    RunResult result = RunTool(args, env);
    EXPECT_EQ(result.exitStatus, 1) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err, "ostrid: no device at " + missing + " (set OSTRID_DEVICE or start the daemon to create it)\n")
        << args[0];
    EXPECT_FALSE(Exists(missing)) << args[0];
  }
  // A command that writes makes the device.
  EXPECT_EQ(RunTool({"event", "wait", "E", "--timeout", "0"}, env).exitStatus, 1);
  EXPECT_TRUE(Exists(missing));
}

TEST(OstridDevice, RootThatCannotBeADeviceIsNamedWithItsProblem) {
  TempDevice device;
  const std::string file = device.Root() + "/file";
  WriteBytes(file, "x");
  const struct {
    std::string root;
    std::string err;
  } cases[] = {
      {file + "/device", "ostrid: the device root " + file + "/device lies under the file " + file +
                             ", not a directory (set OSTRID_DEVICE to a directory)\n"},
      {file, "ostrid: the device root " + file + " is a file, not a directory (set OSTRID_DEVICE to a directory)\n"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"reg", "query", "HKCU\\Software"},
      {"reg", "add", "HKCU\\Software\\Ostrid", "/v", "TraceLog", "/t", "REG_DWORD", "/d", "1", "/f"},
      {"event", "wait", "OstridDaemonStartedEvent", "--timeout", "0"},
      {"daemon", "status"},
      {"radio", "sent"},
      {"vm", "find-port", "5000"},
  };
  for (const auto& c : cases) {
    for (const auto& args : commands) {
      RunResult result = RunTool(args, {{"OSTRID_DEVICE", c.root}});
      EXPECT_EQ(result.exitStatus, 1) << args[0];
      EXPECT_EQ(result.err, c.err) << args[0];
    }
  }
  // Help needs no device.
  EXPECT_EQ(RunTool({"reg", "--help"}, {{"OSTRID_DEVICE", file}}).exitStatus, 0);
}

TEST(OstridDevice, BrokenRegistryDatabaseIsNamedWithItsProblem) {
  TempDevice device;
  ASSERT_EQ(::mkdir((device.Root() + "/registry.db").c_str(), 0700), 0);
  RunResult result = RunTool({"reg", "query", "HKCU\\Software"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "ostrid: reg query: key HKEY_CURRENT_USER\\Software: the registry database failed (error 1016): " +
                device.Root() + "/registry.db is a directory, not a regular file\n");
}

// ---- the command line ---------------------------------------------------------------

TEST(OstridCommandLine, EveryTimeoutTakesDecimalSecondsAndABadOneNamesTheHelp) {
  TempDevice device;
  const struct {
    std::vector<std::string> args;
    std::string command;
  } cases[] = {
      {{"event", "wait", "E"}, "event"},
      {{"daemon", "stop"}, "daemon"},
      {{"daemon", "wait-started"}, "daemon"},
      {{"vm", "listen", "5000"}, "vm"},
  };
  for (const auto& c : cases) {
    for (const std::string bad : {"1s", "-1", "1.2.3", ""}) {
      std::vector<std::string> args = c.args;
      args.push_back("--timeout");
      args.push_back(bad);
      RunResult result = RunTool(args);
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.err, "ostrid: bad --timeout '" + bad + "' (see ostrid " + c.command + " --help)\n");
    }
  }
  RunResult waited = RunTool({"event", "wait", "E", "--timeout", ".05"});
  EXPECT_EQ(waited.exitStatus, 1);
  EXPECT_EQ(waited.err, "ostrid: timed out waiting for event E\n");
}

TEST(OstridCommandLine, VersionOfBothProgramsIsTheProjectsOne) {
  RunResult tool = RunTool({"--version"});
  RunResult daemon = testsupport::RunProgram(OSTRID_DAEMON_PATH, {"--version"});
  EXPECT_EQ(tool.exitStatus, 0);
  EXPECT_EQ(daemon.exitStatus, 0);
  ASSERT_TRUE(tool.out.starts_with("ostrid ")) << tool.out;
  const std::string version = tool.out.substr(7);
  EXPECT_EQ(version.find_first_not_of("0123456789.\n"), std::string::npos) << version;
  EXPECT_EQ(daemon.out, "ostrid-daemon " + version);
}

// ---- ostrid log ---------------------------------------------------------------------

class OstridLogTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Ostrid");
    ASSERT_EQ(::mkdir((m_device.Root() + "/fs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((m_device.Root() + "/fs/Ostrid").c_str(), 0700), 0);
  }
  std::string LogPath() const { return m_device.FsPath("\\Ostrid\\OstridDaemon.log.txt"); }

  TempDevice m_device;
};

TEST_F(OstridLogTest, MissingLogSaysHowToTurnItOn) {
  RunResult result = RunTool({"log"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "ostrid: no trace log at " + LogPath() +
                            " (turn it on: ostrid reg add 'HKCU\\Software\\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f, "
                            "then restart the daemon)\n");
}

TEST_F(OstridLogTest, PrintsTheUtf16LogAsUtf8AndSaysWhenItHoldsOnlyItsMark) {
  WriteBytes(LogPath(), "\xFF\xFE");
  RunResult empty = RunTool({"log"});
  EXPECT_EQ(empty.exitStatus, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "ostrid: the trace log " + LogPath() +
                           " holds nothing yet (the daemon writes it once a client connects)\n");

  const std::u16string text = u"[INFO][WinMain]caf\u00E9 \U0001F600\n";
  WriteBytes(LogPath(), "\xFF\xFE" + testsupport::Utf16LeBytes(text));
  RunResult full = RunTool({"log"});
  EXPECT_EQ(full.exitStatus, 0);
  EXPECT_EQ(full.out, testsupport::ToUtf8(text));
  EXPECT_EQ(full.err, "");
}

TEST_F(OstridLogTest, FollowPrintsWhatIsAppendedAndStartsOverAfterATruncation) {
  WriteBytes(LogPath(), "\xFF\xFE" + testsupport::Utf16LeBytes(u"first\n"));
  const std::string outPath = m_device.Root() + "/follow.out";
  BackgroundProcess follow(testsupport::ToolPath(), {"log", "--follow"}, outPath);
  auto output = [&] {
    std::ifstream file(outPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == "first\n"; })) << output();
  // A character cut between two writes arrives whole.
  const std::string second = testsupport::Utf16LeBytes(u"s\u00E9cond\n");
  WriteBytes(LogPath(), second.substr(0, 3), true);
  WriteBytes(LogPath(), second.substr(3), true);
  EXPECT_TRUE(testsupport::Eventually([&] {
    return output() ==
           "first\ns\xC3\xA9"
           "cond\n";
  })) << output();
  WriteBytes(LogPath(), "\xFF\xFE" + testsupport::Utf16LeBytes(u"new\n"));
  EXPECT_TRUE(testsupport::Eventually([&] {
    return output() ==
           "first\ns\xC3\xA9"
           "cond\nnew\n";
  })) << output();
  follow.Kill();
}

// ---- what daemon status reads -----------------------------------------------------------

TEST(StatusSnapshot, RoundTripsAndRefusesWhatIsNotASnapshot) {
  status::Snapshot snapshot;
  snapshot.dwDaemonWindow = 0xC0FFEE01;
  snapshot.listeners = {{5000, 0x0000ABCD}, {65535, 0xFFFFFFFE}};
  const std::string text = status::EncodeSnapshot(snapshot);
  EXPECT_EQ(text, "ostrid-daemon-status 1\nwindow 0xC0FFEE01\nlistener 5000 0x0000ABCD\nlistener 65535 0xFFFFFFFE\n");
  std::optional<status::Snapshot> back = status::DecodeSnapshot(text + "later-kind 1 2 3\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dwDaemonWindow, snapshot.dwDaemonWindow);
  ASSERT_EQ(back->listeners.size(), 2u);
  EXPECT_EQ(back->listeners[1].nPort, 65535);
  EXPECT_EQ(back->listeners[1].dwWindow, 0xFFFFFFFEu);

  for (const std::string bad :
       {"", "ostrid-daemon-status 2\n", "ostrid-daemon-status 1\nwindow x\n", "ostrid-daemon-status 1\nlistener 5000\n",
        "ostrid-daemon-status 1\nlistener 1 2 3\n", "ostrid-daemon-status 1\nwindow 0x100000000\n"}) {
    EXPECT_FALSE(status::DecodeSnapshot(bad)) << bad;
  }
}

TEST(ProcNet, FindsTheListeningSocketsInode) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:698D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
      "   1: 0100007F:698D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
      "   2: 00000000:1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1\n";
  EXPECT_EQ(tools::ListeningTcpInode(tcp, 27021), 222u);  // not the connection on the same port
  EXPECT_EQ(tools::ListeningTcpInode(tcp, 5000), 333u);
  EXPECT_EQ(tools::ListeningTcpInode(tcp, 5001), 0u);

  const std::string unix =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 444 /dev/run/radio.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 555 /dev/run/radio.sock\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 666 /dev/with blank.sock\n";
  EXPECT_EQ(tools::ListeningUnixInode(unix, "/dev/run/radio.sock"), 555u);  // the listener, not a connection
  EXPECT_EQ(tools::ListeningUnixInode(unix, "/dev/with blank.sock"), 666u);
  EXPECT_EQ(tools::ListeningUnixInode(unix, "/dev/run"), 0u);
}

}  // namespace
