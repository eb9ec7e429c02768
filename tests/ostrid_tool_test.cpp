// The ostrid tool as a whole: which device it uses and when it refuses one,
// the one form of its command-line errors, --version, `ostrid log` (and its
// --annotate filter), and the pieces behind `ostrid daemon status` (the
// daemon's snapshot format, the reading of /proc/net).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Every line of the log holds one of the forms the daemon writes; what
// `ostrid log` makes of it, by level.
struct LogLineCase {
  const char16_t* line;
  const char* printed;  // with its annotation
  const char* level;    // the least severe --level that shows it
};

const LogLineCase kLogLines[] = {
    {u"[ERROR][SocketConn::Listen]bind() failed, error=10048\n",
     "[ERROR][SocketConn::Listen]bind() failed, error=10048 [WSAEADDRINUSE: address already in use]\n", "error"},
    {u"[ERROR][FileOutputStream::Create]\\Ostrid\\x.txt, CreateFile() failed, err=3\n",
     "[ERROR][FileOutputStream::Create]\\Ostrid\\x.txt, CreateFile() failed, err=3 [ERROR_PATH_NOT_FOUND: path not "
     "found (a folder on the way is missing)]\n",
     "error"},
    {u"[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\x) failed,dwErr=2\n",
     "[ERROR][PathUtil::CheckFileExistence]GetFileAttributes(\\x) failed,dwErr=2 [ERROR_FILE_NOT_FOUND: file not "
     "found]\n",
     "error"},
    {u"[ERROR][RilMsgHandler::Init]RIL_Initialize(1) failed, hr=81000704, RIL_E_OPNOTALLOWED=81000704\n",
     "[ERROR][RilMsgHandler::Init]RIL_Initialize(1) failed, hr=81000704 [RIL_E_OPNOTALLOWED: operation not allowed], "
     "RIL_E_OPNOTALLOWED=81000704\n",
     "error"},
    {u"[WARN][X]caught -2147014848(bind failed)\n",
     "[WARN][X]caught -2147014848 [HRESULT_FROM_WIN32(WSAEADDRINUSE): address already in use](bind failed)\n", "warn"},
    {u"[ERROR][RilMsgHandler::ResultCallback]hresult = 0x81000447, RIL_E_NETWKOUTOFORDER=0x81000447\n",
     "[ERROR][RilMsgHandler::ResultCallback]hresult = 0x81000447 [RIL_E_NETWKOUTOFORDER: the network is out of "
     "order], RIL_E_NETWKOUTOFORDER=0x81000447\n",
     "error"},
    {u"[INFO][X]caught -2147467259(x) and error=99999 stays\n",
     "[INFO][X]caught -2147467259 [E_FAIL: unspecified failure](x) and error=99999 stays\n", "info"},
    {u"[INFO][SmsEvent]received from +4471234567 to port 5000, 1 part\n",
     "[INFO][SmsEvent]received from +4471234567 to port 5000, 1 part\n", "info"},
    {u"[WARN][TraceLog_Write]terror=3x is no error number\n", "[WARN][TraceLog_Write]terror=3x is no error number\n",
     "warn"},
};

TEST_F(OstridLogTest, NamesErrorNumbersAndFiltersByLevel) {
  std::u16string text;
  for (const LogLineCase& c : kLogLines) text += c.line;
  WriteBytes(LogPath(), "\xFF\xFE" + testsupport::Utf16LeBytes(text));
  const struct {
    const char* level;
    std::vector<std::string> shown;  // the levels a line may have
  } kLevels[] = {{nullptr, {"error", "warn", "info"}},
                 {"info", {"error", "warn", "info"}},
                 {"warn", {"error", "warn"}},
                 {"error", {"error"}}};
  for (const auto& level : kLevels) {
    SCOPED_TRACE(level.level ? level.level : "(no --level)");
    std::string expected;
    for (const LogLineCase& c : kLogLines) {
      if (std::find(level.shown.begin(), level.shown.end(), c.level) != level.shown.end()) expected += c.printed;
    }
    std::vector<std::string> args = {"log"};
    if (level.level) args.insert(args.end(), {"--level", level.level});
    RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
  RunResult bad = RunTool({"log", "--level", "debug"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err, "ostrid: --level takes error, warn or info, not 'debug' (see ostrid log --help)\n");
}

// --annotate: the same lines as the daemon's standard error writes them (a
// time stamp first, UTF-8), each annotated exactly as in the log, whatever
// its level; a last line without its line feed keeps it missing.
TEST(OstridLogAnnotate, AnnotatesEachLineOfStandardInputWithNothingElseChanged) {
  std::string input;
  std::string expected;
  for (const LogLineCase& c : kLogLines) {
    input += "2027-01-03T19:17:22.945 " + testsupport::ToUtf8(c.line);
    expected += std::string("2027-01-03T19:17:22.945 ") + c.printed;
  }
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"the log's forms", input, expected},
      {"no line feed at the end", "a\nlast err=5", "a\nlast err=5 [ERROR_ACCESS_DENIED: access denied]"},
      {"nothing", "", ""},
      {"blank lines and carriage returns", "\n\r\nerror=10061\r\n",
       "\n\r\nerror=10061 [WSAECONNREFUSED: connection refused]\r\n"},
      // Past the bound a line goes out unannotated to its end, and the next is
      // read as usual.
      {"a line too long", std::string(70000, 'x') + " err=5\nerr=5\n",
       std::string(70000, 'x') + " err=5\nerr=5 [ERROR_ACCESS_DENIED: access denied]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult result = RunTool({"log", "--annotate"}, {{"OSTRID_DEVICE", "/nonexistent/device"}}, 60, c.in);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  RunResult mixed = RunTool({"log", "--annotate", "--level", "error"});
  EXPECT_EQ(mixed.exitStatus, 1);
  EXPECT_EQ(mixed.err, "ostrid: --annotate reads standard input and takes no other option (see ostrid log --help)\n");
}

// Each line goes out as soon as its line feed comes, also into a file or a
// pipe: the next line is not yet written when the first must show.
TEST(OstridLogAnnotate, WritesEachLineAsSoonAsItIsWhole) {
  TempDevice device;
  const std::string fifo = device.Root() + "/in";
  const std::string outPath = device.Root() + "/out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  BackgroundProcess annotate("/bin/sh", {"-c", "exec \"$0\" log --annotate <\"$1\"", testsupport::ToolPath(), fifo},
                             outPath);
  int fd = -1;
  ASSERT_TRUE(testsupport::Eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  auto output = [&] {
    std::ifstream file(outPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  write("bind failed, error=10048\nhalf");
  const std::string first = "bind failed, error=10048 [WSAEADDRINUSE: address already in use]\n";
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == first; })) << output();
  write(" done\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == first + "half done\n"; })) << output();
  ::close(fd);
  EXPECT_EQ(annotate.Wait(), 0);
}

TEST_F(OstridLogTest, AMissingFolderIsNamedAsTheCauseWhenTheLogIsOn) {
  testsupport::WriteSettingDword(u"TraceLog", 1);
  testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Missing");
  RunResult result = RunTool({"log"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::string folder = m_device.FsPath("\\Missing");
  EXPECT_EQ(result.err,
            "ostrid: the trace log is on but its folder Ostrid_Dir is missing, so the daemon cannot write " + folder +
                "/OstridDaemon.log.txt (create it: mkdir -p '" + folder + "', then restart the daemon)\n");

  testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Ostrid");
  RunResult notYet = RunTool({"log"});
  EXPECT_EQ(notYet.exitStatus, 1);
  EXPECT_EQ(notYet.err, "ostrid: no trace log at " + LogPath() +
                            " yet (the setting TraceLog is on: the daemon creates the file when it starts)\n");
}

TEST_F(OstridLogTest, FollowStartsOverWhenTheFileIsReplaced) {
  WriteBytes(LogPath(), "\xFF\xFE" + testsupport::Utf16LeBytes(u"[INFO][A]old start\n[ERROR][A]err=5\n"));
  const std::string outPath = m_device.Root() + "/follow.out";
  BackgroundProcess follow(testsupport::ToolPath(), {"log", "--follow", "--level", "warn"}, outPath);
  auto output = [&] {
    std::ifstream file(outPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  const std::string first = "[ERROR][A]err=5 [ERROR_ACCESS_DENIED: access denied]\n";
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == first; })) << output();
  // A longer file renamed over the old one, as a fresh start may write.
  const std::string replacement = m_device.Root() + "/fs/Ostrid/new.txt";
  WriteBytes(replacement, "\xFF\xFE" + testsupport::Utf16LeBytes(u"[WARN][B]a much longer first line, new file\n"
                                                                 u"[INFO][B]not shown\n[WARN][B]half"));
  ASSERT_EQ(::rename(replacement.c_str(), LogPath().c_str()), 0);
  const std::string second = first + "[WARN][B]a much longer first line, new file\n";
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == second; })) << output();
  // The line being written shows once its line feed comes.
  WriteBytes(LogPath(), testsupport::Utf16LeBytes(u" done\n"), true);
  EXPECT_TRUE(testsupport::Eventually([&] { return output() == second + "[WARN][B]half done\n"; })) << output();
  follow.Kill();
}

TEST_F(OstridLogTest, RadioShowsTheRadiosOutput) {
  RunResult missing = RunTool({"log", "--radio"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "ostrid: no radio output at " + m_device.Root() +
                             "/run/radio.log (./run.sh writes it while it runs the radio)\n");
  ASSERT_EQ(::mkdir((m_device.Root() + "/run").c_str(), 0700), 0);
  WriteBytes(m_device.Root() + "/run/radio.log", "radio: serving\nlast line");
  RunResult shown = RunTool({"log", "--radio"});
  EXPECT_EQ(shown.exitStatus, 0);
  EXPECT_EQ(shown.out, "radio: serving\nlast line");
  EXPECT_EQ(shown.err, "");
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
