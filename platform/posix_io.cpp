// The shared POSIX primitives (see posix_io.h).
#include "platform/posix_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace platform {
namespace {

struct flock RangeOf(short type, off_t start, off_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return fl;
}

int SetRangeLock(int fd, short type, off_t start, off_t length, bool wait) {
  struct flock fl = RangeOf(type, start, length);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

template <class Put>
bool PutAll(Put put, const void* data, std::size_t size, std::size_t* written) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = put(p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (m_fd >= 0) {
    int saved = errno;
    // On Linux the descriptor is released even when close is interrupted, so
    // it is never retried.
    ::close(m_fd);
    errno = saved;
  }
  m_fd = fd;
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

FileLock::FileLock(const std::string& path) : FileLock(OpenFile(path, O_RDWR | O_CREAT)) {}

FileLock::FileLock(UniqueFd fd) {
  if (!fd.Valid()) return;
  while (::flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return;  // fd closes with errno kept
  }
  m_fd = std::move(fd);
}

int LockRange(int fd, LockMode mode, off_t start, off_t length, bool wait) {
  return SetRangeLock(fd, mode == LockMode::kShared ? F_RDLCK : F_WRLCK, start, length, wait);
}

int UnlockRange(int fd, off_t start, off_t length) { return SetRangeLock(fd, F_UNLCK, start, length, false); }

bool RangeLockedByOthers(int fd, off_t start, off_t length, int* err) {
  struct flock fl = RangeOf(F_WRLCK, start, length);
  *err = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 ? 0 : errno;
  return *err == 0 && fl.l_type != F_UNLCK;
}

bool WriteAll(int fd, const void* data, std::size_t size, std::size_t* written) {
  return PutAll([fd](const char* p, std::size_t n) { return ::write(fd, p, n); }, data, size, written);
}

bool SendAll(int fd, const void* data, std::size_t size, std::size_t* written) {
  return PutAll([fd](const char* p, std::size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }, data, size, written);
}

std::optional<std::string> ReadSmallFile(int fd, std::size_t maxBytes) {
  std::string data;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      errno = EFBIG;
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
