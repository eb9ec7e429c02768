// The registered-message table: RegisterWindowMessageW (see window.h and
// window_internal.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/posix_io.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "platform/window_internal.h"

namespace {

using platform::FileLock;

constexpr std::size_t kMaxMessageName = 255;
constexpr std::size_t kMaxMessageTableBytes = 32 * 1024 * 1024;
constexpr UINT kFirstMessageId = 0xC000;
constexpr UINT kLastMessageId = 0xFFFF;

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The id of a "HHHH key" line, or 0 when the line is not one.
UINT ParseMessageLine(const std::string& line, std::string* key) {
  if (line.size() < 6 || line[4] != ' ') return 0;
  UINT id = 0;
  for (int i = 0; i < 4; ++i) {
    char c = line[static_cast<std::size_t>(i)];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (digit < 0) return 0;
    id = (id << 4) | static_cast<UINT>(digit);
  }
  if (id < kFirstMessageId) return 0;
  *key = line.substr(5);
  return id;
}

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR lpString) {
  if (lpString == nullptr || *lpString == 0 || std::char_traits<char16_t>::length(lpString) > kMaxMessageName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = HexOf(platform::Utf16ToUtf8(platform::FoldAsciiCase(lpString)));
  if (!platform::OpenDeviceDir(platform::paths::kRunDir, true).Valid()) return 0;
  platform::UniqueFd tableFile = platform::OpenDeviceFile(platform::paths::kWindowMessages, O_RDWR | O_CREAT);
  if (!tableFile.Valid()) return 0;
  FileLock table(std::move(tableFile));
  if (!table.Held()) {
    platform::SetLastErrorFromErrno(errno);
    return 0;
  }
  std::optional<std::string> content = platform::ReadSmallFile(table.Fd(), kMaxMessageTableBytes);
  if (!content) {
    SetLastError(ERROR_GEN_FAILURE);
    return 0;
  }
  std::set<UINT> used;
  std::size_t start = 0;
  while (start < content->size()) {
    std::size_t end = content->find('\n', start);
    std::string line = content->substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? content->size() : end + 1;
    std::string lineKey;
    UINT id = ParseMessageLine(line, &lineKey);
    if (id == 0) continue;  // not a table line: ignored
    if (lineKey == key) return id;
    used.insert(id);
  }
  UINT id = kFirstMessageId;
  while (id <= kLastMessageId && used.count(id) != 0) ++id;
  if (id > kLastMessageId) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%04X ", id);
  // Built by appending: a table whose last line lacks its newline gets one
  // first, so the new line stands on its own.
  std::string line;
  if (!content->empty() && content->back() != '\n') line.push_back('\n');
  line += prefix;
  line += key;
  line.push_back('\n');
  if (::lseek(table.Fd(), 0, SEEK_END) < 0 || !platform::WriteAll(table.Fd(), line.data(), line.size())) {
    platform::SetLastErrorFromErrno(errno);
    return 0;
  }
  return id;
}
