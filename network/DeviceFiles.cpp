// The member's files in its device root (see DeviceFiles.h).
#include "network/DeviceFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "network/Members.h"
#include "platform/device.h"
#include "platform/device_address.h"
#include "platform/posix_io.h"

namespace simnet {
namespace {

// Turns one-line files under radio/ into a checked number or address, and back. The number passes
// through ReadLine and WriteLine here, which do the file work and word the problem; the address
// functions hand that work to platform/device_address.h. No state is kept here between calls.
constexpr std::size_t kMaxLine = 64;

// The first line of radio/NAME; std::nullopt when there is no such file.
bool ReadLine(const char* name, std::optional<std::string>* pLine, std::string* pProblem) {
  const std::string relative = std::string("radio/") + name;
  const platform::UniqueFd fd = platform::OpenDeviceFile(relative, O_RDONLY);
  if (!fd.Valid()) {
    // A missing file is a normal answer, not a failure: the line is left empty and the result is
    // true.
    if (errno == ENOENT) {
      pLine->reset();
      return true;
    }
    *pProblem = "cannot read " + relative + " of the device: " + std::strerror(errno);
    return false;
  }
  // One byte more than the longest line, for its newline: 64 characters and "\n" just fill the 65
  // bytes.
  char buffer[kMaxLine + 1];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    *pProblem = "cannot read " + relative + " of the device: " + std::strerror(errno);
    return false;
  }
  std::string line(buffer, static_cast<std::size_t>(n));
  const std::size_t end = line.find('\n');
  // An empty file, a line cut off before its newline and a line of 65 or more characters all end
  // here, as the bytes read hold no newline.
  if (end == std::string::npos) {
    *pProblem = relative + " of the device is not one line (remove it, then join again)";
    return false;
  }
  *pLine = line.substr(0, end);
  return true;
}

// Replaces radio/NAME with `line` and a newline.
bool WriteLine(const char* name, const std::string& line, std::string* pProblem) {
  const std::string relative = std::string("radio/") + name;
  const platform::UniqueFd dir = platform::OpenDeviceDir("radio", true);
  if (!dir.Valid()) {
    *pProblem = "cannot open radio/ of the device (is OSTRID_DEVICE right?)";
    return false;
  }
  // For "number" this is "number.new". A leftover of that name is unlinked first, since O_EXCL
  // refuses a name that exists.
  const std::string fresh = std::string(name) + ".new";
  ::unlinkat(dir.Get(), fresh.c_str(), 0);
  const platform::UniqueFd fd(
      ::openat(dir.Get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = line + "\n";
  // The order matters: the rename comes only after the whole text is written, so a failed write
  // leaves the old file in place.
  if (!fd.Valid() || !platform::WriteAll(fd.Get(), text.data(), text.size()) ||
      ::renameat(dir.Get(), fresh.c_str(), dir.Get(), name) != 0) {
    *pProblem = "cannot write " + relative + " of the device: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadDeviceNumber(std::optional<Number>* pNumber, std::string* pProblem) {
  std::optional<std::string> line;
  if (!ReadLine("number", &line, pProblem)) return false;
  pNumber->reset();
  // No file: the number stays unset and the call succeeds.
  if (!line) return true;
  *pNumber = ParseNumber(*line);
  if (!*pNumber) {
    *pProblem = "radio/number of the device holds no number (remove it, or join with --number)";
    return false;
  }
  return true;
}

bool WriteDeviceNumber(const Number& number, std::string* pProblem) {
  return WriteLine("number", number.Text(), pProblem);
}

// A failed read and an address that is no member's both come back as "", and the problem text is
// dropped.
std::string ReadDeviceAddressFile() {
  std::string address;
  std::string problem;
  if (!platform::ReadDeviceAddress(&address, &problem) || !IsMemberAddress(address)) return "";
  return address;
}

bool WriteDeviceAddressFile(std::string_view dotted, std::string* pProblem) {
  return platform::SetDeviceAddress(dotted, pProblem);
}

bool ClearDeviceAddressFile(std::string* pProblem) { return platform::ClearDeviceAddress(pProblem); }

}  // namespace simnet
