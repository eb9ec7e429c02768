// Handle names, device paths, endpoints and class entries of the window
// layer (see window_internal.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/strings.h"
#include "platform/window_internal.h"

namespace platform::window_internal {
namespace {

constexpr std::size_t kMaxSocketPath = 107;
constexpr std::size_t kMaxClassEntryBytes = 16 * 1024;

bool ValidHandle(DWORD handle) { return handle != 0 && handle != 0xFFFFFFFFu; }

// Opens run/windows.lock beneath the root (run/ made when missing); invalid
// with the last error set.
UniqueFd OpenWindowsLock() {
  if (!platform::OpenDeviceDir(platform::paths::kRunDir, true).Valid()) return UniqueFd();
  return platform::OpenDeviceFile(platform::paths::kWindowsLock, O_RDWR | O_CREAT);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.size() > kMaxSocketPath) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

DWORD RandomHandle() {
  thread_local std::mt19937 generator{std::random_device{}()};
  for (;;) {
    DWORD value = static_cast<DWORD>(generator());
    if (ValidHandle(value)) return value;
  }
}

void ReportPathTooLong() {
  std::string root = platform::DeviceRoot();
  std::string line = "ERROR CreateWindowExW: the device root " + root + " is too long for window sockets (" +
                     std::to_string(root.size() + std::strlen(platform::paths::kWindowsDir) +
                                    std::strlen("//HHHHHHHH")) +
                     " bytes, the system's limit is " + std::to_string(kMaxSocketPath) + ")\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// ---- handle names -----------------------------------------------------------

std::string HandleName(DWORD handle) {
  char name[9];
  std::snprintf(name, sizeof name, "%08X", handle);
  return name;
}

std::optional<DWORD> ParseHandleName(const char* name) {
  if (std::strlen(name) != 8) return std::nullopt;
  DWORD value = 0;
  for (const char* p = name; *p; ++p) {
    int digit = (*p >= '0' && *p <= '9') ? *p - '0' : (*p >= 'A' && *p <= 'F') ? *p - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return value;
}

// ---- device paths -----------------------------------------------------------

std::optional<std::string> SocketPath(DWORD handle) {
  if (!ValidHandle(handle)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return std::nullopt;
  }
  std::string dir = platform::DeviceSubdir(platform::paths::kWindowsDir);
  if (dir.empty()) return std::nullopt;
  std::string path = dir + "/" + HandleName(handle);
  if (path.size() > kMaxSocketPath) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return std::nullopt;
  }
  return path;
}

std::string ClassEntryDir() { return platform::DeviceSubdir(platform::paths::kClassesDir); }

UniqueFd ConnectTo(const std::string& path, int timeoutMs) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (timeoutMs == 0 ? SOCK_NONBLOCK : 0), 0));
  if (!fd.Valid()) return fd;
  if (timeoutMs > 0) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return UniqueFd();  // fd closes with errno kept
  return fd;
}

bool EndpointAlive(const std::string& path) { return ConnectTo(path, 0).Valid() || errno == EAGAIN; }

void RemoveLeftover(DWORD handle) {
  std::optional<std::string> path = SocketPath(handle);
  if (!path) return;
  FileLock lock(OpenWindowsLock());
  if (!lock.Held() || EndpointAlive(*path)) return;
  ::unlink(path->c_str());
  std::string classes = ClassEntryDir();
  if (!classes.empty()) ::unlink((classes + "/" + HandleName(handle)).c_str());
}

// ---- endpoints --------------------------------------------------------------

std::optional<Endpoint> CreateEndpoint() {
  UniqueFd lockFile = OpenWindowsLock();
  if (!lockFile.Valid()) return std::nullopt;
  FileLock lock(std::move(lockFile));
  if (!lock.Held()) {
    platform::SetLastErrorFromErrno(errno);
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 32; ++attempt) {
    DWORD handle = RandomHandle();
    std::optional<std::string> path = SocketPath(handle);
    if (!path) {
      if (GetLastError() == ERROR_BUFFER_OVERFLOW) ReportPathTooLong();
      return std::nullopt;
    }
    sockaddr_un address;
    FillAddress(*path, &address);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      platform::SetLastErrorFromErrno(errno);
      return std::nullopt;
    }
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      int err = errno;
      fd.Reset();
      if (err != EADDRINUSE) {
        platform::SetLastErrorFromErrno(err);
        return std::nullopt;
      }
      if (!EndpointAlive(*path)) ::unlink(path->c_str());  // a leftover; we hold the lock
      continue;
    }
    ::chmod(path->c_str(), 0600);
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      platform::SetLastErrorFromErrno(errno);
      fd.Reset();
      ::unlink(path->c_str());
      return std::nullopt;
    }
    return Endpoint{handle, std::move(fd), *path};
  }
  SetLastError(ERROR_GEN_FAILURE);
  return std::nullopt;
}

bool WriteClassEntry(const std::string& entryPath, const std::u16string& className, const std::u16string& title) {
  std::string content = platform::Utf16ToUtf8(className);
  content.push_back('\0');
  content += platform::Utf16ToUtf8(title);
  // Replaced through a random temporary name, created exclusively beneath
  // the checked folder: nothing planted in run/classes is followed or
  // blocked on.
  const UniqueFd dir = platform::OpenDeviceDir("run/classes", false);
  if (!dir.Valid()) {
    errno = ENOENT;
    return false;
  }
  return platform::ReplaceFileBeneath(dir.Get(), entryPath.substr(entryPath.rfind('/') + 1), content);
}

std::optional<ClassEntry> ReadClassEntry(const std::string& path) {
  std::optional<std::string> content;
  // Without blocking, and only from a regular file: a FIFO in the directory
  // must not hang every search.
  struct stat st;
  if (UniqueFd fd = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    content = ReadSmallFile(fd.Get(), kMaxClassEntryBytes);
  }
  if (!content) return std::nullopt;
  std::size_t zero = content->find('\0');
  if (zero == std::string::npos) return std::nullopt;
  return ClassEntry{platform::Utf8ToUtf16(content->substr(0, zero)), platform::Utf8ToUtf16(content->substr(zero + 1))};
}

}  // namespace platform::window_internal
