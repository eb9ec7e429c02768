// The POSIX primitives the platform layer shares: an owned file descriptor,
// advisory file locks (whole-file and byte-range), writing everything, and
// reading a small file whole, replacing a file whole.
//
// Contract:
// - Every call retries EINTR itself, so no caller loops for it.
// - Failures come back through errno (or, for the byte-range locks, as the
//   errno value returned), never through the last error: each caller maps
//   them (platform/errors.h) as its own contract says. Nothing here logs.
// - Closing a descriptor (UniqueFd, FileLock) never changes errno, so an
//   error path may let go of its descriptors and still report what failed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// ---- the owned descriptor --------------------------------------------------

// Owns one file descriptor (or none: -1) and closes it when it goes. Moved,
// never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  bool Valid() const { return m_fd >= 0; }
  int Get() const { return m_fd; }

  // Gives the descriptor up without closing it; the caller owns it then.
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

  // Closes the descriptor held (keeping errno) and takes `fd` instead.
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Opens `path` with `flags` | O_CLOEXEC (and `mode` when it creates the
// file). Invalid, with errno, when it fails.
UniqueFd OpenFile(const std::string& path, int flags, mode_t mode = 0600);

// ---- whole-file locks ------------------------------------------------------

// Holds an exclusive flock on the file at `path` (created, mode 0600, when
// missing) while it lives, waiting for it first. The lock belongs to this
// open of the file: every other open of it, in this process or another, is
// kept out until the FileLock goes.
class FileLock {
 public:
  // Waits for the lock. When the file cannot be opened or locked, Held() is
  // false with errno set.
  explicit FileLock(const std::string& path);
  // Waits for the lock on a file opened already (for example beneath the
  // device root, platform/device.h). Held() is false when fd is invalid
  // (errno untouched) or cannot be locked (errno set).
  explicit FileLock(UniqueFd fd);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return m_fd.Valid(); }
  // The locked file, open for reading and writing at offset 0; -1 when not
  // held.
  int Fd() const { return m_fd.Get(); }

 private:
  UniqueFd m_fd;
};

// ---- byte-range locks ------------------------------------------------------

// Byte-range locks are open-file-description locks (F_OFD_*): they belong to
// one open of a file, so two opens conflict even within one process, a
// forked child shares its parent's, and closing the last descriptor of the
// open releases them.
enum class LockMode { kShared, kExclusive };

// Locks `length` bytes at `start` of fd. With `wait` it waits for a
// conflicting lock to go; without it fails at once with EAGAIN (or EACCES).
// Changing the mode of a range this open holds already never lets go of it
// in between. Returns 0 or the errno value.
int LockRange(int fd, LockMode mode, off_t start, off_t length, bool wait);

// Releases this open's lock on `length` bytes at `start`. Returns 0 or the
// errno value.
int UnlockRange(int fd, off_t start, off_t length);

// Whether another open of the file holds a lock on any of `length` bytes at
// `start` (this open's own locks never count). Sets *err to 0, or to the
// errno value and returns false when the question cannot be asked.
bool RangeLockedByOthers(int fd, off_t start, off_t length, int* err);

// Holds a lock on a byte range of fd while it lives, waiting for it first;
// fd must stay open meanwhile.
class RangeLock {
 public:
  RangeLock(int fd, LockMode mode, off_t start, off_t length)
      : m_fd(fd), m_start(start), m_length(length), m_err(LockRange(fd, mode, start, length, true)) {}
  ~RangeLock() {
    if (m_err == 0) UnlockRange(m_fd, m_start, m_length);
  }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;

  // 0 while the lock is held, else the errno value of the failed attempt.
  int Error() const { return m_err; }

 private:
  int m_fd;
  off_t m_start;
  off_t m_length;
  int m_err;
};

// ---- writing and reading ---------------------------------------------------

// Writes all `size` bytes of `data` to fd, going on after interruptions and
// short writes. True when every byte is written; false with errno set when
// fd fails (ENOSPC when it takes no bytes without saying why). *written, when
// given, gets the number of bytes written either way.
bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* written = nullptr);

// WriteAll for a socket: sends with MSG_NOSIGNAL, so that a peer gone away
// fails with EPIPE instead of raising SIGPIPE.
bool SendAll(int fd, const void* data, std::size_t size, std::size_t* written = nullptr);

// Reads fd from its position to the end, when that is at most `maxBytes`.
// nullopt with errno set when a read fails, or with EFBIG when there is more.
std::optional<std::string> ReadSmallFile(int fd, std::size_t maxBytes);

}  // namespace platform
