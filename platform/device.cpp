// Finding, checking and creating the device root, mapping device paths into
// it and opening them beneath it.
#include "platform/device.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/strings.h"

namespace platform {
namespace {

std::atomic<bool> g_bCreationAllowed{true};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every directory it makes. Sets errno on failure.
bool MakeDirectories(const std::string& path) {
  if (IsDirectory(path)) return true;
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  if (!IsDirectory(path)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

// Removes repeated and trailing slashes ("/a//b/" -> "/a/b").
std::string Tidy(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ChosenRoot() {
  const char* device = std::getenv("OSTRID_DEVICE");
  if (device && *device) {
    std::string path = device;
    if (path[0] != '/') {
      std::vector<char> cwd(4096);
      if (!::getcwd(cwd.data(), cwd.size())) return "";
      path = std::string(cwd.data()) + "/" + path;
    }
    return Tidy(path);
  }
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state && state[0] == '/') {
    base = state;  // the XDG rules ignore a relative value
  } else {
    std::string home = HomeDirectory();
    if (home.empty()) return "";
    base = home + "/.local/state";
  }
  return Tidy(base + "/ostrid/device");
}

// True when `name` is a relative path without "..": a safe place below the root.
bool IsSafeRelative(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The components of a relative path, empty and "." ones skipped; false for
// an absolute path or a ".." component.
bool SplitRelative(std::string_view relative, std::vector<std::string>* parts) {
  if (!relative.empty() && relative[0] == '/') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->emplace_back(part);
    start = end + 1;
  }
  return true;
}

// Writes `line` and a line feed to standard error, once per process: the
// device's programs call in here again and again, and one line says it.
void ReportOnce(const std::string& line) {
  static Mutex mutex;
  static std::set<std::string>* reported = new std::set<std::string>;  // lives until process exit
  MutexLock lock(&mutex);
  if (!reported->insert(line).second) return;
  std::string text = line + "\n";
  WriteAll(STDERR_FILENO, text.data(), text.size());
}

void ReportLink(const std::string& root, std::string_view relative) {
  std::string line = "ERROR device path ";
  line += root;
  line += '/';
  line += relative;
  line += " goes through a symbolic link; device paths never follow links";
  ReportOnce(line);
}

// The last error for a directory below the root that could not be opened.
void SetDirError(int err, const std::string& root, std::string_view relative) {
  switch (err) {
    case ELOOP:
      ReportLink(root, relative);
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      break;
    case ENOENT:
    case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
    default: SetLastErrorFromErrno(err, true); break;
  }
}

// Whether the root may be used: owned by the user, and writable by nobody
// else. Sets the last error and reports when not.
bool RootAcceptable(int fd, const std::string& root) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno, true);
    return false;
  }
  std::string line = "ERROR device root ";
  line += root;
  if (st.st_uid != ::geteuid()) {
    line += " is owned by uid ";
    line += std::to_string(st.st_uid);
    line += ", not by this user (uid ";
    line += std::to_string(::geteuid());
    line += "); choose a root of your own with OSTRID_DEVICE";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    line += " is writable by its group or others; fix with chmod go-w ";
    line += root;
  } else {
    return true;
  }
  ReportOnce(line);
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Finds, creates and checks the root; its descriptor (O_PATH), with its path
// in *pRoot. Invalid with the last error set.
UniqueFd OpenRoot(std::string* pRoot) {
  std::string root = ChosenRoot();
  if (root.empty() || (!g_bCreationAllowed.load() && !IsDirectory(root))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return UniqueFd();
  }
  if (!MakeDirectories(root)) {
    SetLastErrorFromErrno(errno, true);
    return UniqueFd();
  }
  UniqueFd fd = OpenFile(root, O_PATH | O_DIRECTORY);
  if (!fd.Valid()) {
    SetLastErrorFromErrno(errno, true);
    return fd;
  }
  if (!RootAcceptable(fd.Get(), root)) return UniqueFd();
  *pRoot = std::move(root);
  return fd;
}

// Turns an O_PATH descriptor of a symbolic link (what O_PATH | O_NOFOLLOW
// gives for one) into the refusal every other open gets.
UniqueFd RefuseLink(UniqueFd fd, int flags) {
  if (!fd.Valid() || (flags & O_PATH) == 0) return fd;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return UniqueFd();
  }
  return fd;
}

int OpenAtRetrying(int dirFd, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// ELOOP when `name` in dirFd is a symbolic link, else `err`.
int LinkOr(int dirFd, const char* name, int err) {
  struct stat st;
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err;
}

// Cleared for good once the kernel says it has no openat2 (or no such form of
// it).
std::atomic<bool> g_bHaveOpenat2{true};

}  // namespace

UniqueFd OpenBeneathByWalk(int dirFd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, &parts)) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (parts.empty()) return RefuseLink(UniqueFd(OpenAtRetrying(dirFd, ".", flags, mode)), flags);
  UniqueFd held;
  int at = dirFd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = OpenAtRetrying(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next < 0) {
      errno = LinkOr(at, parts[i].c_str(), errno);
      return UniqueFd();
    }
    held.Reset(next);
    at = next;
  }
  const char* last = parts.back().c_str();
  int fd = OpenAtRetrying(at, last, flags | O_NOFOLLOW, mode);
  if (fd < 0) {
    errno = LinkOr(at, last, errno);
    return UniqueFd();
  }
  return RefuseLink(UniqueFd(fd), flags);
}

UniqueFd OpenBeneath(int dirFd, std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, &parts)) {
    errno = EINVAL;
    return UniqueFd();
  }
  if (g_bHaveOpenat2.load(std::memory_order_relaxed)) {
    std::string path(relative.empty() ? "." : relative);
    open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return RefuseLink(UniqueFd(static_cast<int>(fd)), flags);
      if (errno == EINTR) continue;
      if (errno == ENOSYS || errno == E2BIG) {
        g_bHaveOpenat2.store(false, std::memory_order_relaxed);
        break;
      }
      // EPERM may be a filter refusing the call, or the file's own answer:
      // the walk tells which.
      if (errno == EPERM) break;
      return UniqueFd();
    }
  }
  return OpenBeneathByWalk(dirFd, relative, flags, mode);
}

std::string DeviceRoot() {
  std::string root;
  return OpenRoot(&root).Valid() ? root : std::string();
}

UniqueFd OpenDeviceDir(std::string_view relative, bool create) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, &parts)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return UniqueFd();
  }
  std::string root;
  UniqueFd fd = OpenRoot(&root);
  if (!fd.Valid()) return fd;
  for (const std::string& part : parts) {
    UniqueFd next = OpenBeneath(fd.Get(), part, O_PATH | O_DIRECTORY);
    if (!next.Valid() && errno == ENOENT && create) {
      if (::mkdirat(fd.Get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        SetDirError(errno, root, relative);
        return UniqueFd();
      }
      next = OpenBeneath(fd.Get(), part, O_PATH | O_DIRECTORY);
    }
    if (!next.Valid()) {
      SetDirError(errno, root, relative);
      return next;
    }
    fd = std::move(next);
  }
  return fd;
}

UniqueFd OpenDeviceFile(std::string_view relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!SplitRelative(relative, &parts) || parts.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    errno = EINVAL;
    return UniqueFd();
  }
  std::string root;
  UniqueFd rootFd = OpenRoot(&root);
  if (!rootFd.Valid()) {
    errno = EACCES;
    return rootFd;
  }
  UniqueFd fd = OpenBeneath(rootFd.Get(), relative, (flags | O_NOFOLLOW | O_NONBLOCK) & ~O_PATH, mode);
  int err = fd.Valid() ? 0 : errno;
  struct stat st;
  if (fd.Valid() && ::fstat(fd.Get(), &st) != 0) err = errno;
  if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  // ENXIO is also what opening a FIFO without a reader, a socket or a device
  // without its driver gives.
  if (err == 0 && !S_ISREG(st.st_mode)) err = ENXIO;
  if (err == 0 && (flags & O_NONBLOCK) == 0) {
    int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err == 0) return fd;

  fd.Reset();
  switch (err) {
    case ENOENT: {
      // The file alone is missing, or a directory on the way.
      std::size_t slash = relative.rfind('/');
      std::string_view parent = relative.substr(0, slash == std::string_view::npos ? 0 : slash);
      bool bParentThere = OpenBeneath(rootFd.Get(), parent, O_PATH | O_DIRECTORY).Valid();
      SetLastError(bParentThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
      break;
    }
    case ELOOP:
      ReportLink(root, relative);
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      break;
    case EISDIR: SetLastError(ERROR_ACCESS_DENIED); break;
    case ENXIO: {
      std::string line = "ERROR ";
      line += root;
      line += '/';
      line += relative;
      line += " is not a regular file; refused";
      ReportOnce(line);
      SetLastError(ERROR_ACCESS_DENIED);
      break;
    }
    default: SetLastErrorFromErrno(err); break;
  }
  errno = err;
  return fd;
}

std::string DeviceRootPath() { return ChosenRoot(); }

void SetDeviceCreationAllowed(bool allowed) { g_bCreationAllowed.store(allowed); }

std::string DeviceSubdir(const char* name) {
  if (!name || !IsSafeRelative(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return "";
  }
  if (!OpenDeviceDir(name, true).Valid()) return "";
  // The root was checked just now; its path is found the same way again.
  return Tidy(ChosenRoot() + "/" + name);
}

bool DevicePathBelowRoot(LPCWSTR devicePath, std::string* relative) {
  if (!devicePath || !relative) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string path = Utf16ToUtf8(devicePath);
  std::string mapped = paths::kFsDir;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == "..") {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    if (!part.empty() && part != ".") {
      mapped += '/';
      mapped += part;
    }
    start = end + 1;
  }
  *relative = std::move(mapped);
  return true;
}

bool DevicePathToHost(LPCWSTR devicePath, std::string* hostPath) {
  std::string relative;
  if (!hostPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!DevicePathBelowRoot(devicePath, &relative)) return false;
  UniqueFd fs = OpenDeviceDir(paths::kFsDir, true);
  if (!fs.Valid()) {
    if (GetLastError() != ERROR_CANT_RESOLVE_FILENAME && GetLastError() != ERROR_ACCESS_DENIED) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    }
    return false;
  }
  // The components that exist must not be links; where the path stops
  // existing, the caller's own call reports it.
  std::vector<std::string> parts;
  SplitRelative(relative, &parts);
  UniqueFd at = std::move(fs);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    UniqueFd next = OpenBeneath(at.Get(), parts[i], O_PATH);
    if (!next.Valid()) {
      if (errno != ELOOP) break;
      ReportLink(ChosenRoot(), relative);
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return false;
    }
    at = std::move(next);
  }
  *hostPath = Tidy(ChosenRoot() + "/" + relative);
  return true;
}

namespace {

// A name for a temporary file beside `name` that nobody can guess: 16 hex
// digits of the kernel's random bytes.
std::string TemporaryName(std::string_view name) {
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // The pool is always ready after boot; failing that, the time and the
    // address of a local still keep two processes apart, and O_EXCL keeps
    // anything planted from being opened.
    const auto mix = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&random);
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out(name);
  out += ".tmp-";
  for (unsigned char byte : random) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

}  // namespace

bool ReplaceFileBeneath(int dirFd, std::string_view name, std::string_view bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  const std::string target(name);
  const std::string temporary = TemporaryName(name);
  UniqueFd fd(
      ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  bool bOk = WriteAll(fd.Get(), bytes.data(), bytes.size());
  int err = errno;
  fd.Reset();
  if (bOk && ::renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) == 0) return true;
  if (bOk) err = errno;
  ::unlinkat(dirFd, temporary.c_str(), 0);
  errno = err;
  return false;
}

bool ReplaceDeviceFile(std::string_view relative, std::string_view bytes) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (!IsSafeRelative(relative) || name.empty()) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  UniqueFd dir = OpenDeviceDir(folder, false);
  if (!dir.Valid()) {
    const DWORD error = GetLastError();
    errno = error == ERROR_CANT_RESOLVE_FILENAME ? ELOOP : error == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
    return false;
  }
  if (!ReplaceFileBeneath(dir.Get(), name, bytes)) {
    SetLastError(Win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace platform
