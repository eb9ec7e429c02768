// Threads, mutexes, events, critical sections, time and call stacks on POSIX
// threads (see threads.h).
#include "platform/threads.h"

#include <execinfo.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/errors.h"
#include "platform/named_event.h"

namespace {

using Clock = std::chrono::steady_clock;

HANDLE const kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

// When a wait of `dwMilliseconds` from now gives up; never for INFINITE.
std::optional<Clock::time_point> DeadlineAfter(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(dwMilliseconds);
}

// Sleeps on `cv` once: true when woken, false once the deadline has passed.
// Callers loop on their condition: `while (!done && SleepOnce(...)) {}`.
bool SleepOnce(platform::CondVar& cv, platform::Mutex* pMutex, const std::optional<Clock::time_point>& deadline)
    OSTRID_REQUIRES(pMutex) {
  if (!deadline) {
    cv.Wait(pMutex);
    return true;
  }
  return cv.WaitUntil(pMutex, *deadline);
}

// ---- Threads -----------------------------------------------------------------

// Marks the mutexes the calling thread still owns as abandoned (see below).
void AbandonOwnedMutexes();

class ThreadObject : public platform::KernelObject {
 public:
  ThreadObject(LPTHREAD_START_ROUTINE start, void* param, bool bSuspended)
      : m_start(start), m_param(param), m_suspendCount(bSuspended ? 1 : 0) {}

  DWORD Wait(DWORD dwMilliseconds) override {
    platform::MutexLock lock(&m_mutex);
    const auto deadline = DeadlineAfter(dwMilliseconds);
    while (!m_bEnded && SleepOnce(m_cv, &m_mutex, deadline)) {
    }
    return m_bEnded ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  // The new thread's body: publish the id, wait at the gate, run, record the
  // exit code.
  void Run() {
    {
      platform::MutexLock lock(&m_mutex);
      m_tid = GetCurrentThreadId();
      m_cv.NotifyAll();
      while (m_suspendCount != 0) m_cv.Wait(&m_mutex);
    }
    DWORD code = m_start(m_param);
    // Before the end is visible to waiters: whoever wakes on it must find the
    // thread's mutexes already abandoned.
    AbandonOwnedMutexes();
    platform::MutexLock lock(&m_mutex);
    m_exitCode = code;
    m_bEnded = true;
    m_cv.NotifyAll();
  }

  DWORD WaitForId() {
    platform::MutexLock lock(&m_mutex);
    while (m_tid == 0) m_cv.Wait(&m_mutex);
    return m_tid;
  }

  DWORD Resume() {
    platform::MutexLock lock(&m_mutex);
    DWORD previous = m_suspendCount;
    if (m_suspendCount > 0 && --m_suspendCount == 0) m_cv.NotifyAll();
    return previous;
  }

  DWORD ExitCode() {
    platform::MutexLock lock(&m_mutex);
    return m_bEnded ? m_exitCode : STILL_ACTIVE;
  }

  DWORD Id() {
    platform::MutexLock lock(&m_mutex);
    return m_tid;
  }

 private:
  const LPTHREAD_START_ROUTINE m_start;
  void* const m_param;
  platform::Mutex m_mutex;
  platform::CondVar m_cv;
  DWORD m_suspendCount OSTRID_GUARDED_BY(m_mutex);
  DWORD m_tid OSTRID_GUARDED_BY(m_mutex) = 0;
  bool m_bEnded OSTRID_GUARDED_BY(m_mutex) = false;
  DWORD m_exitCode OSTRID_GUARDED_BY(m_mutex) = STILL_ACTIVE;
};

void* ThreadEntry(void* arg) {
  // The thread keeps its object alive until it ends, whoever closes handles.
  std::unique_ptr<std::shared_ptr<ThreadObject>> self(static_cast<std::shared_ptr<ThreadObject>*>(arg));
  (*self)->Run();
  return nullptr;
}

std::size_t StackBytesFor(DWORD dwStackSize) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t bytes = std::max<std::size_t>(dwStackSize, kMinThreadStackBytes);
  return (bytes + page - 1) / page * page;
}

// The thread object a handle names, or nullptr (ERROR_INVALID_HANDLE).
std::shared_ptr<ThreadObject> LookupThread(HANDLE hThread) { return platform::LookupHandleAs<ThreadObject>(hThread); }

// ---- Mutexes -----------------------------------------------------------------

class MutexObject;

// The mutexes the calling thread owns; when the thread ends, each is marked
// abandoned and handed to the next waiter.
struct OwnedMutexes {
  std::vector<std::shared_ptr<MutexObject>> owned;
  ~OwnedMutexes();
};
thread_local OwnedMutexes t_ownedMutexes;

class MutexObject : public platform::KernelObject, public std::enable_shared_from_this<MutexObject> {
 public:
  DWORD Wait(DWORD dwMilliseconds) override {
    const DWORD me = GetCurrentThreadId();
    platform::MutexLock lock(&m_mutex);
    if (m_owner == me) {
      ++m_count;
      return WAIT_OBJECT_0;
    }
    const auto deadline = DeadlineAfter(dwMilliseconds);
    while (m_owner != 0 && SleepOnce(m_cv, &m_mutex, deadline)) {
    }
    if (m_owner != 0) return WAIT_TIMEOUT;
    TakeLocked(me);
    DWORD result = m_bAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    m_bAbandoned = false;
    return result;
  }

  // Takes ownership for the creator (initial owner).
  void TakeInitially() {
    platform::MutexLock lock(&m_mutex);
    TakeLocked(GetCurrentThreadId());
  }

  bool Release() {
    // The owner's list may hold the last reference: drop it after unlocking.
    std::shared_ptr<MutexObject> forgotten;
    platform::MutexLock lock(&m_mutex);
    if (m_owner != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_OWNER);
      return false;
    }
    if (--m_count == 0) {
      m_owner = 0;
      forgotten = ForgetOwned();
      m_cv.NotifyOne();
    }
    return true;
  }

  // Called on the owner thread as it ends.
  void Abandon() {
    platform::MutexLock lock(&m_mutex);
    if (m_owner != GetCurrentThreadId()) return;
    m_owner = 0;
    m_count = 0;
    m_bAbandoned = true;
    m_cv.NotifyOne();
  }

 private:
  void TakeLocked(DWORD me) OSTRID_REQUIRES(m_mutex) {
    m_owner = me;
    m_count = 1;
    t_ownedMutexes.owned.push_back(shared_from_this());
  }

  std::shared_ptr<MutexObject> ForgetOwned() {
    auto& owned = t_ownedMutexes.owned;
    auto it = std::find_if(owned.begin(), owned.end(), [this](const auto& m) { return m.get() == this; });
    if (it == owned.end()) return nullptr;
    std::shared_ptr<MutexObject> self = std::move(*it);
    owned.erase(it);
    return self;
  }

  platform::Mutex m_mutex;
  platform::CondVar m_cv;
  DWORD m_owner OSTRID_GUARDED_BY(m_mutex) = 0;
  DWORD m_count OSTRID_GUARDED_BY(m_mutex) = 0;
  bool m_bAbandoned OSTRID_GUARDED_BY(m_mutex) = false;
};

OwnedMutexes::~OwnedMutexes() { AbandonOwnedMutexes(); }

void AbandonOwnedMutexes() {
  // Abandon may not touch the list: take it first.
  std::vector<std::shared_ptr<MutexObject>> ending = std::move(t_ownedMutexes.owned);
  t_ownedMutexes.owned.clear();
  for (auto& m : ending) m->Abandon();
}

// ---- Events ------------------------------------------------------------------

bool NameOf(LPCWSTR lpName, std::u16string* pName) {
  if (lpName == nullptr) return false;
  // Read at most one unit beyond the longest name, so that a long name is
  // recognised without scanning further.
  std::size_t length = 0;
  while (length <= platform::kMaxEventNameUnits && lpName[length] != u'\0') ++length;
  pName->assign(lpName, length);
  return true;
}

HANDLE Register(std::shared_ptr<platform::KernelObject> object) {
  return object ? platform::RegisterHandle(std::move(object)) : nullptr;
}

}  // namespace

// ---- Threads -------------------------------------------------------------------

HANDLE CreateThread(void*, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress, void* lpParameter,
                    DWORD dwCreationFlags, DWORD* lpThreadId) {
  if (lpStartAddress == nullptr || (dwCreationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>(lpStartAddress, lpParameter, (dwCreationFlags & CREATE_SUSPENDED) != 0);
  HANDLE handle = platform::RegisterHandle(object);
  if (handle == nullptr) return nullptr;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_attr_setstacksize(&attr, StackBytesFor(dwStackSize));
  auto* arg = new std::shared_ptr<ThreadObject>(object);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, ThreadEntry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    CloseHandle(handle);
    SetLastError(rc == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD tid = object->WaitForId();
  if (lpThreadId != nullptr) *lpThreadId = tid;
  return handle;
}

DWORD ResumeThread(HANDLE hThread) {
  if (hThread == kCurrentThreadPseudoHandle) return 0;  // running, so not suspended
  auto thread = LookupThread(hThread);
  return thread ? thread->Resume() : 0xFFFFFFFFu;
}

HANDLE GetCurrentThread() { return kCurrentThreadPseudoHandle; }

// Not cached: a forked child's thread has an id of its own.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  if (lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hThread == kCurrentThreadPseudoHandle) {
    *lpExitCode = STILL_ACTIVE;
    return TRUE;
  }
  auto thread = LookupThread(hThread);
  if (!thread) return FALSE;
  *lpExitCode = thread->ExitCode();
  return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

// ---- Mutexes -------------------------------------------------------------------

HANDLE CreateMutexW(void*, BOOL bInitialOwner, LPCWSTR lpName) {
  if (lpName != nullptr && lpName[0] != u'\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto mutex = std::make_shared<MutexObject>();
  HANDLE handle = platform::RegisterHandle(mutex);
  if (handle == nullptr) return nullptr;
  if (bInitialOwner) mutex->TakeInitially();
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto mutex = platform::LookupHandleAs<MutexObject>(hMutex);
  return mutex && mutex->Release() ? TRUE : FALSE;
}

// ---- Events --------------------------------------------------------------------

HANDLE CreateEventW(void*, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  std::u16string name;
  if (!NameOf(lpName, &name) || name.empty()) {
    HANDLE handle = Register(platform::CreatePrivateEvent(bManualReset != FALSE, bInitialState != FALSE));
    if (handle != nullptr) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  bool bExisted = false;
  HANDLE handle = Register(
      platform::OpenNamedEvent(name, true, bManualReset != FALSE, bInitialState != FALSE, &bExisted));
  if (handle != nullptr) SetLastError(bExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  std::u16string name;
  if (!NameOf(lpName, &name) || name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool bExisted = false;
  HANDLE handle = Register(platform::OpenNamedEvent(name, false, false, false, &bExisted));
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL EventModify(HANDLE hEvent, DWORD dwFunc) {
  auto event = platform::LookupHandleAs<platform::EventObject>(hEvent);
  return event && event->Modify(dwFunc) ? TRUE : FALSE;
}

BOOL SetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_SET); }
BOOL ResetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_RESET); }
BOOL PulseEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_PULSE); }

// ---- Critical sections ---------------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* pcs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&pcs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  pcs->owningThread.store(0, std::memory_order_relaxed);
  pcs->recursionCount = 0;
}

void EnterCriticalSection(CRITICAL_SECTION* pcs) {
  pthread_mutex_lock(&pcs->mutex);
  pcs->owningThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  ++pcs->recursionCount;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* pcs) {
  if (pthread_mutex_trylock(&pcs->mutex) != 0) return FALSE;
  pcs->owningThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  ++pcs->recursionCount;
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* pcs) {
  // Only the holder can see its own id here; anyone else leaves untouched.
  if (pcs->owningThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
  if (--pcs->recursionCount == 0) pcs->owningThread.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&pcs->mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION* pcs) { pthread_mutex_destroy(&pcs->mutex); }

// ---- Call stack ----------------------------------------------------------------

__attribute__((noinline)) ULONG GetThreadCallStack(HANDLE hThread, ULONG dwMaxFrames, void* lpFrames, DWORD dwFlags,
                                                   DWORD dwSkip) {
  if (lpFrames == nullptr || dwMaxFrames == 0 || (dwFlags & ~(STACKSNAP_EXTENDED_INFO | STACKSNAP_INPROC_ONLY)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (hThread != kCurrentThreadPseudoHandle) {
    auto thread = LookupThread(hThread);
    if (!thread) return 0;
    if (thread->Id() != GetCurrentThreadId()) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return 0;
    }
  }
  // The records start at this call's own return address; whatever backtrace
  // reports before it (this function, an interposed wrapper) is left out.
  constexpr ULONG kMaxDepth = 256;
  constexpr ULONG kOwnFramesRoom = 4;
  void* const callerReturn = __builtin_return_address(0);
  const ULONG skip = std::min<ULONG>(dwSkip, kMaxDepth);
  const ULONG wanted = std::min<ULONG>(dwMaxFrames, kMaxDepth);
  std::vector<void*> addresses(kOwnFramesRoom + skip + wanted);
  const ULONG depth = static_cast<ULONG>(std::max(backtrace(addresses.data(), static_cast<int>(addresses.size())), 0));
  ULONG first = 1;
  for (ULONG i = 0; i < std::min(depth, kOwnFramesRoom); ++i) {
    if (addresses[i] == callerReturn) {
      first = i;
      break;
    }
  }
  first += skip;
  const ULONG count = depth > first ? std::min(depth - first, wanted) : 0;

  const std::size_t recordBytes = (dwFlags & STACKSNAP_EXTENDED_INFO) ? kCallSnapshotExBytes : kCallSnapshotBytes;
  auto* out = static_cast<unsigned char*>(lpFrames);
  for (ULONG i = 0; i < count; ++i) {
    DWORD address = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(addresses[first + i]));
    std::memset(out + i * recordBytes, 0, recordBytes);
    std::memcpy(out + i * recordBytes, &address, sizeof(address));
  }
  SetLastError(ERROR_SUCCESS);
  return count;
}
