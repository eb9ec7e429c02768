// Starting programs: the command-line rules and their inverse, and
// CreateProcessW with a shell script in the device's fs/ that reports what it
// was started with (its arguments, environment, signal state and
// descriptors).
//
// The checks for zombies rely on this test process having no other children:
// once a started program has ended, and right after a start that failed,
// waitpid(-1) must find no child at all: the call reaps what it starts.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::QuoteArgument;
using platform::SplitCommandLine;
using testsupport::TempDevice;

using Args = std::vector<std::u16string>;

struct CommandLineCase {
  const char* what;
  std::optional<std::u16string> commandLine;  // nullopt: a null command line
  Args args;
};

// No case has a line feed: the report script writes one argument per line.
const std::vector<CommandLineCase>& CommandLineCases() {
  static const std::vector<CommandLineCase> cases = {
      {"null", std::nullopt, {}},
      {"empty", u"", {}},
      {"only white space", u" \t ", {}},
      {"space and tab separate", u"one two\tthree", {u"one", u"two", u"three"}},
      {"runs of white space", u"  lead   and\t\ttrail  ", {u"lead", u"and", u"trail"}},
      {"quoted run", u"\"a b\" c", {u"a b", u"c"}},
      {"quotes mid-argument", u"a\"b c\"d", {u"ab cd"}},
      {"empty arguments", u"\"\" x \"\"", {u"", u"x", u""}},
      {"escaped quotes", u"\\\"quoted\\\" \"in \\\"side\\\"\"", {u"\"quoted\"", u"in \"side\""}},
      {"2n backslashes toggle", u"a\\\\\\\\\"b c\"", {u"a\\\\b c"}},
      {"2n+1 backslashes escape", u"a\\\\\\\"b c", {u"a\\\"b", u"c"}},
      {"backslashes alone are literal", u"C:\\dir\\ \\\\server\\share\\", {u"C:\\dir\\", u"\\\\server\\share\\"}},
      {"double quote inside a run adds nothing", u"\"a\"\"b\" \"c\"\"\"", {u"ab", u"c"}},
      {"open run ends with the line", u"x \"open to the end ", {u"x", u"open to the end "}},
      {"tab inside quotes", u"\"a\tb\"", {u"a\tb"}},
      {"not ascii", u"\u00E9t\u00E9 \"\U0001F600 \u20AC\"", {u"\u00E9t\u00E9", u"\U0001F600 \u20AC"}},
  };
  return cases;
}

// ---------------------------------------------------------------- command lines

TEST(SplitCommandLine, FollowsThePhoneRules) {
  for (const auto& c : CommandLineCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.args, SplitCommandLine(c.commandLine.value_or(u"")));
  }
}

TEST(SplitCommandLine, OnlySpaceAndTabAreWhiteSpace) {
  EXPECT_EQ((Args{u"a\nb\rc\vd"}), SplitCommandLine(u"a\nb\rc\vd"));
}

TEST(QuoteArgument, PlainArgumentsStayAsTheyAre) {
  for (const std::u16string plain : {u"a", u"C:\\dir\\", u"\\\\", u"-x=1", u"\u00E9t\u00E9"}) {
    EXPECT_EQ(plain, QuoteArgument(plain));
  }
}

TEST(QuoteArgument, QuotesWhatNeedsIt) {
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"\"", u"\"\\\"\""},
      {u"a b\\", u"\"a b\\\\\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"x\\y z", u"\"x\\y z\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quoted, QuoteArgument(argument));
    EXPECT_EQ(Args{argument}, SplitCommandLine(QuoteArgument(argument)));
  }
}

TEST(QuoteArgument, RandomArgumentsComeBackExactly) {
  const char16_t alphabet[] = {u'a', u' ', u'\t', u'"', u'\\'};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 10);
  std::uniform_int_distribution<int> letter(0, 4);
  std::uniform_int_distribution<int> count(1, 4);
  auto randomArgument = [&] {
    std::u16string argument;
    for (int n = length(random); n > 0; --n) argument.push_back(alphabet[letter(random)]);
    return argument;
  };
  for (int round = 0; round < 3000; ++round) {
    std::u16string argument = randomArgument();
    ASSERT_EQ(Args{argument}, SplitCommandLine(QuoteArgument(argument))) << testsupport::ToUtf8(argument);

    Args arguments;
    std::u16string commandLine;
    for (int n = count(random); n > 0; --n) {
      arguments.push_back(randomArgument());
      if (!commandLine.empty()) commandLine += u' ';
      commandLine += QuoteArgument(arguments.back());
    }
    ASSERT_EQ(arguments, SplitCommandLine(commandLine)) << testsupport::ToUtf8(commandLine);
  }
}

// ---------------------------------------------------------------- CreateProcessW

// Writes what it was started with to fs/report (through report.tmp, so the
// file appears complete): key=value lines, then "--" and its arguments ($0
// first), one per line.
constexpr char kReportScript[] = R"(#!/bin/sh
out="$OSTRID_DEVICE/fs/report"
exec >"$out.tmp"
echo "pid=$$"
echo "ppid=$PPID"
echo "device=$OSTRID_DEVICE"
while read -r key value; do
  case "$key" in
    SigBlk:) echo "blocked=$value" ;;
    SigIgn:) echo "ignored=$value" ;;
  esac
done </proc/$$/status
for fd in /proc/$$/fd/*; do
  if [ "$fd" -ef "$OSTRID_DEVICE/fs/marker" ]; then echo "inherited=${fd##*/}"; fi
done
if [ /proc/$$/fd/1 -ef "$out.tmp" ]; then echo "stdout=report"; fi
echo "--"
printf '%s\n' "$0" "$@"
mv "$out.tmp" "$out"
)";

// What the report script wrote.
struct Report {
  std::map<std::string, std::string> values;
  std::vector<std::string> argv;
};

// True when this process has no child, running or ended.
bool HasNoChild() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class CreateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_device.FsPath("\\bin"));
    WriteFile("\\bin\\report.sh", kReportScript, 0755);
  }

  void WriteFile(const std::string& devicePath, const std::string& content, mode_t mode) {
    std::string path = m_device.FsPath(devicePath);
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
  }

  // Starts the report script with `commandLine` and returns its report;
  // checks that the start leaves no child behind and gives the script's pid.
  Report StartReport(const std::optional<std::u16string>& commandLine) {
    std::string reportPath = m_device.FsPath("\\report");
    std::filesystem::remove(reportPath);
    std::u16string buffer = commandLine.value_or(u"");
    PROCESS_INFORMATION info{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(1), 0, 0};
    SetLastError(ERROR_GEN_FAILURE);
    BOOL started = CreateProcessW(u"\\bin\\report.sh", commandLine ? buffer.data() : nullptr, nullptr, nullptr, FALSE,
                                  0, nullptr, nullptr, nullptr, &info);
    EXPECT_EQ(TRUE, started) << GetLastError();
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(nullptr, info.hProcess);
    EXPECT_EQ(nullptr, info.hThread);
    EXPECT_EQ(info.dwProcessId, info.dwThreadId);
    Report report;
    if (!started) return report;
    if (!testsupport::Eventually([&] { return std::filesystem::exists(reportPath); })) {
      ADD_FAILURE() << "the script wrote no report";
      return report;
    }
    std::ifstream in(reportPath, std::ios::binary);
    bool inArguments = false;
    for (std::string line; std::getline(in, line);) {
      if (inArguments) {
        report.argv.push_back(line);
      } else if (line == "--") {
        inArguments = true;
      } else {
        std::size_t equals = line.find('=');
        report.values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
      }
    }
    EXPECT_EQ(std::to_string(info.dwProcessId), report.values["pid"]);
    // The caller stays the parent, so no other process has to reap it.
    EXPECT_EQ(std::to_string(::getpid()), report.values["ppid"]);
    // The script ends after its report; then it must be gone, not a zombie.
    EXPECT_TRUE(testsupport::Eventually(HasNoChild)) << "the program is left unreaped";
    return report;
  }

  TempDevice m_device;
};

TEST_F(CreateProcessTest, ProgramGetsItsPathAndTheSplitArguments) {
  for (const auto& c : CommandLineCases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> expected{m_device.FsPath("\\bin\\report.sh")};
    for (const auto& argument : c.args) expected.push_back(platform::Utf16ToUtf8(argument));
    EXPECT_EQ(expected, StartReport(c.commandLine).argv);
  }
}

// Blocks SIGTERM and SIGINT in the calling thread, as the daemon does, and
// ignores SIGUSR1, until destroyed.
class CallerSignalState {
 public:
  CallerSignalState() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &m_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &m_usr1);
  }
  ~CallerSignalState() {
    sigaction(SIGUSR1, &m_usr1, nullptr);
    pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
  }
  CallerSignalState(const CallerSignalState&) = delete;
  CallerSignalState& operator=(const CallerSignalState&) = delete;

 private:
  sigset_t m_mask;
  struct sigaction m_usr1;
};

TEST_F(CreateProcessTest, ProgramStartsCleanInTheCallersEnvironment) {
  // Descriptors of the caller without close-on-exec, one at the lowest free
  // number and one high.
  WriteFile("\\marker", "marker", 0600);
  int low = ::open(m_device.FsPath("\\marker").c_str(), O_RDONLY);
  ASSERT_GE(low, 3);
  int high = ::fcntl(low, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  Report report;
  {
    CallerSignalState signals;
    report = StartReport(u"x");
  }
  ::close(low);
  ::close(high);

  EXPECT_EQ(m_device.Root(), report.values["device"]);
  EXPECT_EQ("0000000000000000", report.values["blocked"]);
  EXPECT_EQ("0000000000000000", report.values["ignored"]);
  EXPECT_FALSE(report.values.contains("inherited")) << "descriptor " << report.values["inherited"];
  EXPECT_EQ("report", report.values["stdout"]);  // the script can see a shared descriptor
}

TEST_F(CreateProcessTest, ProgramThatCannotRunFailsTheCall) {
  WriteFile("\\bin\\plain.txt", "#!/bin/sh\nexit 0\n", 0644);
  WriteFile("\\bin\\no-interpreter", "echo hi\n", 0755);
  ASSERT_EQ(0, ::mkfifo(m_device.FsPath("\\bin\\fifo").c_str(), 0700));
  const struct {
    const char* what;
    const char16_t* application;
    DWORD error;
  } cases[] = {
      {"missing file", u"\\bin\\nothing", ERROR_FILE_NOT_FOUND},
      {"missing directory", u"\\nodir\\report.sh", ERROR_PATH_NOT_FOUND},
      {"file as a directory", u"\\bin\\report.sh\\x", ERROR_PATH_NOT_FOUND},
      {"dot-dot", u"\\bin\\..\\bin\\report.sh", ERROR_PATH_NOT_FOUND},
      {"not executable", u"\\bin\\plain.txt", ERROR_ACCESS_DENIED},
      {"directory", u"\\bin", ERROR_ACCESS_DENIED},
      {"not a regular file", u"\\bin\\fifo", ERROR_ACCESS_DENIED},
      {"no interpreter line", u"\\bin\\no-interpreter", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FALSE,
              CreateProcessW(c.application, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.error, GetLastError());
    EXPECT_TRUE(HasNoChild());
  }
}

TEST_F(CreateProcessTest, UnsupportedArgumentsAreInvalid) {
  int some = 0;
  const struct {
    const char* what;
    const char16_t* application;
    void* attributes;
    void* threadAttributes;
    BOOL inherit;
    DWORD flags;
    void* environment;
    const char16_t* directory;
    void* startup;
  } cases[] = {
      {"no application", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr},
      {"process attributes", u"\\bin\\report.sh", &some, nullptr, FALSE, 0, nullptr, nullptr, nullptr},
      {"thread attributes", u"\\bin\\report.sh", nullptr, &some, FALSE, 0, nullptr, nullptr, nullptr},
      {"inheritance", u"\\bin\\report.sh", nullptr, nullptr, TRUE, 0, nullptr, nullptr, nullptr},
      {"creation flags", u"\\bin\\report.sh", nullptr, nullptr, FALSE, 0x10, nullptr, nullptr, nullptr},
      {"environment", u"\\bin\\report.sh", nullptr, nullptr, FALSE, 0, &some, nullptr, nullptr},
      {"current directory", u"\\bin\\report.sh", nullptr, nullptr, FALSE, 0, nullptr, u"\\bin", nullptr},
      {"start-up information", u"\\bin\\report.sh", nullptr, nullptr, FALSE, 0, nullptr, nullptr, &some},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FALSE, CreateProcessW(c.application, nullptr, c.attributes, c.threadAttributes, c.inherit, c.flags,
                                    c.environment, c.directory, c.startup, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_TRUE(HasNoChild());
}

}  // namespace
