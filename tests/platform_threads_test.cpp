// Threads, mutexes, private events, critical sections, sleeping and call
// stacks of the platform layer.
// ctest-label: concurrent
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/named_event.h"
#include "platform/threads.h"
#include "tests/support/TestSupport.h"

namespace {

// A thread running a std::function; the function object lives as long as the
// test's Runner.
struct Runner {
  std::function<DWORD()> body;
  static DWORD Entry(void* p) { return static_cast<Runner*>(p)->body(); }
};

HANDLE Start(Runner& runner, DWORD flags = 0, DWORD* pId = nullptr, DWORD stack = 0) {
  return CreateThread(nullptr, stack, Runner::Entry, &runner, flags, pId);
}

DWORD WaitersOf(HANDLE hEvent) { return platform::LookupHandleAs<platform::EventObject>(hEvent)->Waiters(); }

// ---- Threads ---------------------------------------------------------------

TEST(PlatformThread, SuspendedThreadWaitsAtTheGateUntilResumed) {
  std::atomic<bool> ran{false};
  Runner runner{[&] {
    ran = true;
    return DWORD{7};
  }};
  HANDLE h = Start(runner, CREATE_SUSPENDED);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ResumeThread(h), 0u);  // no longer suspended
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(PlatformThread, UnsuspendedThreadRunsAndReportsItsId) {
  std::atomic<DWORD> seenId{0};
  Runner runner{[&] {
    seenId = GetCurrentThreadId();
    return DWORD{0};
  }};
  DWORD id = 0;
  HANDLE h = Start(runner, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ResumeThread(h), 0u);
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seenId.load(), id);
  EXPECT_NE(id, GetCurrentThreadId());
  CloseHandle(h);
}

TEST(PlatformThread, SmallStackReservationIsRaisedToTheMinimum) {
  for (DWORD requested : {DWORD{4096}, DWORD{0}, DWORD{300 * 1024}}) {
    std::atomic<std::size_t> stackBytes{0};
    Runner runner{[&] {
      stackBytes = testsupport::CurrentThreadStackBytes();
      return DWORD{0};
    }};
    HANDLE h = Start(runner, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr, requested);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    EXPECT_GE(stackBytes.load(), std::max<std::size_t>(requested, kMinThreadStackBytes)) << requested;
    CloseHandle(h);
  }
}

TEST(PlatformThread, ThreadRunsOnAfterItsHandleIsClosed) {
  HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Runner runner{[&] {
    WaitForSingleObject(hGo, INFINITE);
    SetEvent(hDone);
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  SetEvent(hGo);
  EXPECT_EQ(WaitForSingleObject(hDone, INFINITE), WAIT_OBJECT_0);
  CloseHandle(hGo);
  CloseHandle(hDone);
}

TEST(PlatformThread, BadArgumentsFail) {
  Runner runner{[] { return DWORD{0}; }};
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(Start(runner, 0x8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (HANDLE notAThread : {hEvent, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_EQ(ResumeThread(notAThread), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(notAThread, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  CloseHandle(hEvent);
}

TEST(PlatformThread, CurrentThreadPseudoHandle) {
  HANDLE self = GetCurrentThread();
  EXPECT_NE(self, nullptr);
  EXPECT_NE(self, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ResumeThread(self), 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(self, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Not in the handle table.
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(self));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(PlatformThread, WaitForARunningThreadTimesOut) {
  HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Runner runner{[&] { return WaitForSingleObject(hGo, INFINITE); }};
  HANDLE h = Start(runner);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  SetEvent(hGo);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(hGo);
}

// ---- Mutexes ---------------------------------------------------------------

// Tries the mutex from another thread: the wait result (the helper releases
// what it got).
DWORD TryFromOtherThread(HANDLE hMutex) {
  std::atomic<DWORD> result{WAIT_FAILED};
  Runner runner{[&] {
    result = WaitForSingleObject(hMutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(hMutex);
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return result;
}

TEST(PlatformMutex, OwnerMayWaitAgainAndMustReleaseEachWait) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(TryFromOtherThread(m), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(TryFromOtherThread(m), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(TryFromOtherThread(m), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(PlatformMutex, InitialOwnerHoldsIt) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(TryFromOtherThread(m), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(TryFromOtherThread(m), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(PlatformMutex, NonOwnerCannotRelease) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  std::atomic<BOOL> released{TRUE};
  std::atomic<DWORD> err{0};
  Runner runner{[&] {
    released = ReleaseMutex(m);
    err = GetLastError();
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  EXPECT_FALSE(released);
  EXPECT_EQ(err.load(), ERROR_NOT_OWNER);
  EXPECT_EQ(TryFromOtherThread(m), WAIT_TIMEOUT);  // still ours
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(PlatformMutex, OwnerThreadEndingAbandonsIt) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  Runner runner{[&] {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(m, INFINITE);
    return DWORD{0};  // ends holding it twice
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);

  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);  // and now we own it, once
  EXPECT_EQ(TryFromOtherThread(m), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // reported once only
  ReleaseMutex(m);
  CloseHandle(m);
}

TEST(PlatformMutex, WaiterOfAnOwnerThatEndsGetsAbandoned) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE hTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Runner owner{[&] {
    WaitForSingleObject(m, INFINITE);
    SetEvent(hTaken);
    WaitForSingleObject(hEnd, INFINITE);
    return DWORD{0};  // ends holding the mutex
  }};
  std::atomic<DWORD> result{0};
  Runner waiter{[&] {
    result = WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
    return DWORD{0};
  }};
  HANDLE hOwner = Start(owner);
  WaitForSingleObject(hTaken, INFINITE);
  HANDLE hWaiter = Start(waiter);
  // Whether the waiter is asleep already or comes later, it gets the mutex
  // abandoned.
  Sleep(20);
  SetEvent(hEnd);
  WaitForSingleObject(hWaiter, INFINITE);
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  for (HANDLE h : {hOwner, hWaiter, hTaken, hEnd, m}) CloseHandle(h);
}

TEST(PlatformMutex, NamedMutexIsNotSupported) {
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"SomeName"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(PlatformMutex, HeldByAnotherThreadWaitTimesOut) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  std::atomic<DWORD> result{0};
  Runner runner{[&] {
    result = WaitForSingleObject(m, 30);
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  ReleaseMutex(m);
  CloseHandle(h);
  CloseHandle(m);
}

// ---- Private events --------------------------------------------------------

struct EventCase {
  BOOL manual;
  BOOL initial;
  DWORD first;   // WaitForSingleObject(0) right after creation
  DWORD second;  // and again
};

TEST(PlatformEvent, ResetModesAndInitialState) {
  const EventCase cases[] = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},  // the wait consumes it
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const EventCase& c : cases) {
    SetLastError(1234);
    HANDLE e = CreateEventW(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second) << c.manual << c.initial;
    CloseHandle(e);
  }
}

TEST(PlatformEvent, SetResetAndEventModify) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, u"");  // empty name: private
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(EventModify(e, EVENT_SET));
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_OBJECT_0);
  EXPECT_TRUE(EventModify(e, EVENT_RESET));
  EXPECT_EQ(WaitForSingleObject(e, 30), WAIT_TIMEOUT);

  SetLastError(0);
  EXPECT_FALSE(EventModify(e, 4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(m);
  CloseHandle(e);
  EXPECT_FALSE(SetEvent(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Starts `n` threads waiting on `e` for up to `timeout` ms each, waits until
// all of them wait, calls `act`, and returns how many waits succeeded.
int ReleasedBy(HANDLE e, int n, DWORD timeout, const std::function<void()>& act) {
  std::atomic<int> released{0};
  Runner runner{[&] {
    if (WaitForSingleObject(e, timeout) == WAIT_OBJECT_0) ++released;
    return DWORD{0};
  }};
  std::vector<HANDLE> threads;
  for (int i = 0; i < n; ++i) threads.push_back(Start(runner));
  EXPECT_TRUE(testsupport::Eventually([&] { return WaitersOf(e) >= static_cast<DWORD>(n); }));
  act();
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  return released;
}

TEST(PlatformEvent, PulseReleasesTheWaitersOfTheMoment) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ReleasedBy(manual, 4, 1000, [&] { PulseEvent(manual); }), 4);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);  // left reset

  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(ReleasedBy(automatic, 4, 1000, [&] { EventModify(automatic, EVENT_PULSE); }), 1);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(automatic);
}

TEST(PlatformEvent, PulseWithoutWaitersLeavesItReset) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE e = CreateEventW(nullptr, manual, TRUE, nullptr);
    EXPECT_TRUE(PulseEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << manual;
    // A later waiter is not released by the earlier pulse.
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT) << manual;
    CloseHandle(e);
  }
}

TEST(PlatformEvent, SetWakesWaiters) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ReleasedBy(manual, 3, INFINITE, [&] { SetEvent(manual); }), 3);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set

  // Auto reset: each set releases exactly one waiter.
  HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(ReleasedBy(automatic, 3, 300, [&] { SetEvent(automatic); }), 1);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  CloseHandle(manual);
  CloseHandle(automatic);
}

// ---- Critical sections -----------------------------------------------------

BOOL TryEnterFromOtherThread(CRITICAL_SECTION* cs) {
  std::atomic<BOOL> entered{FALSE};
  Runner runner{[&] {
    entered = TryEnterCriticalSection(cs);
    if (entered) LeaveCriticalSection(cs);
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return entered;
}

TEST(PlatformCriticalSection, IsReentrantForItsHolder) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  EXPECT_FALSE(TryEnterFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(TryEnterFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(TryEnterFromOtherThread(&cs));
  DeleteCriticalSection(&cs);
}

TEST(PlatformCriticalSection, LeaveByANonHolderDoesNothing) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  Runner runner{[&] {
    LeaveCriticalSection(&cs);
    return DWORD{0};
  }};
  HANDLE h = Start(runner);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  EXPECT_FALSE(TryEnterFromOtherThread(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);  // not held any more: nothing
  EXPECT_TRUE(TryEnterFromOtherThread(&cs));
  DeleteCriticalSection(&cs);
}

TEST(PlatformCriticalSection, ExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  int counter = 0;  // guarded by cs
  Runner runner{[&] {
    for (int i = 0; i < 10000; ++i) {
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
    }
    return DWORD{0};
  }};
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(Start(runner));
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

// ---- Time ------------------------------------------------------------------

TEST(PlatformTime, TickCountAdvancesAtLeastBySleep) {
  DWORD before = GetTickCount();
  Sleep(30);
  DWORD elapsed = GetTickCount() - before;
  EXPECT_GE(elapsed, 30u);
}

// ---- Call stacks -----------------------------------------------------------

struct Capture {
  ULONG count = 0;
  DWORD returnAddress = 0;  // where CaptureStack returns to
  std::vector<unsigned char> bytes;
};

__attribute__((noinline)) Capture CaptureStack(HANDLE hThread, ULONG maxFrames, DWORD flags, DWORD skip,
                                               std::size_t recordBytes) {
  Capture c;
  c.bytes.assign(maxFrames * recordBytes + 8, 0xAA);
  c.returnAddress = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  c.count = GetThreadCallStack(hThread, maxFrames, c.bytes.data(), flags, skip);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return c;
}

DWORD FrameAddress(const Capture& c, std::size_t index, std::size_t recordBytes) {
  DWORD address;
  std::memcpy(&address, c.bytes.data() + index * recordBytes, sizeof(address));
  return address;
}

TEST(PlatformCallStack, ExtendedRecordsHoldReturnAddressesInnermostFirst) {
  const DWORD flags = STACKSNAP_EXTENDED_INFO | STACKSNAP_INPROC_ONLY;
  Capture c = CaptureStack(GetCurrentThread(), 32, flags, 0, kCallSnapshotExBytes);
  ASSERT_GE(c.count, 2u);
  ASSERT_LE(c.count, 32u);
  // Record 0 is CaptureStack's own return address into itself; record 1 is
  // where CaptureStack returns to.
  EXPECT_EQ(FrameAddress(c, 1, kCallSnapshotExBytes), c.returnAddress);
  for (ULONG i = 0; i < c.count; ++i) {
    EXPECT_NE(FrameAddress(c, i, kCallSnapshotExBytes), 0u);
    for (std::size_t b = 4; b < kCallSnapshotExBytes; ++b) EXPECT_EQ(c.bytes[i * kCallSnapshotExBytes + b], 0) << i;
  }
  EXPECT_EQ(c.bytes[c.count * kCallSnapshotExBytes], 0xAA);  // nothing written beyond

  Capture skipped = CaptureStack(GetCurrentThread(), 32, flags, 1, kCallSnapshotExBytes);
  ASSERT_GE(skipped.count, 1u);
  EXPECT_EQ(FrameAddress(skipped, 0, kCallSnapshotExBytes), skipped.returnAddress);
}

TEST(PlatformCallStack, PlainRecordsAndFrameLimit) {
  Capture c = CaptureStack(GetCurrentThread(), 2, 0, 0, kCallSnapshotBytes);
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(FrameAddress(c, 1, kCallSnapshotBytes), c.returnAddress);
  EXPECT_EQ(c.bytes[2 * kCallSnapshotBytes], 0xAA);
}

TEST(PlatformCallStack, OwnThreadHandleWorksOtherThreadsDoNot) {
  HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hSelf = nullptr;
  std::atomic<ULONG> ownCount{0};
  Runner runner{[&] {
    WaitForSingleObject(hGo, INFINITE);
    ownCount = CaptureStack(hSelf, 8, STACKSNAP_EXTENDED_INFO, 0, kCallSnapshotExBytes).count;
    return DWORD{0};
  }};
  hSelf = Start(runner, CREATE_SUSPENDED);
  ResumeThread(hSelf);

  SetLastError(0);
  EXPECT_EQ(CaptureStack(hSelf, 8, STACKSNAP_EXTENDED_INFO, 0, kCallSnapshotExBytes).count, 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetEvent(hGo);
  WaitForSingleObject(hSelf, INFINITE);
  EXPECT_GT(ownCount.load(), 0u);
  CloseHandle(hSelf);

  SetLastError(0);
  EXPECT_EQ(CaptureStack(hGo, 8, STACKSNAP_EXTENDED_INFO, 0, kCallSnapshotExBytes).count, 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(hGo);
}

TEST(PlatformCallStack, BadArgumentsFail) {
  unsigned char frames[kCallSnapshotExBytes * 4];
  struct {
    void* frames;
    ULONG max;
    DWORD flags;
  } const cases[] = {
      {nullptr, 4, STACKSNAP_EXTENDED_INFO},
      {frames, 0, STACKSNAP_EXTENDED_INFO},
      {frames, 4, 1},
      {frames, 4, 8 | STACKSNAP_EXTENDED_INFO},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(GetThreadCallStack(GetCurrentThread(), c.max, c.frames, c.flags, 0), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // Skipping more frames than there are is no failure, just nothing.
  SetLastError(5);
  EXPECT_EQ(GetThreadCallStack(GetCurrentThread(), 4, frames, STACKSNAP_EXTENDED_INFO, 100000), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
