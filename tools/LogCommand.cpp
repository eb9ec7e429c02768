// `ostrid log`: prints the device's trace log, the daemon's UTF-16LE file
// <Ostrid_Dir>\OstridDaemon.log.txt, as UTF-8.
//
//   ostrid log [--follow]
//
// With --follow it keeps printing what the daemon appends (and starts over
// when a new daemon start truncates the file) until it is ended. The daemon
// writes the file in blocks; it flushes at every ERROR line, which each
// accepted connection writes, so a fresh log holds only its byte-order mark
// until a client connects: the tool says so on standard error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/RegUtil.h"
#include "platform/device.h"
#include "platform/strings.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "Prints the daemon's trace log (<Ostrid_Dir>\\OstridDaemon.log.txt on the device,\n"
    "UTF-16LE) as UTF-8. --follow keeps printing what is appended until SIGINT or\n"
    "SIGTERM, starting over when the daemon starts a fresh log. The log exists\n"
    "when the setting TraceLog is 1; the daemon writes it once a client connects.\n";

constexpr const WCHAR* kLogName = u"OstridDaemon.log.txt";
constexpr useconds_t kFollowMicroseconds = 200000;

// Up to `limit` bytes of the file from `offset` on; empty when it cannot be
// read.
std::string ReadFrom(const std::string& path, std::size_t offset, std::size_t limit = SIZE_MAX) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";
  file.seekg(static_cast<std::streamoff>(offset));
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit && (file.read(buffer, sizeof buffer) || file.gcount() > 0)) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  return bytes.substr(0, limit);
}

std::size_t FileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<std::size_t>(file.tellg()) : 0;
}

// Decodes the UTF-16LE units of `bytes` into UTF-8 and returns how many bytes
// it used: an odd last byte, and a high surrogate at the end, wait for what
// follows.
std::size_t PrintUnits(const std::string& bytes) {
  std::u16string units;
  std::size_t used = bytes.size() & ~static_cast<std::size_t>(1);
  for (std::size_t i = 0; i < used; i += 2) {
    units.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    units.pop_back();
    used -= 2;
  }
  std::string text = platform::Utf16ToUtf8(units);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return used;
}

int Run(const std::vector<std::string>& args);

const tools::Command kLog{
    .name = "log",
    .summary = "print the daemon's trace log as UTF-8 (--follow)",
    .verbs = {{.name = "", .options = {{"--follow"}}, .maxOperands = 0}},
    .description = kDescription,
    .run = Run,
};

int Run(const std::vector<std::string>& args) {
  const bool bFollow = tools::ParseOrThrow(kLog, kLog.verbs[0], args, 0).Has("--follow");
  tools::RequireExistingDevice();
  std::u16string devicePath = GetSettingString(u"Ostrid_Dir") + u"\\" + kLogName;
  std::string path;
  if (!platform::DevicePathToHost(devicePath.c_str(), &path)) {
    throw tools::ToolError("the setting Ostrid_Dir '" + platform::Utf16ToUtf8(GetSettingString(u"Ostrid_Dir")) +
                           "' is not a device path");
  }
  if (::access(path.c_str(), F_OK) != 0) {
    throw tools::ToolError("no trace log at " + path +
                           " (turn it on: ostrid reg add 'HKCU\\Software\\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f, "
                           "then restart the daemon)");
  }
  std::size_t offset = 0;
  bool bToldEmpty = false;
  for (;;) {
    const std::size_t size = FileSize(path);
    if (size < offset) offset = 0;  // a new start truncated it
    if (offset == 0 && size >= 2) {
      if (ReadFrom(path, 0, 2) == "\xFF\xFE") offset = 2;
    }
    if (size > offset) offset += PrintUnits(ReadFrom(path, offset));
    if (offset <= 2 && size <= 2 && !bToldEmpty) {
      std::fprintf(stderr, "ostrid: the trace log %s holds nothing yet (the daemon writes it once a client connects)\n",
                   path.c_str());
      bToldEmpty = true;
    }
    if (!bFollow) return 0;
    ::usleep(kFollowMicroseconds);
  }
}

const tools::CommandRegistration kRegistration(kLog);

}  // namespace
