// Locks the thread-safety analysis understands (platform/thread_annotations.h):
// the standard library's mutexes carry no annotations, so shared state is
// guarded by these thin wrappers instead. Each holds its standard
// counterpart and nothing else, and every call is an inline forward, so they
// cost what the standard types cost.
//
// Contract:
// - Mutex and RecursiveMutex are capabilities: members name them in
//   OSTRID_GUARDED_BY, functions in OSTRID_REQUIRES.
// - MutexLock / RecursiveMutexLock hold one for a scope; Unlock and Lock give
//   it up and take it again inside that scope.
// - CondVar waits on a Mutex the caller holds. There is no wait with a
//   predicate: callers loop on their condition themselves, so the analysis
//   sees every read of guarded state with the lock held.
// - The analysis does not model re-entrance: it checks each function on its
//   own, so a function may take a RecursiveMutex that its caller holds, but
//   one that is marked OSTRID_REQUIRES must not take it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CondVar;

// A non-recursive mutex (std::mutex).
class OSTRID_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() OSTRID_ACQUIRE() { m_mutex.lock(); }
  void Unlock() OSTRID_RELEASE() { m_mutex.unlock(); }
  // True when the calling thread now holds it (without waiting).
  bool TryLock() OSTRID_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_mutex;
};

// A mutex its holder may take again; each Lock needs its Unlock
// (std::recursive_mutex).
class OSTRID_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock() OSTRID_ACQUIRE() { m_mutex.lock(); }
  void Unlock() OSTRID_RELEASE() { m_mutex.unlock(); }
  // True when the calling thread now holds it (without waiting).
  bool TryLock() OSTRID_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a lock from construction to destruction. Unlock gives it up early;
// Lock takes it again (the destructor then releases it as usual).
template <class LockType>
class OSTRID_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(LockType* pLock) OSTRID_ACQUIRE(pLock) : m_pLock(pLock) { m_pLock->Lock(); }
  ~ScopedLock() OSTRID_RELEASE() {
    if (m_bHeld) m_pLock->Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  // Requires the lock held by this object.
  void Unlock() OSTRID_RELEASE() {
    m_pLock->Unlock();
    m_bHeld = false;
  }
  // Requires the lock given up by Unlock.
  void Lock() OSTRID_ACQUIRE() {
    m_pLock->Lock();
    m_bHeld = true;
  }

 private:
  LockType* const m_pLock;
  bool m_bHeld = true;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// A condition variable for Mutex (std::condition_variable). Waits may end
// without a notification: callers check their condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Gives up `pMutex` while asleep and holds it again on return.
  void Wait(Mutex* pMutex) OSTRID_REQUIRES(pMutex) {
    std::unique_lock<std::mutex> lock(pMutex->m_mutex, std::adopt_lock);
    m_cv.wait(lock);
    lock.release();  // the caller keeps holding it
  }

  // As Wait, but returns by `deadline` at the latest: false when the wait
  // ended because the deadline passed.
  bool WaitUntil(Mutex* pMutex, std::chrono::steady_clock::time_point deadline) OSTRID_REQUIRES(pMutex) {
    std::unique_lock<std::mutex> lock(pMutex->m_mutex, std::adopt_lock);
    bool bWoken = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();  // the caller keeps holding it
    return bWoken;
  }

  void NotifyOne() { m_cv.notify_one(); }
  void NotifyAll() { m_cv.notify_all(); }

 private:
  std::condition_variable m_cv;
};

}  // namespace platform
