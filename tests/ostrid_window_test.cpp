// Windows across processes through `ostrid window`: a window held by one
// process is found, tested and posted to from others (the tool and this test
// program), ends on WM_DESTROY, WM_QUIT and signals, and leaves a leftover
// that is no window when its process is killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/window.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::RunTool;

// `ostrid window create ...` running in the background, its standard output
// read line by line.
class HeldWindow {
 public:
  explicit HeldWindow(const std::vector<std::string>& createArgs) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    testsupport::InitDefaultSignalsAttr(&attr);
    std::vector<std::string> argStrings{testsupport::ToolPath(), "window", "create"};
    argStrings.insert(argStrings.end(), createArgs.begin(), createArgs.end());
    std::vector<char*> argv = testsupport::CStrings(argStrings);
    int err = posix_spawn(&m_pid, argStrings[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    m_out = out[0];
    if (err != 0) {
      ADD_FAILURE() << "cannot start the tool: " << std::strerror(err);
      m_pid = -1;
    }
  }

  ~HeldWindow() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_out >= 0) close(m_out);
  }

  // The next line of output (without its newline), or nullopt at the end of
  // the output or after 20 s.
  std::optional<std::string> ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::size_t newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_out < 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = read(m_out, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads the handle line. Empty on failure.
  std::string Handle() {
    std::optional<std::string> line = ReadLine();
    if (!line) {
      ADD_FAILURE() << "the window printed no handle";
      return "";
    }
    return *line;
  }

  void Signal(int sig) { kill(m_pid, sig); }

  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

// "0x" and 8 upper-case hex digits.
bool IsHandleText(const std::string& text) {
  if (text.size() != 10 || text.compare(0, 2, "0x") != 0) return false;
  return text.find_first_not_of("0123456789ABCDEF", 2) == std::string::npos;
}

// Exactly one line, "ostrid: window...".
bool IsOneErrorLine(const std::string& text) {
  return text.rfind("ostrid: window", 0) == 0 && text.find('\n') == text.size() - 1;
}

DWORD ParseHandle(const std::string& text) { return static_cast<DWORD>(std::stoul(text, nullptr, 16)); }

class OstridWindowTest : public ::testing::Test {
 protected:
  std::string SocketPath(const std::string& handleText) const {
    return m_device.Root() + "/run/windows/" + handleText.substr(2);
  }
  std::string ClassEntryPath(const std::string& handleText) const {
    return m_device.Root() + "/run/classes/" + handleText.substr(2);
  }

  testsupport::TempDevice m_device;
};

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

TEST_F(OstridWindowTest, CreatedWindowIsSeenByOtherProcesses) {
  HeldWindow window({"--class", "HeldClass", "--title", "Held Title"});
  std::string handle = window.Handle();
  ASSERT_TRUE(IsHandleText(handle)) << handle;
  EXPECT_TRUE(Exists(SocketPath(handle)));

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"window", "find", "--class", "heldclass"},
                                             {"window", "find", "--class", "HeldClass", "--title", "held title"},
                                             {"window", "find", "--title", "Held Title"}}) {
    testsupport::RunResult found = RunTool(args);
    EXPECT_EQ(found.exitStatus, 0) << found.err;
    EXPECT_EQ(found.out, handle + "\n");
  }
  HWND hWnd = DwordToHwnd(ParseHandle(handle));
  EXPECT_EQ(FindWindowW(u"HELDCLASS", nullptr), hWnd);
  EXPECT_TRUE(IsWindow(hWnd));
}

TEST_F(OstridWindowTest, PostsFromOtherProcessesArriveInOrderWithTheirValues) {
  HeldWindow window({"--class", "PostTarget"});
  std::string handle = window.Handle();
  ASSERT_FALSE(handle.empty());

  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"window", "post", handle, "0x401", "7", "-3"}, "0x0401 0x00000007 0xFFFFFFFD"},
      {{"window", "post", "--class", "posttarget", "1025"}, "0x0401 0x00000000 0x00000000"},
      {{"window", "post", handle, "WM_USER", "0xFFFFFFFF", "0x80000000"}, "0x0400 0xFFFFFFFF 0x80000000"},
      {{"window", "post", std::to_string(ParseHandle(handle)), "0x1234", "4294967295", "-2147483648"},
       "0x1234 0xFFFFFFFF 0x80000000"},
  };
  for (const Case& c : cases) {
    testsupport::RunResult posted = RunTool(c.args);
    EXPECT_EQ(posted.exitStatus, 0) << posted.err;
    EXPECT_EQ(posted.err, "");
  }
  // And from this process, through the window's socket.
  ASSERT_TRUE(PostMessageW(DwordToHwnd(ParseHandle(handle)), WM_USER + 9, 0xABCDEF01u, -1));
  for (const Case& c : cases) EXPECT_EQ(window.ReadLine(), c.line);
  EXPECT_EQ(window.ReadLine(), "0x0409 0xABCDEF01 0xFFFFFFFF");
}

TEST_F(OstridWindowTest, RegisteredMessageHasOneIdInEveryProcess) {
  HeldWindow window({"--class", "MessageTarget"});
  std::string handle = window.Handle();
  ASSERT_FALSE(handle.empty());
  // The tool registers the name first, this process second, in another case.
  ASSERT_EQ(RunTool({"window", "post", handle, "Tool/First", "1"}).exitStatus, 0);
  UINT first = RegisterWindowMessageW(u"TOOL/first");
  // This process registers first, the tool second.
  UINT second = RegisterWindowMessageW(u"Test/Second");
  ASSERT_EQ(RunTool({"window", "post", handle, "test/SECOND", "2"}).exitStatus, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  char expected[64];
  std::snprintf(expected, sizeof expected, "0x%04X 0x00000001 0x00000000", first);
  EXPECT_EQ(window.ReadLine(), expected);
  std::snprintf(expected, sizeof expected, "0x%04X 0x00000002 0x00000000", second);
  EXPECT_EQ(window.ReadLine(), expected);
}

TEST_F(OstridWindowTest, WindowEndsInOrderAndRemovesItsEndpoint) {
  struct Case {
    const char* what;
    std::vector<std::string> post;  // the message that ends it, or empty
    int signal;                     // else the signal that ends it
    std::optional<std::string> lastLine;
  } cases[] = {
      {"WM_DESTROY", {"WM_DESTROY"}, 0, "0x0002 0x00000000 0x00000000"},
      {"WM_QUIT", {"0x12", "4"}, 0, "0x0012 0x00000004 0x00000000"},
      {"SIGTERM", {}, SIGTERM, std::nullopt},
      {"SIGINT", {}, SIGINT, std::nullopt},
  };
  for (const Case& c : cases) {
    HeldWindow window({"--class", "Ending"});
    std::string handle = window.Handle();
    ASSERT_FALSE(handle.empty()) << c.what;
    if (c.signal != 0) {
      window.Signal(c.signal);
    } else {
      std::vector<std::string> args{"window", "post", handle};
      args.insert(args.end(), c.post.begin(), c.post.end());
      ASSERT_EQ(RunTool(args).exitStatus, 0) << c.what;
    }
    if (c.lastLine) {
      EXPECT_EQ(window.ReadLine(), c.lastLine) << c.what;
    }
    EXPECT_EQ(window.ReadLine(), std::nullopt) << c.what;
    EXPECT_EQ(window.Wait(), 0) << c.what;
    EXPECT_FALSE(Exists(SocketPath(handle))) << c.what;
    EXPECT_FALSE(Exists(ClassEntryPath(handle))) << c.what;
    testsupport::RunResult found = RunTool({"window", "find", "--class", "Ending"});
    EXPECT_EQ(found.exitStatus, 1) << c.what;
    EXPECT_EQ(found.err, "ostrid: window find: no window of class 'Ending'\n") << c.what;
  }
}

TEST_F(OstridWindowTest, KilledOwnerLeavesALeftoverThatIsNoWindow) {
  HeldWindow window({"--class", "Killed"});
  std::string handle = window.Handle();
  ASSERT_FALSE(handle.empty());
  HWND hWnd = DwordToHwnd(ParseHandle(handle));
  ASSERT_TRUE(IsWindow(hWnd));
  window.Signal(SIGKILL);
  EXPECT_EQ(window.Wait(), 128 + SIGKILL);

  EXPECT_TRUE(Exists(SocketPath(handle)));  // left behind
  EXPECT_FALSE(IsWindow(hWnd));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(hWnd, WM_USER, 1, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  testsupport::RunResult posted = RunTool({"window", "post", handle, "0x400"});
  EXPECT_EQ(posted.exitStatus, 1);
  EXPECT_EQ(posted.err, "ostrid: window post: no window " + handle + " (error 1400)\n");

  EXPECT_EQ(FindWindowW(u"Killed", nullptr), nullptr);
  EXPECT_FALSE(Exists(SocketPath(handle)));
  EXPECT_FALSE(Exists(ClassEntryPath(handle)));
}

TEST_F(OstridWindowTest, WindowsOfOneClassInTwoProcessesAreDistinct) {
  HeldWindow first({"--class", "Twin"});
  HeldWindow second({"--class", "Twin"});
  std::string a = first.Handle();
  std::string b = second.Handle();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  testsupport::RunResult found = RunTool({"window", "find", "--class", "Twin"});
  EXPECT_TRUE(found.out == a + "\n" || found.out == b + "\n") << found.out;
  ASSERT_EQ(RunTool({"window", "post", a, "0x500", "1"}).exitStatus, 0);
  ASSERT_EQ(RunTool({"window", "post", b, "0x500", "2"}).exitStatus, 0);
  EXPECT_EQ(first.ReadLine(), "0x0500 0x00000001 0x00000000");
  EXPECT_EQ(second.ReadLine(), "0x0500 0x00000002 0x00000000");
}

TEST_F(OstridWindowTest, BadArgumentsFailWithOneLine) {
  std::vector<std::vector<std::string>> cases{
      {"window"},
      {"window", "bogus"},
      {"window", "create"},
      {"window", "create", "--class"},
      {"window", "create", "--class", ""},
      {"window", "create", "--class", "X", "extra"},
      {"window", "create", "--color", "red"},
      {"window", "find"},
      {"window", "find", "--class", "X", "--bogus"},
      {"window", "post"},
      {"window", "post", "0x10"},
      {"window", "post", "0", "1"},
      {"window", "post", "0xFFFFFFFF", "1"},
      {"window", "post", "0x100000000", "1"},
      {"window", "post", "12x", "1"},
      {"window", "post", "0x10", "12x"},
      {"window", "post", "0x10", "-1"},
      {"window", "post", "0x10", "1", "-1"},
      {"window", "post", "0x10", "1", "2", "-2147483649"},
      {"window", "post", "0x10", "1", "2", "3", "4"},
      {"window", "post", "--class", "NoSuchClass", "1"},
      {"window", "post", "0x12345678", "1"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    testsupport::RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 1) << joined;
    EXPECT_EQ(result.out, "") << joined;
    EXPECT_TRUE(IsOneErrorLine(result.err)) << joined << ": " << result.err;
  }
}

TEST_F(OstridWindowTest, CommandLineErrorsNameTheHelp) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"window"}, "ostrid: window: missing or unknown subcommand (see ostrid window --help)\n"},
      {{"window", "create"}, "ostrid: window create: --class NAME is required (see ostrid window --help)\n"},
      {{"window", "post", "12x", "1"}, "ostrid: window post: invalid window handle '12x' (see ostrid window --help)\n"},
      // The command's own words for what the declaration's parser finds.
      {{"window", "lift"}, "ostrid: window: missing or unknown subcommand (see ostrid window --help)\n"},
      {{"window", "find", "--colour", "red"},
       "ostrid: window find: unknown option --colour (see ostrid window --help)\n"},
      {{"window", "create", "--class"}, "ostrid: window create: --class needs a value (see ostrid window --help)\n"},
      {{"window", "post", "--title"}, "ostrid: window post: --title needs a value (see ostrid window --help)\n"},
      {{"window", "find", "--class", ""}, "ostrid: window find: --class needs a name (see ostrid window --help)\n"},
      {{"window", "create", "extra", "--bogus"},
       "ostrid: window create: unknown option --bogus (see ostrid window --help)\n"},
      {{"window", "create", "extra"}, "ostrid: window create: --class NAME is required (see ostrid window --help)\n"},
      {{"window", "find", "--class", "C", "extra"},
       "ostrid: window find: unexpected argument extra (see ostrid window --help)\n"},
  };
  for (const auto& c : cases) {
    testsupport::RunResult result = RunTool(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(OstridWindowTest, HelpIsPrintedForEverySubcommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"window", "--help"},
                                                                                    {"window", "create", "--help"},
                                                                                    {"window", "post", "-h"},
                                                                                    {"window", "find", "/?"}}) {
    testsupport::RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, 0) << args.back();
    EXPECT_EQ(result.out.rfind("usage: ostrid window create --class NAME", 0), 0u) << result.out;
  }
}

TEST_F(OstridWindowTest, TooLongDeviceRootIsRefusedWithAClearError) {
  std::string base = m_device.Root() + "/";
  if (base.size() >= 86) GTEST_SKIP() << "the temporary directory is too long for this test";
  std::string fits = base + std::string(86 - base.size(), 'f');
  std::string tooLong = base + std::string(87 - base.size(), 'l');

  testsupport::RunResult refused = RunTool({"window", "create", "--class", "Long"}, {{"OSTRID_DEVICE", tooLong}});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ERROR CreateWindowExW: the device root " + tooLong +
                             " is too long for window sockets (108 bytes, the system's limit is 107)\n"
                             "ostrid: window create: cannot create the window (error 111)\n");

  setenv("OSTRID_DEVICE", fits.c_str(), 1);
  {
    HeldWindow window({"--class", "Long"});
    std::string handle = window.Handle();
    EXPECT_TRUE(IsHandleText(handle)) << handle;
    EXPECT_EQ(RunTool({"window", "post", handle, "0x401"}).exitStatus, 0);
    EXPECT_EQ(window.ReadLine(), "0x0401 0x00000000 0x00000000");
  }
  setenv("OSTRID_DEVICE", m_device.Root().c_str(), 1);
}

}  // namespace
