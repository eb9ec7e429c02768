// `ostrid log`: prints the device's trace log, the daemon's UTF-16LE file
// <Ostrid_Dir>\OstridDaemon.log.txt, as UTF-8; or, with --radio, the
// simulated radio's output run/radio.log.
//
//   ostrid log [--level error|warn|info] [--follow] [--radio]
//   ostrid log --annotate
//
// --level keeps the lines of that level and the more severe ones. A system
// error number in a line (after "err=", "error=", "dwErr=", "hr=",
// "hresult = " or "caught ") gets its name and meaning in brackets after it,
// from the one table below. --follow keeps printing what is appended, like
// tail -f, and starts over when the file is replaced or cut (a new daemon
// start truncates it), until it is ended. Lines are printed whole: a line
// still being written waits for its line feed.
//
// --annotate is the same annotation as a filter: lines from standard input
// (the daemon's standard error, as ./run.sh pipes it) go to standard output
// with their error numbers named and nothing else changed, each as soon as
// its line feed comes; it ends at the end of its input.
//
// The daemon writes the file in blocks; it flushes at every ERROR line, which
// each accepted connection writes, so a fresh log holds only its byte-order
// mark until a client connects: the tool says so on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/RegUtil.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/posix_io.h"
#include "platform/strings.h"
#include "tools/Command.h"

namespace {

const char kDescription[] =
    "Prints the daemon's trace log (<Ostrid_Dir>\\OstridDaemon.log.txt on the device,\n"
    "UTF-16LE) as UTF-8. The log exists when the setting TraceLog is 1 and the folder\n"
    "Ostrid_Dir exists; the daemon writes it once a client connects.\n"
    "  --level L   only lines of level L and more severe (error, warn, info)\n"
    "  --follow    keep printing what is appended until SIGINT or SIGTERM, starting\n"
    "              over when the file is replaced or cut\n"
    "  --radio     the simulated radio's output (run/radio.log, written by ./run.sh)\n"
    "  --annotate  annotate the lines of standard input instead (the daemon's standard\n"
    "              error, as ./run.sh shows it), each as soon as it is whole\n"
    "A system error number in a line gets its name and meaning in brackets:\n"
    "  error=10048 [WSAEADDRINUSE: address already in use]\n";

constexpr const WCHAR* kLogName = u"OstridDaemon.log.txt";
constexpr useconds_t kFollowMicroseconds = 200000;
// A line of standard input longer than this goes out as it comes,
// unannotated, so that input without line feeds needs no more memory.
constexpr std::size_t kMaxAnnotatedLine = 65536;

// ---- the error numbers ----------------------------------------------------------

// A system error number the daemon or the platform writes: a Win32 or
// Winsock error (below 0x10000) or an HRESULT.
struct ErrorName {
  std::uint32_t value;
  const char* name;
  const char* meaning;
};

const ErrorName kErrorNames[] = {
    {0, "ERROR_SUCCESS", "no error"},
    {1, "ERROR_INVALID_FUNCTION", "incorrect function"},
    {2, "ERROR_FILE_NOT_FOUND", "file not found"},
    {3, "ERROR_PATH_NOT_FOUND", "path not found (a folder on the way is missing)"},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "too many open files"},
    {5, "ERROR_ACCESS_DENIED", "access denied"},
    {6, "ERROR_INVALID_HANDLE", "invalid handle"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory (or a bounded buffer is full)"},
    {14, "ERROR_OUTOFMEMORY", "out of memory"},
    {29, "ERROR_WRITE_FAULT", "write fault"},
    {30, "ERROR_READ_FAULT", "read fault"},
    {31, "ERROR_GEN_FAILURE", "a device attached to the system is not functioning"},
    {38, "ERROR_HANDLE_EOF", "reached the end of the file"},
    {50, "ERROR_NOT_SUPPORTED", "not supported"},
    {80, "ERROR_FILE_EXISTS", "the file exists"},
    {87, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {109, "ERROR_BROKEN_PIPE", "the pipe has been ended"},
    {111, "ERROR_BUFFER_OVERFLOW", "the file name or buffer is too long"},
    {112, "ERROR_DISK_FULL", "not enough space on the disk"},
    {122, "ERROR_INSUFFICIENT_BUFFER", "the data area passed is too small"},
    {131, "ERROR_NEGATIVE_SEEK", "seek before the start of the file"},
    {183, "ERROR_ALREADY_EXISTS", "already exists"},
    {193, "ERROR_BAD_EXE_FORMAT", "not a program the host can execute"},
    {234, "ERROR_MORE_DATA", "more data is available"},
    {259, "ERROR_NO_MORE_ITEMS", "no more items"},
    {534, "ERROR_ARITHMETIC_OVERFLOW", "arithmetic result exceeded 32 bits"},
    {1016, "ERROR_REGISTRY_IO_FAILED", "registry I/O failed"},
    {1400, "ERROR_INVALID_WINDOW_HANDLE", "invalid window handle"},
    {1410, "ERROR_CLASS_ALREADY_EXISTS", "the window class already exists"},
    {1460, "ERROR_TIMEOUT", "timed out"},
    {1921, "ERROR_CANT_RESOLVE_FILENAME", "a symbolic link where none may be"},
    {10004, "WSAEINTR", "interrupted function call"},
    {10009, "WSAEBADF", "bad file descriptor"},
    {10013, "WSAEACCES", "permission denied"},
    {10014, "WSAEFAULT", "bad address"},
    {10022, "WSAEINVAL", "invalid argument"},
    {10024, "WSAEMFILE", "too many open sockets"},
    {10035, "WSAEWOULDBLOCK", "resource temporarily unavailable"},
    {10036, "WSAEINPROGRESS", "operation now in progress"},
    {10037, "WSAEALREADY", "operation already in progress"},
    {10038, "WSAENOTSOCK", "not a socket"},
    {10039, "WSAEDESTADDRREQ", "destination address required"},
    {10040, "WSAEMSGSIZE", "message too long"},
    {10041, "WSAEPROTOTYPE", "wrong protocol type for socket"},
    {10042, "WSAENOPROTOOPT", "bad protocol option"},
    {10043, "WSAEPROTONOSUPPORT", "protocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT", "socket type not supported"},
    {10045, "WSAEOPNOTSUPP", "operation not supported"},
    {10046, "WSAEPFNOSUPPORT", "protocol family not supported"},
    {10047, "WSAEAFNOSUPPORT", "address family not supported"},
    {10048, "WSAEADDRINUSE", "address already in use"},
    {10049, "WSAEADDRNOTAVAIL", "cannot assign requested address"},
    {10050, "WSAENETDOWN", "network is down"},
    {10051, "WSAENETUNREACH", "network is unreachable"},
    {10052, "WSAENETRESET", "network dropped connection on reset"},
    {10053, "WSAECONNABORTED", "connection aborted"},
    {10054, "WSAECONNRESET", "connection reset by peer"},
    {10055, "WSAENOBUFS", "no buffer space available"},
    {10056, "WSAEISCONN", "socket is already connected"},
    {10057, "WSAENOTCONN", "socket is not connected"},
    {10058, "WSAESHUTDOWN", "cannot send after socket shutdown"},
    {10060, "WSAETIMEDOUT", "connection timed out"},
    {10061, "WSAECONNREFUSED", "connection refused"},
    {10063, "WSAENAMETOOLONG", "name too long"},
    {10065, "WSAEHOSTUNREACH", "no route to host"},
    {10091, "WSASYSNOTREADY", "network subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED", "Winsock version not supported"},
    {10093, "WSANOTINITIALISED", "Winsock not initialised (WSAStartup)"},
    {10107, "WSASYSCALLFAILURE", "system call failure"},
    {0x80004001u, "E_NOTIMPL", "not implemented"},
    {0x80004005u, "E_FAIL", "unspecified failure"},
    {0x8000FFFFu, "E_UNEXPECTED", "unexpected failure"},
    {0x8007000Eu, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057u, "E_INVALIDARG", "invalid argument"},
    {0x81000014u, "RIL_E_RADIONOTAVAILABLE", "the radio is not available"},
    {0x81000447u, "RIL_E_NETWKOUTOFORDER", "the network is out of order"},
    {0x81000448u, "RIL_E_NETWKTEMPFAILURE", "temporary network failure"},
    {0x81000704u, "RIL_E_OPNOTALLOWED", "operation not allowed"},
};

const ErrorName* FindError(std::uint32_t value) {
  for (const ErrorName& entry : kErrorNames) {
    if (entry.value == value) return &entry;
  }
  return nullptr;
}

// " [NAME: meaning]" for a number, or "" when the table does not know it. An
// HRESULT made from a Win32 error (0x8007xxxx) names that error.
std::string Annotation(std::uint32_t value) {
  if (const ErrorName* pEntry = FindError(value)) {
    return std::string(" [") + pEntry->name + ": " + pEntry->meaning + "]";
  }
  if ((value & 0xFFFF0000u) == 0x80070000u) {
    if (const ErrorName* pEntry = FindError(value & 0xFFFFu)) {
      return std::string(" [HRESULT_FROM_WIN32(") + pEntry->name + "): " + pEntry->meaning + "]";
    }
  }
  return "";
}

// The value of a number as written: decimal (signed, 32 bits) or hexadecimal.
std::optional<std::uint32_t> ParseNumber(const std::string& text, int base) {
  if (text.empty() || text.size() > 11) return std::nullopt;
  try {
    const long long value = std::stoll(text, nullptr, base);
    if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  } catch (...) {
    return std::nullopt;
  }
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A number the log writes after a known word, found at `at` of `line`: its
// text and base, and where it ends.
struct ErrorNumber {
  std::string text;
  int base = 10;
  std::size_t end = 0;
};

// The digits at `at` (with a leading '-'), as "err=-3" has them.
std::optional<ErrorNumber> DecimalAt(const std::string& line, std::size_t at) {
  std::size_t end = at;
  if (end < line.size() && line[end] == '-') ++end;
  const std::size_t digits = end;
  while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])) != 0) ++end;
  if (end == digits) return std::nullopt;
  return ErrorNumber{line.substr(at, end - at), 10, end};
}

// Eight hexadecimal digits at `at` (after an optional "0x") that end a word.
std::optional<ErrorNumber> HexAt(const std::string& line, std::size_t at) {
  if (line.compare(at, 2, "0x") == 0) at += 2;
  std::size_t end = at;
  while (end < line.size() && end - at < 8 && std::isxdigit(static_cast<unsigned char>(line[end])) != 0) ++end;
  if (end - at != 8 || (end < line.size() && IsWordChar(line[end]))) return std::nullopt;
  return ErrorNumber{line.substr(at, 8), 16, end};
}

// The error number that starts at `at`: "err=N", "error=N", "dwErr=N",
// "caught N" (decimal), "hr=[0x]XXXXXXXX" or "hresult = 0x[0x]XXXXXXXX",
// each beginning a word.
std::optional<ErrorNumber> ErrorNumberAt(const std::string& line, std::size_t at) {
  if (at > 0 && IsWordChar(line[at - 1])) return std::nullopt;
  for (const char* word : {"error=", "err=", "dwErr=", "caught "}) {
    const std::size_t size = std::char_traits<char>::length(word);
    if (line.compare(at, size, word) == 0) return DecimalAt(line, at + size);
  }
  for (const char* word : {"hr=", "hresult = 0x"}) {
    const std::size_t size = std::char_traits<char>::length(word);
    if (line.compare(at, size, word) == 0) return HexAt(line, at + size);
  }
  return std::nullopt;
}

// The line with each known error number annotated.
std::string AnnotateErrors(const std::string& line) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < line.size();) {
    const std::optional<ErrorNumber> number = ErrorNumberAt(line, at);
    if (!number) {
      ++at;
      continue;
    }
    at = number->end;
    const std::optional<std::uint32_t> value = ParseNumber(number->text, number->base);
    if (!value) continue;
    const std::string note = Annotation(*value);
    if (note.empty()) continue;
    out.append(line, copied, number->end - copied);
    out += note;
    copied = number->end;
  }
  out.append(line, copied, std::string::npos);
  return out;
}

// ---- levels -----------------------------------------------------------------------

// 0 ERROR, 1 WARN, 2 INFO, as the log's tags; a line without a tag counts as
// INFO.
int LevelOf(const std::string& line) {
  if (line.rfind("[ERROR]", 0) == 0) return 0;
  if (line.rfind("[WARN]", 0) == 0) return 1;
  return 2;
}

int ParseLevel(const std::string& text) {
  if (text == "error") return 0;
  if (text == "warn") return 1;
  if (text == "info") return 2;
  throw tools::UsageError("log", "--level takes error, warn or info, not '" + text + "'");
}

// ---- reading a file that grows --------------------------------------------------

// A file below the device root read from where the last read ended; starts
// over when the name comes to hold another file or the file got shorter.
class Tail {
 public:
  explicit Tail(std::string relative) : m_relative(std::move(relative)) {}

  // Whether the file is there now.
  bool Exists() const { return platform::OpenDeviceFile(m_relative, O_RDONLY).Valid(); }

  // What was appended since the last call (everything, after a start over),
  // with *pbRestarted set when it started over. Empty when nothing is new or
  // the file cannot be read.
  std::string ReadNew(bool* pbRestarted) {
    *pbRestarted = false;
    platform::UniqueFd fd = platform::OpenDeviceFile(m_relative, O_RDONLY);
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return "";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (m_bSeen && (st.st_ino != m_inode || st.st_dev != m_device || size < m_offset)) {
      m_offset = 0;
      *pbRestarted = true;
    }
    m_bSeen = true;
    m_inode = st.st_ino;
    m_device = st.st_dev;
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::pread(fd.Get(), buffer, sizeof buffer, static_cast<off_t>(m_offset));
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      m_offset += static_cast<std::uint64_t>(n);
    }
    return bytes;
  }

  std::uint64_t Offset() const { return m_offset; }

 private:
  std::string m_relative;
  bool m_bSeen = false;
  ino_t m_inode = 0;
  dev_t m_device = 0;
  std::uint64_t m_offset = 0;
};

// Turns the bytes of a UTF-16LE log into whole UTF-8 lines: an odd last
// byte, a high surrogate at the end and a line without its line feed wait
// for what follows.
class Utf16Lines {
 public:
  // Starts afresh: the next bytes begin with the byte-order mark.
  void Restart() {
    m_bytes.clear();
    m_text.clear();
    m_bAtStart = true;
  }

  // Adds bytes and returns the whole lines they complete.
  std::vector<std::string> Add(const std::string& bytes) {
    m_bytes += bytes;
    if (m_bAtStart && m_bytes.size() >= 2) {
      if (m_bytes.compare(0, 2, "\xFF\xFE") == 0) m_bytes.erase(0, 2);
      m_bAtStart = false;
    }
    if (m_bAtStart) return {};
    std::u16string units;
    std::size_t used = m_bytes.size() & ~static_cast<std::size_t>(1);
    for (std::size_t i = 0; i < used; i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(m_bytes[i]) |
                                            (static_cast<unsigned char>(m_bytes[i + 1]) << 8)));
    }
    if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
      units.pop_back();
      used -= 2;
    }
    m_bytes.erase(0, used);
    m_text += platform::Utf16ToUtf8(units);
    return TakeLines(m_text);
  }

  // The text of a last line without its line feed.
  std::string Rest() const { return m_text; }

  // Splits whole lines (with their line feeds) off the front of text.
  static std::vector<std::string> TakeLines(std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end + 1 - start));
      start = end + 1;
    }
    text.erase(0, start);
    return lines;
  }

 private:
  std::string m_bytes;
  std::string m_text;
  bool m_bAtStart = true;
};

struct Filter {
  int nLevel = 2;
  bool bAnnotate = true;
};

void PrintLine(const std::string& line, const Filter& filter) {
  if (LevelOf(line) > filter.nLevel) return;
  const std::string text = filter.bAnnotate ? AnnotateErrors(line) : line;
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// ---- where the log is --------------------------------------------------------------

// The trace log's name below the root and on the host. Throws ToolError with
// what to do when it is not there.
void LocateTraceLog(std::string* pRelative, std::string* pHostPath) {
  const std::u16string strDir = GetSettingString(u"Ostrid_Dir");
  const std::u16string strDevicePath = strDir + u"\\" + kLogName;
  if (!platform::DevicePathBelowRoot(strDevicePath.c_str(), pRelative) ||
      !platform::DevicePathToHost(strDevicePath.c_str(), pHostPath)) {
    throw tools::ToolError("the setting Ostrid_Dir '" + platform::Utf16ToUtf8(strDir) + "' is not a device path");
  }
  if (Tail(*pRelative).Exists()) return;
  if (GetSettingDword(u"TraceLog") != 1) {
    throw tools::ToolError("no trace log at " + *pHostPath +
                           " (turn it on: ostrid reg add 'HKCU\\Software\\Ostrid' /v TraceLog /t REG_DWORD /d 1 /f, "
                           "then restart the daemon)");
  }
  const std::string folderRelative = pRelative->substr(0, pRelative->rfind('/'));
  if (!platform::OpenDeviceDir(folderRelative, false).Valid()) {
    const std::string folder = pHostPath->substr(0, pHostPath->rfind('/'));
    throw tools::ToolError("the trace log is on but its folder Ostrid_Dir is missing, so the daemon cannot write " +
                           *pHostPath + " (create it: mkdir -p '" + folder + "', then restart the daemon)");
  }
  throw tools::ToolError("no trace log at " + *pHostPath +
                         " yet (the setting TraceLog is on: the daemon creates the file when it starts)");
}

int Run(const std::vector<std::string>& args);

const tools::Command kLog{
    .name = "log",
    .summary = "print the daemon's trace log as UTF-8 (--level, --follow, --radio)",
    .verbs = {{.name = "",
               .options = {{"--level", "L", "error, warn or info"}, {"--follow"}, {"--radio"}, {"--annotate"}},
               .maxOperands = 0}},
    .description = kDescription,
    .run = Run,
};

// Prints the file's lines, and with bFollow what is appended, for ever.
int Print(Tail& tail, bool bUtf16, bool bFollow, const Filter& filter, const std::string& hostPath) {
  Utf16Lines utf16;
  std::string pending;  // plain text: a line without its line feed yet
  bool bToldEmpty = false;
  for (;;) {
    bool bRestarted = false;
    const std::string bytes = tail.ReadNew(&bRestarted);
    if (bRestarted) {
      utf16.Restart();
      pending.clear();
    }
    std::vector<std::string> lines;
    if (bUtf16) {
      lines = utf16.Add(bytes);
    } else {
      pending += bytes;
      lines = Utf16Lines::TakeLines(pending);
    }
    for (const std::string& line : lines) PrintLine(line, filter);
    std::fflush(stdout);
    if (bUtf16 && tail.Offset() <= 2 && !bToldEmpty) {
      std::fprintf(stderr, "ostrid: the trace log %s holds nothing yet (the daemon writes it once a client connects)\n",
                   hostPath.c_str());
      bToldEmpty = true;
    }
    if (!bFollow) break;
    ::usleep(kFollowMicroseconds);
  }
  const std::string rest = bUtf16 ? utf16.Rest() : pending;
  if (!rest.empty()) PrintLine(rest, filter);
  std::fflush(stdout);
  return 0;
}

// Writes text to standard output at once; throws ToolError when it cannot.
void WriteNow(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    throw tools::ToolError("cannot write standard output (" + std::string(std::strerror(errno)) + ")");
  }
}

// --annotate: standard input to standard output, each whole line annotated
// as soon as it is read, until the input ends. A line longer than
// kMaxAnnotatedLine goes out as it comes, unannotated, up to its line feed.
int Annotate() {
  std::string pending;  // a line without its line feed yet
  bool bInLongLine = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw tools::ToolError("cannot read standard input (" + std::string(std::strerror(errno)) + ")");
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::string out;
    if (bInLongLine) {
      const std::size_t end = pending.find('\n');
      const std::size_t count = end == std::string::npos ? pending.size() : end + 1;
      out.append(pending, 0, count);
      pending.erase(0, count);
      bInLongLine = end == std::string::npos;
    }
    if (!bInLongLine) {
      for (const std::string& line : Utf16Lines::TakeLines(pending)) out += AnnotateErrors(line);
      if (pending.size() > kMaxAnnotatedLine) {
        out += pending;
        pending.clear();
        bInLongLine = true;
      }
    }
    if (!out.empty()) WriteNow(out);
  }
  if (!pending.empty()) WriteNow(AnnotateErrors(pending));
  return 0;
}

int Run(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = tools::ParseOrThrow(kLog, kLog.verbs[0], args, 0);
  if (parsed.Has("--annotate")) {
    if (parsed.options.size() != 1) {
      throw tools::UsageError("log", "--annotate reads standard input and takes no other option");
    }
    return Annotate();
  }
  const bool bRadio = parsed.Has("--radio");
  Filter filter;
  if (auto level = parsed.Value("--level")) {
    if (bRadio) throw tools::UsageError("log", "--level is for the trace log, not the radio's output");
    filter.nLevel = ParseLevel(*level);
  }
  tools::RequireExistingDevice();
  std::string relative;
  std::string hostPath;
  if (bRadio) {
    relative = platform::paths::kRadioLog;
    hostPath = platform::paths::Under(platform::DeviceRootPath(), relative);
    if (!Tail(relative).Exists()) {
      throw tools::ToolError("no radio output at " + hostPath + " (./run.sh writes it while it runs the radio)");
    }
  } else {
    LocateTraceLog(&relative, &hostPath);
  }
  Tail tail(relative);
  return Print(tail, !bRadio, parsed.Has("--follow"), filter, hostPath);
}

const tools::CommandRegistration kRegistration(kLog);

}  // namespace
