// Finding and creating the device root and mapping device paths into it.
#include "platform/device.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/errors.h"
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

}  // namespace

std::string DeviceRoot() {
  std::string root = ChosenRoot();
  if (root.empty() || (!g_bCreationAllowed.load() && !IsDirectory(root))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return "";
  }
  if (!MakeDirectories(root)) {
    SetLastErrorFromErrno(errno, true);
    return "";
  }
  return root;
}

std::string DeviceRootPath() { return ChosenRoot(); }

void SetDeviceCreationAllowed(bool allowed) { g_bCreationAllowed.store(allowed); }

std::string DeviceSubdir(const char* name) {
  if (!name || !IsSafeRelative(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return "";
  }
  std::string root = DeviceRoot();
  if (root.empty()) return "";
  std::string path = Tidy(root + "/" + name);
  if (!MakeDirectories(path)) {
    SetLastErrorFromErrno(errno, true);
    return "";
  }
  return path;
}

bool DevicePathToHost(LPCWSTR devicePath, std::string* hostPath) {
  if (!devicePath || !hostPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string path = Utf16ToUtf8(devicePath);
  std::string mapped;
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
  std::string fs = DeviceSubdir("fs");
  if (fs.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  *hostPath = fs + mapped;
  return true;
}

}  // namespace platform
