// The shared POSIX primitives: the owned descriptor, writing everything
// through short and interrupted writes, whole-file and byte-range locks
// against other opens and other processes, and the bounded read.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix_io.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::FileLock;
using platform::LockMode;
using platform::LockRange;
using platform::OpenFile;
using platform::RangeLock;
using platform::RangeLockedByOthers;
using platform::ReadSmallFile;
using platform::SendAll;
using platform::UniqueFd;
using platform::WriteAll;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Ends {
  UniqueFd read;
  UniqueFd write;
};

Ends MakePipe(int flags) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC | flags));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Ends MakeSocketPair(int flags) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

// Everything a non-blocking descriptor has ready, up to its end or EAGAIN.
std::string DrainReady(int fd) {
  std::string data;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not exit normally). The body sticks to system calls.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Ignore(int) {}

// ---- the owned descriptor --------------------------------------------------

TEST(UniqueFd, OwnsOneDescriptorThroughMovesAndClosesItKeepingErrno) {
  Ends pipe = MakePipe(0);
  const int readFd = pipe.read.Get();
  const int writeFd = pipe.write.Get();

  UniqueFd moved(std::move(pipe.read));
  EXPECT_FALSE(pipe.read.Valid());
  UniqueFd assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.Valid());
  EXPECT_EQ(readFd, assigned.Get());
  EXPECT_TRUE(IsOpen(readFd));

  errno = EDOM;
  assigned.Reset();
  EXPECT_EQ(EDOM, errno);
  EXPECT_FALSE(IsOpen(readFd));

  int released = pipe.write.Release();
  EXPECT_EQ(writeFd, released);
  EXPECT_TRUE(IsOpen(writeFd));
  { UniqueFd again(released); }
  EXPECT_FALSE(IsOpen(writeFd));
}

// ---- writing everything ----------------------------------------------------

TEST(WriteAll, FinishesWritesThatSignalsCutShort) {
  // A small pipe and a slow reader keep the writer blocked in write(2); a
  // signal without SA_RESTART after each read cuts the blocked write short
  // (or fails it with EINTR when nothing went in yet).
  struct sigaction action = {};
  action.sa_handler = Ignore;
  struct sigaction previous = {};
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &previous));
  Ends pipe = MakePipe(0);
  ::fcntl(pipe.write.Get(), F_SETPIPE_SZ, 4096);
  const std::string data = Pattern(1 << 20);

  std::atomic<bool> writing{true};
  bool ok = false;
  std::size_t written = 0;
  std::thread writer([&] {
    ok = WriteAll(pipe.write.Get(), data.data(), data.size(), &written);
    writing = false;
    pipe.write.Reset();
  });
  std::string received;
  char buffer[1500];
  for (;;) {
    ssize_t n = ::read(pipe.read.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    if (writing) ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(ok);
  EXPECT_EQ(data.size(), written);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

TEST(WriteAll, StopsAtAFullDescriptorAndCountsWhatWentIn) {
  // A full non-blocking pipe or socket takes part of a write, then fails it
  // with EAGAIN: the count says exactly how much the reader gets.
  struct Case {
    const char* name;
    Ends (*make)(int);
    bool (*put)(int, const void*, std::size_t, std::size_t*);
  };
  const Case cases[] = {
      {"pipe with WriteAll", MakePipe, WriteAll},
      {"socket with SendAll", MakeSocketPair, SendAll},
  };
  const std::string data = Pattern(4 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = c.make(O_NONBLOCK);
    std::size_t written = 0;
    errno = 0;
    bool ok = c.put(ends.write.Get(), data.data(), data.size(), &written);
    int err = errno;
    EXPECT_FALSE(ok);
    EXPECT_EQ(EAGAIN, err);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_TRUE(DrainReady(ends.read.Get()) == data.substr(0, written));
  }
}

TEST(SendAll, PeerGoneIsEpipeInsteadOfSigpipe) {
  Ends ends = MakeSocketPair(0);
  ends.read.Reset();
  std::size_t written = 1;
  bool ok = SendAll(ends.write.Get(), "x", 1, &written);  // SIGPIPE would end the test program
  int err = errno;
  EXPECT_FALSE(ok);
  EXPECT_EQ(EPIPE, err);
  EXPECT_EQ(0u, written);
}

// ---- whole-file locks ------------------------------------------------------

TEST(FileLock, KeepsOutEveryOtherOpenOfTheFileInAnyProcess) {
  testsupport::TempDevice device;
  const std::string path = device.Root() + "/table.lock";
  UniqueFd other;
  {
    FileLock lock(path);
    ASSERT_TRUE(lock.Held());
    other = OpenFile(path, O_RDWR);
    ASSERT_TRUE(other.Valid());
    int rc = ::flock(other.Get(), LOCK_EX | LOCK_NB);
    int err = errno;
    EXPECT_NE(0, rc);
    EXPECT_EQ(EWOULDBLOCK, err);
    const char* cpath = path.c_str();
    EXPECT_EQ(0, InChild([cpath] {
                UniqueFd fd = OpenFile(cpath, O_RDWR);
                return fd.Valid() && ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
              }));
  }
  EXPECT_EQ(0, ::flock(other.Get(), LOCK_EX | LOCK_NB));
}

TEST(FileLock, UnusablePathIsNotHeldWithErrno) {
  testsupport::TempDevice device;
  errno = 0;
  FileLock lock(device.Root() + "/missing/table.lock");
  int err = errno;
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(-1, lock.Fd());
  EXPECT_EQ(ENOENT, err);
}

// ---- byte-range locks ------------------------------------------------------

bool IsConflict(int err) { return err == EAGAIN || err == EACCES; }

TEST(RangeLock, OtherOpensAreKeptOutByModeAndOverlap) {
  struct Case {
    LockMode held;
    off_t heldStart, heldLength;
    LockMode wanted;
    off_t wantedStart, wantedLength;
    bool overlaps;
    bool conflicts;
  };
  const Case cases[] = {
      {LockMode::kShared, 1, 1, LockMode::kShared, 1, 1, true, false},
      {LockMode::kShared, 1, 1, LockMode::kExclusive, 1, 1, true, true},
      {LockMode::kExclusive, 1, 1, LockMode::kShared, 1, 1, true, true},
      {LockMode::kExclusive, 0, 4, LockMode::kExclusive, 3, 2, true, true},
      {LockMode::kExclusive, 1, 1, LockMode::kExclusive, 0, 1, false, false},
  };
  testsupport::TempDevice device;
  const std::string path = device.Root() + "/event";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    UniqueFd holder = OpenFile(path, O_RDWR | O_CREAT);
    UniqueFd other = OpenFile(path, O_RDWR);
    ASSERT_TRUE(holder.Valid() && other.Valid());
    RangeLock lock(holder.Get(), c.held, c.heldStart, c.heldLength);
    ASSERT_EQ(0, lock.Error());

    int err = -1;
    EXPECT_FALSE(RangeLockedByOthers(holder.Get(), c.wantedStart, c.wantedLength, &err));  // its own lock
    EXPECT_EQ(0, err);
    EXPECT_EQ(c.overlaps, RangeLockedByOthers(other.Get(), c.wantedStart, c.wantedLength, &err));
    EXPECT_EQ(0, err);
    int got = LockRange(other.Get(), c.wanted, c.wantedStart, c.wantedLength, false);
    EXPECT_EQ(c.conflicts, IsConflict(got)) << "errno value " << got;
    if (c.conflicts) {
      const char* cpath = path.c_str();
      Case copy = c;
      EXPECT_EQ(0, InChild([cpath, copy] {
                  UniqueFd fd = OpenFile(cpath, O_RDWR);
                  return IsConflict(LockRange(fd.Get(), copy.wanted, copy.wantedStart, copy.wantedLength, false)) ? 0
                                                                                                                  : 1;
                }));
    }
  }
}

TEST(RangeLock, EndsWithTheLockAndAChangeOfModeNeverLetsGo) {
  testsupport::TempDevice device;
  const std::string path = device.Root() + "/event";
  UniqueFd holder = OpenFile(path, O_RDWR | O_CREAT);
  UniqueFd other = OpenFile(path, O_RDWR);
  {
    RangeLock lock(holder.Get(), LockMode::kExclusive, 0, 1);
    ASSERT_EQ(0, lock.Error());
    // Exclusive to shared: another open may share it now, never take it.
    ASSERT_EQ(0, LockRange(holder.Get(), LockMode::kShared, 0, 1, false));
    EXPECT_TRUE(IsConflict(LockRange(other.Get(), LockMode::kExclusive, 0, 1, false)));
    EXPECT_EQ(0, LockRange(other.Get(), LockMode::kShared, 0, 1, false));
    EXPECT_EQ(0, platform::UnlockRange(other.Get(), 0, 1));
  }
  EXPECT_EQ(0, LockRange(other.Get(), LockMode::kExclusive, 0, 1, false));
}

// ---- the bounded read ------------------------------------------------------

TEST(ReadSmallFile, ReadsFromThePositionToTheEndWithinTheBound) {
  struct Case {
    std::size_t size;
    off_t position;
    std::size_t maxBytes;
    bool fits;
  };
  const Case cases[] = {
      {0, 0, 0, true},        {10000, 0, 10000, true}, {10000, 0, 9999, false},
      {10000, 3, 9997, true}, {10000, 3, 9996, false}, {5, 5, 0, true},
  };
  testsupport::TempDevice device;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " from " + std::to_string(c.position) + " within " +
                 std::to_string(c.maxBytes));
    const std::string data = Pattern(c.size);
    UniqueFd fd = OpenFile(device.Root() + "/small", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(WriteAll(fd.Get(), data.data(), data.size()));
    ASSERT_EQ(c.position, ::lseek(fd.Get(), c.position, SEEK_SET));
    errno = 0;
    std::optional<std::string> got = ReadSmallFile(fd.Get(), c.maxBytes);
    int err = errno;
    if (c.fits) {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == data.substr(static_cast<std::size_t>(c.position)));
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(EFBIG, err);
    }
  }
}

}  // namespace
