// Event state machine and named-event files (see named_event.h).
#include "platform/named_event.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <new>

#include "platform/annotated_mutex.h"
#include "platform/coding.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/threads.h"

namespace platform {
namespace {

constexpr std::uint32_t kEventMagic = 0x4F455654;  // "OEVT"
constexpr std::uint32_t kEventVersion = 1;
constexpr std::size_t kMaxReadableFileName = 200;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
              "the futex word must be a plain 32-bit word");

// ---- Waking and sleeping ---------------------------------------------------

std::uint32_t* FutexWord(EventBlock* block) { return reinterpret_cast<std::uint32_t*>(&block->wakeSeq); }

void SleepOnWord(EventBlock* block, std::uint32_t seen, const timespec* relative) {
  int op = block->processShared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE;
  // EINTR, EAGAIN (the word changed) and ETIMEDOUT all send the caller back
  // to look at the state again.
  syscall(SYS_futex, FutexWord(block), op, seen, relative, nullptr, 0);
}

// Bumps the word (under the block's mutex) so that sleepers notice a change.
void MarkChanged(EventBlock* block) { block->wakeSeq.fetch_add(1, std::memory_order_release); }

void WakeAll(EventBlock* block) {
  int op = block->processShared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE;
  syscall(SYS_futex, FutexWord(block), op, INT_MAX, nullptr, nullptr, 0);
}

// Holds a block's mutex. A lock whose previous holder died is repaired, and
// everyone asleep is woken, since the dead holder may have changed the state
// without telling them. Taking the lock can fail (Held() is then false): the
// analysis counts the lock held from construction to Release or the end of
// the scope all the same, so callers check Held() before they touch the
// block.
class OSTRID_SCOPED_CAPABILITY BlockLock {
 public:
  explicit BlockLock(EventBlock* block) OSTRID_ACQUIRE(block->mutex) : m_block(block) { m_bHeld = Acquire(); }
  ~BlockLock() OSTRID_RELEASE() { Drop(); }
  BlockLock(const BlockLock&) = delete;
  BlockLock& operator=(const BlockLock&) = delete;

  bool Held() const { return m_bHeld; }
  void Release() OSTRID_RELEASE() { Drop(); }
  // Gives the lock up while asleep on the block's word (see SleepOnWord) and
  // takes it again: false, with Held() false, when that fails.
  bool SleepUnlocked(std::uint32_t seen, const timespec* relative) {
    Drop();
    SleepOnWord(m_block, seen, relative);
    return m_bHeld = Acquire();
  }
  // Held(), after one more try to take the lock when the last one failed.
  bool HeldAfterRetry() {
    if (!m_bHeld) m_bHeld = Acquire();
    return m_bHeld;
  }

 private:
  void Drop() {
    if (m_bHeld) pthread_mutex_unlock(&m_block->mutex.native);
    m_bHeld = false;
  }
  bool Acquire() {
    int rc = pthread_mutex_lock(&m_block->mutex.native);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&m_block->mutex.native);
      MarkChanged(m_block);
      WakeAll(m_block);
      rc = 0;
    }
    if (rc != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    return true;
  }

  EventBlock* m_block;
  bool m_bHeld = false;
};

timespec ToTimespec(std::chrono::nanoseconds span) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(span.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(span.count() % 1000000000);
  return ts;
}

// Waits with the block's mutex held (released while asleep); the caller has
// counted itself among the waiters.
DWORD WaitLocked(EventBlock* block, BlockLock& lock, const std::chrono::steady_clock::time_point* pDeadline)
    OSTRID_REQUIRES(block->mutex) {
  // A pulse releases only those who were waiting when it came.
  const std::uint32_t startGen = block->pulseGen;
  for (;;) {
    if (block->signalled) {
      if (!block->manualReset) block->signalled = 0;
      return WAIT_OBJECT_0;
    }
    if (block->pulseGen != startGen && block->pulseLeft > 0) {
      --block->pulseLeft;
      return WAIT_OBJECT_0;
    }
    timespec relative;
    const timespec* pRelative = nullptr;
    if (pDeadline != nullptr) {
      auto left = *pDeadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return WAIT_TIMEOUT;
      relative = ToTimespec(left);
      pRelative = &relative;
    }
    std::uint32_t seen = block->wakeSeq.load(std::memory_order_acquire);
    if (!lock.SleepUnlocked(seen, pRelative)) return WAIT_FAILED;
  }
}

// ---- Named-event files -----------------------------------------------------

// One process's mapping of a named event's file. Its descriptor carries the
// process's holder lock, so the process holds the event exactly while the
// mapping lives.
struct NamedMapping {
  UniqueFd fd;
  EventBlock* block = nullptr;
  ~NamedMapping() {
    if (block != nullptr) munmap(block, sizeof(EventBlock));
  }
};

struct NamedRegistry {
  Mutex mutex;
  std::map<std::string, std::weak_ptr<NamedMapping>> byPath OSTRID_GUARDED_BY(mutex);
};

NamedRegistry& Registry() {
  static NamedRegistry* registry = new NamedRegistry;  // lives until process exit
  return *registry;
}

// The bytes of an event file that carry its locks (see named_event.h).
constexpr off_t kHolderByte = 0;
constexpr off_t kGuardByte = 1;

bool ValidName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxEventNameUnits) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

EventBlock* MapBlock(int fd) {
  void* address = mmap(nullptr, sizeof(EventBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<EventBlock*>(address);
}

// Maps the block of a file that a live holder initialised and checks that it
// is the named event's: anything else in the file fails cleanly.
EventBlock* MapLiveBlock(int fd, const std::u16string& name) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (st.st_size < static_cast<off_t>(sizeof(EventBlock))) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  EventBlock* block = MapBlock(fd);
  if (block == nullptr) return nullptr;
  bool bMatches = block->magic == kEventMagic && block->version == kEventVersion && block->processShared == 1 &&
                  block->nameUnits == name.size() &&
                  std::memcmp(block->name, name.data(), name.size() * sizeof(char16_t)) == 0;
  if (!bMatches) {
    munmap(block, sizeof(EventBlock));
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return block;
}

constexpr const char* kEventsDir = platform::paths::kEventsDir;

std::string EventFilePath(const std::string& eventsDir, const std::u16string& name) {
  return eventsDir + "/" + EventFileName(name);
}

// Reserves the block's space in a fresh event file for real, so that a full
// file system fails here instead of raising SIGBUS at the first write to the
// mapping. false with the last error set (ERROR_DISK_FULL, and a line on
// standard error, when there is no room).
bool ReserveBlock(int fd, const std::string& path) {
  int rc;
  do {
    rc = posix_fallocate(fd, 0, sizeof(EventBlock));
  } while (rc == EINTR);
  if (rc == ENOSPC) {
    std::string line = "ERROR CreateEventW: no space for the event file ";
    line += path;
    line += "; the file system is full\n";
    WriteAll(STDERR_FILENO, line.data(), line.size());
  }
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  return true;
}

}  // namespace

// ---- The state machine -----------------------------------------------------

// Not analysed: it fills the guarded fields of a block that no other thread
// or process can reach yet (a named event's creator holds its file's locks
// exclusively), before the block's mutex even exists.
bool InitEventBlock(EventBlock* block, bool processShared, bool manualReset, bool initialState,
                    const std::u16string& name) OSTRID_NO_THREAD_SAFETY_ANALYSIS {
  new (block) EventBlock{};
  block->processShared = processShared ? 1 : 0;
  block->manualReset = manualReset ? 1 : 0;
  block->signalled = initialState ? 1 : 0;
  block->nameUnits = static_cast<std::uint32_t>(name.size() <= kMaxEventNameUnits ? name.size() : 0);
  std::memcpy(block->name, name.data(), block->nameUnits * sizeof(char16_t));

  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (processShared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  int rc = pthread_mutex_init(&block->mutex.native, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return false;
  }
  block->version = kEventVersion;
  block->magic = kEventMagic;
  return true;
}

DWORD EventObject::Wait(DWORD dwMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(dwMilliseconds);
  BlockLock lock(m_block);
  if (!lock.Held()) return WAIT_FAILED;
  ++m_block->waiters;
  DWORD result = WaitLocked(m_block, lock, dwMilliseconds == INFINITE ? nullptr : &deadline);
  if (lock.HeldAfterRetry()) {
    --m_block->waiters;
  }
  return result;
}

DWORD EventObject::Waiters() {
  BlockLock lock(m_block);
  return lock.Held() ? m_block->waiters : 0;
}

bool EventObject::Modify(DWORD dwFunc) {
  if (dwFunc != EVENT_SET && dwFunc != EVENT_RESET && dwFunc != EVENT_PULSE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  BlockLock lock(m_block);
  if (!lock.Held()) return false;
  switch (dwFunc) {
    case EVENT_SET: m_block->signalled = 1; break;
    case EVENT_RESET: m_block->signalled = 0; return true;
    case EVENT_PULSE:
      ++m_block->pulseGen;
      m_block->pulseLeft = m_block->manualReset ? UINT32_MAX : 1;
      m_block->signalled = 0;
      break;
  }
  MarkChanged(m_block);
  lock.Release();
  WakeAll(m_block);
  return true;
}

std::shared_ptr<EventObject> CreatePrivateEvent(bool manualReset, bool initialState) {
  EventBlock* raw = new (std::nothrow) EventBlock;
  if (raw == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!InitEventBlock(raw, false, manualReset, initialState, std::u16string())) {
    delete raw;
    return nullptr;
  }
  std::shared_ptr<EventBlock> block(raw, [](EventBlock* b) {
    pthread_mutex_destroy(&b->mutex.native);
    delete b;
  });
  return std::make_shared<EventObject>(std::move(block), raw);
}

// ---- Named events ----------------------------------------------------------

std::string EventFileName(const std::u16string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string readable;
  for (char16_t unit : name) {
    bool bPlain = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
                  unit == u'_' || unit == u'-';
    if (bPlain) {
      readable.push_back(static_cast<char>(unit));
    } else {
      readable.push_back('%');
      for (int shift = 12; shift >= 0; shift -= 4) readable.push_back(kHex[(unit >> shift) & 0xF]);
    }
    if (readable.size() > kMaxReadableFileName) break;
  }
  if (readable.size() <= kMaxReadableFileName) return readable;

  std::uint64_t hash = 0xCBF29CE484222325ull;  // 64-bit FNV-1a over the units' bytes
  for (char16_t unit : name) {
    std::uint8_t bytes[2];
    coding::EncodeFixed16LE(bytes, unit);
    for (std::uint8_t byte : bytes) {
      hash ^= byte;
      hash *= 0x100000001B3ull;
    }
  }
  std::string hashed = "~";
  for (int shift = 60; shift >= 0; shift -= 4) hashed.push_back(kHex[(hash >> shift) & 0xF]);
  return hashed;
}

std::shared_ptr<EventObject> OpenNamedEvent(const std::u16string& name, bool createIfMissing, bool manualReset,
                                            bool initialState, bool* pAlreadyExisted) {
  if (!ValidName(name)) return nullptr;
  std::string dir = DeviceSubdir(kEventsDir);
  if (dir.empty()) return nullptr;
  std::string path = EventFilePath(dir, name);

  NamedRegistry& registry = Registry();
  MutexLock registryLock(&registry.mutex);
  // This process holds the event already: share its mapping.
  if (auto it = registry.byPath.find(path); it != registry.byPath.end()) {
    if (auto live = it->second.lock()) {
      *pAlreadyExisted = true;
      EventBlock* block = live->block;
      return std::make_shared<EventObject>(std::move(live), block);
    }
    registry.byPath.erase(it);
  }

  auto mapping = std::make_shared<NamedMapping>();
  mapping->fd = OpenDeviceFile(EventFilePath(kEventsDir, name), O_RDWR | (createIfMissing ? O_CREAT : 0));
  if (!mapping->fd.Valid()) return nullptr;
  const int fd = mapping->fd.Get();
  RangeLock guard(fd, LockMode::kExclusive, kGuardByte, 1);
  if (guard.Error() != 0) {
    SetLastErrorFromErrno(guard.Error());
    return nullptr;
  }
  int err = LockRange(fd, LockMode::kExclusive, kHolderByte, 1, false);
  if (err == 0) {
    // Nobody holds the event: whatever the file holds is stale.
    if (!createIfMissing) {
      UnlockRange(fd, kHolderByte, 1);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    if (ftruncate(fd, 0) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    if (!ReserveBlock(fd, path)) return nullptr;
    mapping->block = MapBlock(fd);
    if (mapping->block == nullptr) return nullptr;
    if (!InitEventBlock(mapping->block, true, manualReset, initialState, name)) return nullptr;
    *pAlreadyExisted = false;
  } else if (err == EAGAIN || err == EACCES) {
    mapping->block = MapLiveBlock(fd, name);
    if (mapping->block == nullptr) return nullptr;
    *pAlreadyExisted = true;
  } else {
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  // Become a holder (for a creator, this turns its exclusive lock into a
  // shared one without letting go of it).
  err = LockRange(fd, LockMode::kShared, kHolderByte, 1, false);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  registry.byPath[path] = mapping;
  EventBlock* block = mapping->block;
  return std::make_shared<EventObject>(std::move(mapping), block);
}

bool QueryNamedEventState(const std::u16string& name, bool* pbSignalled) {
  if (!ValidName(name)) return false;
  // Opened without O_CREAT: looking creates nothing.
  UniqueFd file = OpenDeviceFile(EventFilePath(kEventsDir, name), O_RDWR);
  if (!file.Valid()) {
    if (GetLastError() == ERROR_PATH_NOT_FOUND) SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  const int fd = file.Get();
  // A shared guard keeps creators from re-initialising the block meanwhile.
  RangeLock guard(fd, LockMode::kShared, kGuardByte, 1);
  int err = guard.Error();
  bool bHeld = err == 0 && RangeLockedByOthers(fd, kHolderByte, 1, &err);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  if (!bHeld) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  EventBlock* block = MapLiveBlock(fd, name);
  if (block == nullptr) return false;
  bool bOk = false;
  {
    BlockLock lock(block);
    if (lock.Held()) {
      *pbSignalled = block->signalled != 0;
      bOk = true;
    }
  }
  munmap(block, sizeof(EventBlock));
  return bOk;
}

}  // namespace platform
