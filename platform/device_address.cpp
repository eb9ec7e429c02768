// The device's address file, radio/address below the device root (see
// device_address.h).
#include "platform/device_address.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "platform/annotated_mutex.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/win_types.h"

namespace platform {
namespace {

// The file's folder and its name in it, for the calls made beneath the folder
// (the name ends the path, so it ends with the path's terminator).
constexpr const char* kFolder = paths::kRadioDir;
constexpr std::string_view kFilePath = kDeviceAddressFile;
static_assert(kFilePath.substr(0, kFilePath.rfind('/')) == kFolder);
constexpr const char* kName = kDeviceAddressFile + kFilePath.rfind('/') + 1;
// More than any address line, so that a long file reads as malformed
// without being read whole.
constexpr std::size_t kMaxFileBytes = 64;
constexpr const char* kRemoveHint = "; remove it to give the device the address 127.0.0.1";

std::string FilePath(const std::string& root) { return root + "/" + kDeviceAddressFile; }

// One number of a dotted address: 1 to 3 decimal digits, no leading zero.
std::optional<unsigned> ParseOctet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

// Whether the root exists as a directory: without one the device has no
// address file, and nothing here may create a root.
bool RootExists(const std::string& root) {
  struct stat st;
  return !root.empty() && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root's descriptor; invalid with *pProblem set.
UniqueFd OpenRootFor(const std::string& root, std::string* pProblem) {
  UniqueFd fd = OpenDeviceDir("", false);
  if (fd.Valid()) return fd;
  if (GetLastError() == ERROR_PATH_NOT_FOUND) {
    *pProblem = "no device at " + root + " (set OSTRID_DEVICE or start the daemon to create it)";
  } else {
    *pProblem = "the device root " + root + " cannot be used (error " + std::to_string(GetLastError()) + ")";
  }
  return fd;
}

std::string LinkProblem(const std::string& root) {
  return FilePath(root) + " is a symbolic link or lies under one, and device files never follow links" + kRemoveHint;
}

std::string FolderProblem(const std::string& root, int err) {
  if (err == ELOOP) return LinkProblem(root);
  return "cannot open " + root + "/" + kFolder + ": " + std::strerror(err);
}

// The reason of a failed read of the file, when it exists.
std::string ReadProblem(const std::string& root, int err) {
  switch (err) {
    case ELOOP: return LinkProblem(root);
    case ENOTDIR: return root + "/" + kFolder + " is not a folder" + kRemoveHint;
    default: return "cannot read " + FilePath(root) + ": " + std::strerror(err) + kRemoveHint;
  }
}

// 16 hexadecimal digits nobody can predict, for a temporary file's name.
std::string UnpredictableSuffix() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The radio/ folder, opened for reading (so that it can be flushed) beneath
// the root, made when missing. Invalid with *pProblem set.
UniqueFd OpenFolderForWriting(const std::string& root, std::string* pProblem) {
  UniqueFd rootFd = OpenRootFor(root, pProblem);
  if (!rootFd.Valid()) return rootFd;
  if (::mkdirat(rootFd.Get(), kFolder, 0700) != 0 && errno != EEXIST) {
    *pProblem = "cannot make " + root + "/" + kFolder + ": " + std::strerror(errno);
    return UniqueFd();
  }
  UniqueFd folder = OpenBeneath(rootFd.Get(), kFolder, O_RDONLY | O_DIRECTORY);
  if (!folder.Valid()) *pProblem = FolderProblem(root, errno);
  return folder;
}

struct ReportedProblems {
  Mutex mutex;
  std::set<std::string> lines OSTRID_GUARDED_BY(mutex);
};

// Writes "ERROR <problem>" to standard error once per process and problem.
void ReportOnce(const std::string& problem) {
  static ReportedProblems* reported = new ReportedProblems;  // lives until process exit
  MutexLock lock(&reported->mutex);
  if (!reported->lines.insert(problem).second) return;
  const std::string line = "ERROR " + problem + "\n";
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

bool ParseDeviceAddress(std::string_view text, in_addr* pAddress) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    std::optional<unsigned> octet = ParseOctet(text.substr(0, dot));
    if (!octet) return false;
    value = (value << 8) | *octet;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if ((value >> 24) != 127 || value == 0x7F000000u || value == 0x7FFFFFFFu) return false;
  if (pAddress != nullptr) pAddress->s_addr = htonl(value);
  return true;
}

bool ReadDeviceAddress(std::string* pAddress, std::string* pProblem) {
  const std::string root = DeviceRootPath();
  if (!RootExists(root)) {
    *pAddress = kDefaultDeviceAddress;
    return true;
  }
  UniqueFd rootFd = OpenRootFor(root, pProblem);
  if (!rootFd.Valid()) return false;
  UniqueFd fd = OpenBeneath(rootFd.Get(), kDeviceAddressFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.Valid()) {
    if (errno != ENOENT) {
      *pProblem = ReadProblem(root, errno);
      return false;
    }
    *pAddress = kDefaultDeviceAddress;
    return true;
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) {
    *pProblem = ReadProblem(root, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *pProblem = FilePath(root) + " is not a regular file" + kRemoveHint;
    return false;
  }
  std::optional<std::string> text = ReadSmallFile(fd.Get(), kMaxFileBytes);
  if (!text && errno != EFBIG) {
    *pProblem = ReadProblem(root, errno);
    return false;
  }
  std::string_view line = text ? std::string_view(*text) : std::string_view();
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (!text || !ParseDeviceAddress(line)) {
    *pProblem = FilePath(root) +
                " does not hold one loopback address such as 127.0.0.2 on one line; correct it, or remove it to "
                "give the device the address 127.0.0.1";
    return false;
  }
  *pAddress = std::string(line);
  return true;
}

std::string DeviceAddress() {
  std::string address;
  std::string problem;
  if (ReadDeviceAddress(&address, &problem)) return address;
  ReportOnce(problem);
  return "";
}

bool SetDeviceAddress(std::string_view dotted, std::string* pProblem) {
  if (!ParseDeviceAddress(dotted)) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string&&.
    std::string problem = "'";
    problem.append(dotted);
    problem += "' is not a loopback address for a device (127.0.0.1 to 127.255.255.254, such as 127.0.0.2)";
    *pProblem = std::move(problem);
    return false;
  }
  const std::string root = DeviceRootPath();
  if (root.empty()) {
    *pProblem = "no device root: there is no home directory (set OSTRID_DEVICE)";
    return false;
  }
  UniqueFd folder = OpenFolderForWriting(root, pProblem);
  if (!folder.Valid()) return false;

  const std::string temporary = std::string(kName) + ".new-" + UnpredictableSuffix();
  UniqueFd fd = OpenBeneath(folder.Get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.Valid()) {
    *pProblem = "cannot create a file in " + root + "/" + kFolder + ": " + std::strerror(errno);
    return false;
  }
  const std::string line = std::string(dotted) + "\n";
  bool bOk = WriteAll(fd.Get(), line.data(), line.size()) && ::fsync(fd.Get()) == 0;
  int err = errno;
  fd.Reset();
  if (bOk && ::renameat(folder.Get(), temporary.c_str(), folder.Get(), kName) == 0) {
    ::fsync(folder.Get());  // the rename itself lasts, as far as the file system promises
    return true;
  }
  if (bOk) err = errno;
  ::unlinkat(folder.Get(), temporary.c_str(), 0);
  *pProblem = "cannot write " + FilePath(root) + ": " + std::strerror(err);
  return false;
}

bool ClearDeviceAddress(std::string* pProblem) {
  const std::string root = DeviceRootPath();
  if (!RootExists(root)) return true;
  UniqueFd rootFd = OpenRootFor(root, pProblem);
  if (!rootFd.Valid()) return false;
  UniqueFd folder = OpenBeneath(rootFd.Get(), kFolder, O_PATH | O_DIRECTORY);
  if (!folder.Valid()) {
    if (errno == ENOENT) return true;
    *pProblem = FolderProblem(root, errno);
    return false;
  }
  if (::unlinkat(folder.Get(), kName, 0) == 0 || errno == ENOENT) return true;
  *pProblem = "cannot remove " + FilePath(root) + ": " + std::strerror(errno);
  return false;
}

}  // namespace platform
