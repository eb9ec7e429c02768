// CJavaThread: start modes, resume, clear, the catch-all thread entry with
// its exact log lines, finalisation and self-deletion.
// ctest-label: concurrent
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/threads.h"
#include "tests/support/TestSupport.h"
#include "utils/CJavaThread.h"

namespace {

// What a test thread did; outlives self-deleting thread objects.
struct Probe {
  Probe()
      : hFinalized(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        hDestroyed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Probe() {
    CloseHandle(hFinalized);
    CloseHandle(hDestroyed);
  }
  std::function<void()> work;          // run's body
  std::function<void()> finalizeWork;  // finalize's body
  std::atomic<int> runs{0};
  std::atomic<int> finalizes{0};
  std::atomic<int> stateAtFinalize{-1};
  std::atomic<DWORD> runThreadId{0};
  HANDLE hFinalized;
  HANDLE hDestroyed;
};

class TestThread : public CJavaThread {
 public:
  TestThread(Probe& probe, const std::string& strName, bool bSelfDelete, DWORD dwStackSize = 4096)
      : CJavaThread(strName, dwStackSize, bSelfDelete), m_probe(probe) {}
  ~TestThread() override { SetEvent(m_probe.hDestroyed); }  // the last use of the probe

 protected:
  void run() override {
    ++m_probe.runs;
    m_probe.runThreadId = GetCurrentThreadId();
    if (m_probe.work) m_probe.work();
  }
  void finalize() override {
    m_probe.stateAtFinalize = getState();
    ++m_probe.finalizes;
    SetEvent(m_probe.hFinalized);
    if (m_probe.finalizeWork) m_probe.finalizeWork();
  }

 private:
  Probe& m_probe;
};

// A handle as the log shows it: "0x" and 8 upper-case digits.
std::string HexOf(HANDLE h) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h)));
  return text;
}

void WaitEnd(const CJavaThread& thread) {
  ASSERT_EQ(WaitForSingleObject(thread.getThreadHandle(), INFINITE), WAIT_OBJECT_0);
}

class JavaThreadTest : public ::testing::Test {
 protected:
  testsupport::TempDevice m_device;
  testsupport::DebugCapture m_log;
};

TEST_F(JavaThreadTest, StartResumedRunsOnceThenFinalizesAndSelfDeletes) {
  Probe probe;
  auto* pThread = new TestThread(probe, "Worker", true);
  pThread->start(CJavaThread::START_RESUMED);
  // The object is not ours to touch any more.
  ASSERT_EQ(WaitForSingleObject(probe.hDestroyed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.finalizes, 1);
  EXPECT_EQ(probe.stateAtFinalize, CJavaThread::STATE_NOT_RUNNING);
  EXPECT_FALSE(m_log.Contains("[ERROR]")) << m_log.Text();
}

TEST_F(JavaThreadTest, ThreadWithoutSelfDeleteEndsInStateZeroAndExitCodeZero) {
  Probe probe;
  TestThread thread(probe, "Keeper", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  EXPECT_EQ(thread.getState(), CJavaThread::STATE_NOT_RUNNING);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.finalizes, 1);
  EXPECT_EQ(probe.runThreadId.load(), thread.getThreadId());
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(thread.getThreadHandle(), &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(probe.hDestroyed, 0), WAIT_TIMEOUT);
}

TEST_F(JavaThreadTest, OtherModesLeaveTheThreadSuspendedUntilResume) {
  for (int mode : {0, 1, 3, -1}) {
    Probe probe;
    HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    probe.work = [hGo] { WaitForSingleObject(hGo, INFINITE); };
    TestThread thread(probe, "Parked", false);
    thread.start(mode);
    EXPECT_EQ(thread.getState(), CJavaThread::STATE_SUSPENDED) << mode;
    EXPECT_EQ(WaitForSingleObject(thread.getThreadHandle(), 50), WAIT_TIMEOUT) << mode;
    EXPECT_EQ(probe.runs, 0) << mode;

    thread.resume();
    EXPECT_EQ(thread.getState(), CJavaThread::STATE_RESUMED) << mode;  // run is blocked on hGo
    SetEvent(hGo);
    WaitEnd(thread);
    EXPECT_EQ(probe.runs, 1) << mode;
    EXPECT_EQ(thread.getState(), CJavaThread::STATE_NOT_RUNNING) << mode;
    CloseHandle(hGo);
  }
}

TEST_F(JavaThreadTest, SecondResumeDoesNothing) {
  Probe probe;
  TestThread thread(probe, "Twice", false);
  thread.start(0);
  thread.resume();
  thread.resume();
  WaitEnd(thread);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_FALSE(m_log.Contains("[ERROR]")) << m_log.Text();
}

TEST_F(JavaThreadTest, ResumeWithoutAThreadLogsOnceAndDoesNotThrow) {
  Probe probe;
  TestThread thread(probe, "NoThread", false);
  thread.resume();  // never started: no handle
  EXPECT_EQ(thread.getState(), CJavaThread::STATE_RESUMED);
  thread.resume();  // state 2 already: nothing
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::resume][NoThread] ResumeThread() failed, err=6\n");
}

TEST_F(JavaThreadTest, RunThrowingIOExceptionLogsItsCodeAndStillFinalizes) {
  Probe probe;
  probe.work = [] { throw IOException(u"denied", static_cast<HRESULT>(0x80070005u)); };
  auto* pThread = new TestThread(probe, "Thrower", true);
  pThread->start(CJavaThread::START_RESUMED);
  ASSERT_EQ(WaitForSingleObject(probe.hDestroyed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(probe.finalizes, 1);
  EXPECT_EQ(m_log.Count("\n"), 1u) << m_log.Text();
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::ThreadRunProc][Thrower] caught -2147024891\n");
}

TEST_F(JavaThreadTest, EveryKindOfExceptionIsCaughtAndLogged) {
  struct Case {
    std::function<void()> thrower;
    std::string line;
  };
  const std::string runtimeName = typeid(std::runtime_error).name();
  const std::string rangeName = typeid(std::out_of_range).name();
  const Case cases[] = {
      {[] { throw HresultException(u"x", E_FAIL); }, "[ERROR][CJavaThread::ThreadRunProc][T] caught -2147467259\n"},
      {[] { throw EOFException(u"x", SystemErrorCode(38)); },
       "[ERROR][CJavaThread::ThreadRunProc][T] caught -2147024858\n"},
      {[] { throw IllegalArgumentException(u"x", 111); }, "[ERROR][CJavaThread::ThreadRunProc][T] caught 111\n"},
      {[] { throw std::runtime_error("boom"); },
       "[ERROR][CJavaThread::ThreadRunProc][T] caught " + runtimeName + "(boom)\n"},
      {[] { throw std::out_of_range("far"); },
       "[ERROR][CJavaThread::ThreadRunProc][T] caught " + rangeName + "(far)\n"},
      {[] { throw 42; }, "[ERROR][CJavaThread::ThreadRunProc][T] caught unknown exception\n"},
  };
  for (const Case& c : cases) {
    m_log.Clear();
    Probe probe;
    probe.work = c.thrower;
    TestThread thread(probe, "T", false);
    thread.start(CJavaThread::START_RESUMED);
    WaitEnd(thread);
    EXPECT_EQ(m_log.Text(), c.line);
    EXPECT_EQ(probe.finalizes, 1);
    EXPECT_EQ(thread.getState(), CJavaThread::STATE_NOT_RUNNING);
  }
}

TEST_F(JavaThreadTest, CppExceptionIsCaughtAsUnknown) {
  Probe probe;
  probe.work = [] { throw CppException(u"deep"); };
  TestThread thread(probe, "Cpp", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  EXPECT_TRUE(m_log.Contains("[ERROR][CJavaThread::ThreadRunProc][Cpp] caught unknown exception\n")) << m_log.Text();
  EXPECT_FALSE(m_log.Contains("GetThreadCallStack() failed")) << m_log.Text();  // the stack was captured
}

TEST_F(JavaThreadTest, FinalizeThrowingIsLoggedAndTheObjectStillDeleted) {
  Probe probe;
  probe.finalizeWork = [] { throw std::runtime_error("late"); };
  auto* pThread = new TestThread(probe, "Late", true);
  pThread->start(CJavaThread::START_RESUMED);
  ASSERT_EQ(WaitForSingleObject(probe.hDestroyed, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::ThreadRunProc][Late] caught " +
                              std::string(typeid(std::runtime_error).name()) + "(late)\n");
}

TEST_F(JavaThreadTest, ClearReleasesTheHandleAndResetsTheObject) {
  Probe probe;
  TestThread thread(probe, "Cleared", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  HANDLE hOld = thread.getThreadHandle();
  thread.clear();
  EXPECT_EQ(thread.getThreadHandle(), nullptr);
  EXPECT_EQ(thread.getThreadId(), 0u);
  EXPECT_EQ(thread.getState(), CJavaThread::STATE_NOT_RUNNING);
  EXPECT_FALSE(CloseHandle(hOld));  // closed by clear
  thread.clear();                   // nothing held: nothing to do
  EXPECT_FALSE(m_log.Contains("[ERROR]")) << m_log.Text();

  // The name went with it.
  thread.resume();
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::resume][] ResumeThread() failed, err=6\n");
}

TEST_F(JavaThreadTest, ClearWhoseCloseFailsLogsTheHandle) {
  Probe probe;
  TestThread thread(probe, "Stale", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  HANDLE h = thread.getThreadHandle();
  ASSERT_TRUE(CloseHandle(h));  // behind the object's back
  thread.clear();
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::clear][Stale] CloseHandle(m_hThread=" + HexOf(h) + ") failed, err=6\n");
  EXPECT_EQ(thread.getThreadHandle(), nullptr);
}

TEST_F(JavaThreadTest, StartAgainReplacesTheEndedThread) {
  Probe probe;
  TestThread thread(probe, "Again", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  HANDLE hFirst = thread.getThreadHandle();
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  EXPECT_EQ(probe.runs, 2);
  EXPECT_EQ(probe.finalizes, 2);
  EXPECT_FALSE(CloseHandle(hFirst));  // start closed the first thread's handle
  EXPECT_FALSE(m_log.Contains("[ERROR]")) << m_log.Text();
}

TEST_F(JavaThreadTest, StartWhoseCloseFailsThrowsTheConvertedError) {
  Probe probe;
  TestThread thread(probe, "Restart", false);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  ASSERT_TRUE(CloseHandle(thread.getThreadHandle()));
  try {
    thread.start(CJavaThread::START_RESUMED);
    FAIL() << "start did not throw";
  } catch (const HresultException& e) {
    EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80070006u));
    EXPECT_EQ(testsupport::ToUtf8(e.getMessage()), "[CJavaThread::start][Restart] CloseHandle() failed, err=6");
  }
  EXPECT_EQ(m_log.Text(), "[ERROR][CJavaThread::start][Restart] CloseHandle() failed, err=6\n");
  EXPECT_EQ(probe.runs, 1);  // no second thread
}

TEST_F(JavaThreadTest, SmallStackReservationStillGivesAUsableStack) {
  Probe probe;
  std::atomic<std::size_t> stackBytes{0};
  probe.work = [&] { stackBytes = testsupport::CurrentThreadStackBytes(); };
  TestThread thread(probe, "Stack", false, 4096);
  thread.start(CJavaThread::START_RESUMED);
  WaitEnd(thread);
  EXPECT_GE(stackBytes.load(), std::size_t{kMinThreadStackBytes});
}

}  // namespace
