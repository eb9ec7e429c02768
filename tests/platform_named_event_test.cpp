// Named events: shared by the processes of a device, alive while some live
// process holds them, robust against processes that die at any point, and
// kept in files whose names cannot be steered out of run/events/.
// ctest-label: concurrent
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_event.h"
#include "platform/threads.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::NamedEventIsLive;
using testsupport::RunTool;
using testsupport::ToolPath;

DWORD WaitersOf(HANDLE hEvent) { return platform::LookupHandleAs<platform::EventObject>(hEvent)->Waiters(); }

// Forks a process that creates the named event, manual reset and signalled,
// and holds it until killed. Returns its pid once the event exists.
pid_t ForkHolder(const std::u16string& name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    HANDLE h = CreateEventW(nullptr, TRUE, TRUE, name.c_str());
    char c = h != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  bool bReady = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  if (!bReady && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

class NamedEventTest : public ::testing::Test {
 protected:
  std::string EventsDir() const { return m_device.Root() + "/run/events"; }
  std::string FileOf(const std::u16string& name) const { return EventsDir() + "/" + platform::EventFileName(name); }

  testsupport::TempDevice m_device;
};

// ---- Within one process ----------------------------------------------------

TEST_F(NamedEventTest, CreatingALiveNameOpensItAndKeepsItsMode) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Shared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventW(nullptr, FALSE, TRUE, u"Shared");  // arguments ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);

  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);  // not the second call's initial state
  EXPECT_TRUE(SetEvent(a));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // manual, as created
  EXPECT_TRUE(ResetEvent(b));
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(b));  // still alive through b
  CloseHandle(b);
}

TEST_F(NamedEventTest, LastCloseEndsTheEvent) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"Once");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(NamedEventIsLive(u"Once"));
  CloseHandle(a);
  EXPECT_FALSE(NamedEventIsLive(u"Once"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE again = CreateEventW(nullptr, FALSE, FALSE, u"Once");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);  // fresh, its own initial state
  CloseHandle(again);
}

TEST_F(NamedEventTest, OpenEventFindsOnlyLiveEventsAndCreatesNothing) {
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(FileOf(u"Missing")));

  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, u"Present");
  HANDLE b = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Present");
  ASSERT_NE(b, nullptr);
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // auto reset
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Present"), nullptr);  // its file remains, no holder
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  for (LPCWSTR bad : {static_cast<LPCWSTR>(nullptr), u""}) {
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(NamedEventTest, EachDeviceHasItsOwnEvents) {
  HANDLE a = CreateEventW(nullptr, TRUE, TRUE, u"PerDevice");
  {
    testsupport::TempDevice other;
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"PerDevice");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    CloseHandle(b);
  }
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  CloseHandle(a);
}

// ---- File names ------------------------------------------------------------

TEST(EventFileNameTest, EncodesEverythingButPlainCharacters) {
  struct {
    std::u16string name;
    std::string file;
  } const cases[] = {
      {u"OstridDaemonStartedEvent", "OstridDaemonStartedEvent"},
      {u"a-b_c9", "a-b_c9"},
      {u"..", "%002E%002E"},
      {u"../../etc/passwd", "%002E%002E%002F%002E%002E%002Fetc%002Fpasswd"},
      {u"a\\b c", "a%005Cb%0020c"},
      {u"a%0041", "a%00250041"},
      {u"\u540d\u524d", "%540D%524D"},
      {std::u16string(1, u'\0'), "%0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::EventFileName(c.name), c.file);

  std::u16string longName(260, u'\u00e9');
  std::string hashed = platform::EventFileName(longName);
  EXPECT_EQ(hashed.size(), 17u);
  EXPECT_EQ(hashed[0], '~');
  EXPECT_NE(platform::EventFileName(std::u16string(259, u'\u00e9') + u"x"), hashed);
  // 200 plain characters fit; 41 encoded ones (205 bytes) do not.
  EXPECT_EQ(platform::EventFileName(std::u16string(200, u'x')).size(), 200u);
  EXPECT_EQ(platform::EventFileName(std::u16string(41, u' ')).size(), 17u);
}

TEST_F(NamedEventTest, UnsafeNamesStayInsideTheEventsDirectory) {
  const std::u16string names[] = {u"../escape",  u"a/b",    u".",        u"..",
                                  u"with space", u"\u540d", u"a\\..\\b", std::u16string(260, u'/')};
  std::vector<HANDLE> handles;
  for (const std::u16string& name : names) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // no two of them share an event
    handles.push_back(h);
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(EventsDir())) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, std::size(names));
  EXPECT_FALSE(std::filesystem::exists(m_device.Root() + "/run/escape"));
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(NamedEventTest, TooLongNameFails) {
  std::u16string tooLong(261, u'x');
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE longest = CreateEventW(nullptr, TRUE, FALSE, std::u16string(260, u'x').c_str());
  EXPECT_NE(longest, nullptr);
  CloseHandle(longest);
}

TEST_F(NamedEventTest, SymlinkInPlaceOfTheFileIsNotFollowed) {
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, u"Made");  // creates the directory
  CloseHandle(made);
  std::string target = m_device.Root() + "/target";
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  ASSERT_EQ(symlink(target.c_str(), FileOf(u"Evil").c_str()), 0);
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Evil"), nullptr);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(testsupport::ReadFileBytes(target), "keep");
}

TEST_F(NamedEventTest, StaleOrForeignFileContentIsReplacedByAFreshEvent) {
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, u"Junk");
  CloseHandle(made);
  {
    std::FILE* f = std::fopen(FileOf(u"Junk").c_str(), "w");
    std::fputs("not an event", f);
    std::fclose(f);
  }
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, u"Junk");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

// ---- Across processes ------------------------------------------------------

TEST_F(NamedEventTest, ToolSeesAndChangesThisProcessesEvent) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Cross");
  ASSERT_NE(h, nullptr);
  auto state = RunTool({"event", "state", "Cross"});
  EXPECT_EQ(state.exitStatus, 0);
  EXPECT_EQ(state.out, "reset\n");

  EXPECT_EQ(RunTool({"event", "set", "Cross"}).exitStatus, 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  state = RunTool({"event", "state", "Cross"});
  EXPECT_EQ(state.out, "set\n");
  EXPECT_EQ(RunTool({"event", "wait", "Cross", "--timeout", "5"}).exitStatus, 0);

  EXPECT_EQ(RunTool({"event", "reset", "Cross"}).exitStatus, 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  auto timedOut = RunTool({"event", "wait", "Cross", "--timeout", "0.2"});
  EXPECT_EQ(timedOut.exitStatus, 1);
  EXPECT_EQ(timedOut.err, "ostrid: timed out waiting for event Cross\n");
  CloseHandle(h);
}

TEST_F(NamedEventTest, WaitingToolIsWokenByThisProcess) {
  BackgroundProcess waiter(ToolPath(), {"event", "wait", "Woken", "--timeout", "60"});
  ASSERT_TRUE(Eventually([] { return NamedEventIsLive(u"Woken"); }));
  HANDLE h = CreateEventW(nullptr, FALSE, TRUE, u"Woken");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The tool made it manual reset and not signalled.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(Eventually([&] { return WaitersOf(h) == 1; }));
  SetEvent(h);
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  CloseHandle(h);
}

TEST_F(NamedEventTest, ToolWaitConsumesAnAutoResetEvent) {
  HANDLE h = CreateEventW(nullptr, FALSE, TRUE, u"Auto");
  EXPECT_EQ(RunTool({"event", "wait", "Auto", "--timeout", "5"}).exitStatus, 0);
  EXPECT_EQ(RunTool({"event", "state", "Auto"}).out, "reset\n");
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(NamedEventTest, ManyFirstCreatorsShareOneEvent) {
  constexpr int kWaiters = 8;
  std::vector<std::unique_ptr<BackgroundProcess>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<BackgroundProcess>(ToolPath(), std::vector<std::string>{"event", "wait", "Race",
                                                                                               "--timeout", "60"}));
  }
  ASSERT_TRUE(Eventually([] { return NamedEventIsLive(u"Race"); }));
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Race");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(Eventually([&] { return WaitersOf(h) == kWaiters; }));
  SetEvent(h);
  for (auto& w : waiters) EXPECT_EQ(w->Wait(), 0);
  CloseHandle(h);
}

TEST_F(NamedEventTest, FreshEventOnceEveryHolderHasEnded) {
  {
    BackgroundProcess holder(ToolPath(), {"event", "wait", "Fresh", "--timeout", "60"});
    ASSERT_TRUE(Eventually([] { return NamedEventIsLive(u"Fresh"); }));
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Fresh");
    SetEvent(h);
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(RunTool({"event", "state", "Fresh"}).out, "set\n");  // we still hold it
    CloseHandle(h);
  }
  auto gone = RunTool({"event", "state", "Fresh"});
  EXPECT_EQ(gone.exitStatus, 1);
  EXPECT_EQ(gone.err, "ostrid: no event named Fresh\n");
  EXPECT_EQ(gone.out, "");

  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Fresh");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // not the old "set"
  CloseHandle(h);
}

TEST_F(NamedEventTest, KilledHolderLeavesNoStaleState) {
  pid_t pid = ForkHolder(u"Killed");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(RunTool({"event", "state", "Killed"}).out, "set\n");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(NamedEventIsLive(u"Killed"));

  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Killed");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(NamedEventTest, LookingDoesNotKeepAnEventAlive) {
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, u"Looked");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RunTool({"event", "state", "Looked"}).out, "set\n");
  bool bSignalled = false;
  EXPECT_TRUE(platform::QueryNamedEventState(u"Looked", &bSignalled));
  EXPECT_TRUE(bSignalled);
  CloseHandle(h);
  EXPECT_FALSE(NamedEventIsLive(u"Looked"));
  HANDLE again = CreateEventW(nullptr, TRUE, FALSE, u"Looked");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);
}

TEST_F(NamedEventTest, ProcessKilledHoldingTheLockDoesNotBlockOthers) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"Locked");
  ASSERT_NE(h, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string path = FileOf(u"Locked");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Map the event's block of its own and take its lock, then stay.
    int fd = open(path.c_str(), O_RDWR);
    void* p = mmap(nullptr, sizeof(platform::EventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd < 0 || p == MAP_FAILED) _exit(2);
    pthread_mutex_lock(&static_cast<platform::EventBlock*>(p)->mutex.native);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  EXPECT_TRUE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(RunTool({"event", "state", "Locked"}).out, "set\n");
  CloseHandle(h);
}

TEST_F(NamedEventTest, WaiterKilledWhileAsleepLeavesTheEventWorking) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, u"Sleeper");
  {
    BackgroundProcess doomed(ToolPath(), {"event", "wait", "Sleeper", "--timeout", "60"});
    ASSERT_TRUE(Eventually([&] { return WaitersOf(h) == 1; }));
    doomed.Kill();
  }
  BackgroundProcess waiter(ToolPath(), {"event", "wait", "Sleeper", "--timeout", "60"});
  // The dead waiter stays counted: wait for the second one to be counted too.
  ASSERT_TRUE(Eventually([&] { return WaitersOf(h) == 2; }));
  EXPECT_TRUE(SetEvent(h));
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // the live waiter consumed it
  CloseHandle(h);
}

// ---- The tool's arguments --------------------------------------------------

TEST_F(NamedEventTest, ToolRefusesBadArgumentsWithOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"event"},
      {"event", "bogus", "X"},
      {"event", "wait"},
      {"event", "state"},
      {"event", "wait", "X", "--timeout"},
      {"event", "wait", "X", "--timeout", "-1"},
      {"event", "wait", "X", "--timeout", "abc"},
      {"event", "wait", "X", "--timeout", "1.2.3"},
      {"event", "wait", "X", "--timeout", "99999999999"},
      {"event", "state", "X", "extra"},
      {"event", "state", "X", "--timeout", "1"},
      {"event", "state", "\xff\xfe"},
      {"event", "state", ""},
      {"event", "state", std::string(261, 'x')},
      {"event", "set", "NoSuchEvent"},
      {"event", "reset", "NoSuchEvent"},
      {"event", "state", "NoSuchEvent"},
  };
  for (const auto& args : cases) {
    auto r = RunTool(args);
    EXPECT_EQ(r.exitStatus, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    ASSERT_FALSE(r.err.empty()) << args.back();
    EXPECT_EQ(r.err.rfind("ostrid: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(FileOf(u"NoSuchEvent")));
  EXPECT_FALSE(std::filesystem::exists(FileOf(u"X")));
}

TEST_F(NamedEventTest, ToolHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"event", "--help"}, {"event", "wait", "--help"}}) {
    auto r = RunTool(args);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.rfind("usage: ostrid event wait NAME [--timeout S]\n", 0), 0u);
  }
  EXPECT_NE(RunTool({"--help"}).out.find("event"), std::string::npos);
}

TEST_F(NamedEventTest, ToolHandlesNamesThatNeedEncoding) {
  const std::string name = "../\xe5\x90\x8d \\x";
  const std::u16string wide = u"../\u540d \\x";
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, wide.c_str());
  EXPECT_EQ(RunTool({"event", "state", name}).out, "set\n");
  EXPECT_EQ(RunTool({"event", "wait", name, "--timeout", "5"}).exitStatus, 0);
  CloseHandle(h);
}

}  // namespace
