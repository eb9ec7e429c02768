// Helpers shared by the tests (see TestSupport.h).
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/named_event.h"

extern char** environ;

namespace testsupport {

// ---- TempDevice -------------------------------------------------------------

TempDevice::TempDevice() {
  if (const char* previous = std::getenv("OSTRID_DEVICE")) m_previous = previous;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/ostrid-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << ") failed: " << std::strerror(errno);
    return;
  }
  m_root = std::filesystem::absolute(buffer.data()).string();
  setenv("OSTRID_DEVICE", m_root.c_str(), 1);
}

TempDevice::~TempDevice() {
  if (m_previous) {
    setenv("OSTRID_DEVICE", m_previous->c_str(), 1);
  } else {
    unsetenv("OSTRID_DEVICE");
  }
  if (!m_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
}

std::string TempDevice::FsPath(const std::string& devicePath) const {
  std::string relative = devicePath;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::size_t start = relative.find_first_not_of('/');
  relative = (start == std::string::npos) ? std::string() : relative.substr(start);
  return m_root + "/fs/" + relative;
}

// ---- the debug output's time stamp ------------------------------------------

namespace {

constexpr std::size_t kStampLength = 24;

template <class Text>
bool IsStampAt(const Text& text, std::size_t at) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd.ddd ";
  if (text.size() < at + kStampLength) return false;
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const auto c = text[at + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != static_cast<decltype(c)>(kShape[i])) return false;
  }
  return true;
}

}  // namespace

bool StartsWithDebugStamp(const std::u16string& text) { return IsStampAt(text, 0); }
bool StartsWithDebugStamp(const std::string& text) { return IsStampAt(text, 0); }

std::string StripDebugStamps(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (IsStampAt(text, i)) {
      i += kStampLength;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// ---- DebugCapture -----------------------------------------------------------

struct DebugCapture::State {
  mutable std::mutex mutex;
  std::vector<std::u16string> pieces;
};

DebugCapture::DebugCapture() : m_state(std::make_shared<State>()) {
  std::shared_ptr<State> state = m_state;
  platform::SetDebugOutputHook([state](const std::u16string& piece) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->pieces.push_back(StartsWithDebugStamp(piece) ? piece.substr(kStampLength) : piece);
  });
}

DebugCapture::~DebugCapture() { platform::SetDebugOutputHook(nullptr); }

std::vector<std::u16string> DebugCapture::RawLines() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->pieces;
}

std::vector<std::string> DebugCapture::Lines() const {
  std::vector<std::string> lines;
  for (const std::u16string& piece : RawLines()) lines.push_back(ToUtf8(piece));
  return lines;
}

std::string DebugCapture::Text() const {
  std::u16string all;
  for (const std::u16string& piece : RawLines()) all += piece;
  return ToUtf8(all);
}

bool DebugCapture::Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

std::size_t DebugCapture::Count(const std::string& text) const {
  if (text.empty()) return 0;
  std::string all = Text();
  std::size_t count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->pieces.clear();
}

// ---- RunProgram -------------------------------------------------------------

std::vector<std::string> EnvironmentWith(const EnvOverrides& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : overrides) {
    std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void InitDefaultSignalsAttr(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const EnvOverrides& env,
                     int timeoutSeconds, const std::string& input) {
  RunResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  InitDefaultSignalsAttr(&attr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argStrings);
  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<char*> envp = CStrings(envStrings);

  pid_t pid = -1;
  int spawnErr = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  if (spawnErr != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawnErr);
    CloseFd(inFd);
    CloseFd(outFd);
    CloseFd(errFd);
    return result;
  }

  // Writes to a child that stopped reading must fail with EPIPE, not kill us.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  if (input.empty()) CloseFd(inFd);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  bool exited = false;
  int status = 0;
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited) CloseFd(inFd);
    auto now = Clock::now();
    if (now >= deadline) {
      if (!exited) {
        kill(pid, SIGKILL);
        result.timedOut = true;
      }
      break;
    }
    std::vector<pollfd> fds;
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    // Once the child has ended, a grandchild may still hold the pipes open:
    // take what is there and stop.
    if (exited || waitMs > 100) waitMs = 100;
    int ready = poll(fds.data(), fds.size(), waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && exited) break;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EINTR && errno != EAGAIN) CloseFd(inFd);
        if (written == input.size()) CloseFd(inFd);
        continue;
      }
      char buffer[4096];
      ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (p.fd == outFd) CloseFd(outFd);
        else CloseFd(errFd);
      }
    }
  }
  CloseFd(inFd);
  CloseFd(outFd);
  CloseFd(errFd);
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// ---- BackgroundProcess ------------------------------------------------------

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& outputPath) {
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argStrings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int err = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(err);
    m_pid = -1;
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (m_pid > 0) Kill();
}

int BackgroundProcess::Wait() {
  if (m_pid <= 0) return -1;
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && (done = waitpid(m_pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (done == 0) {
    ADD_FAILURE() << "child " << m_pid << " did not end";
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundProcess::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return false;
}

// ---- SmallTmpfs ------------------------------------------------------------

namespace {

// Moves this process into a mount namespace of its own whose mounts stay
// private to it.
bool EnterMountNamespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

SmallTmpfs::SmallTmpfs(const std::string& path, int kilobytes) : m_path(path) {
  std::error_code ec;
  std::filesystem::create_directories(m_path, ec);
  if (ec || !EnterMountNamespace()) return;
  const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
  m_bMounted = mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallTmpfs::~SmallTmpfs() {
  if (m_bMounted) umount2(m_path.c_str(), MNT_DETACH);
}

void SmallTmpfs::Fill() {
  const std::string path = m_path + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return;
  }
  const std::string block(4096, 'x');
  // Whole blocks first, then single bytes into what is left of the last page.
  for (std::size_t size : {block.size(), std::size_t{1}}) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  if (errno != ENOSPC) ADD_FAILURE() << "filling " << path << " ended with: " << std::strerror(errno);
  close(fd);
}

// ---- OutsideDir ------------------------------------------------------------

OutsideDir::OutsideDir() {
  char pattern[] = "/tmp/ostrid-outside-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  m_path = pattern;
  std::ofstream(m_path + "/target") << "outside";
}

OutsideDir::~OutsideDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

std::set<std::string> OutsideDir::Snapshot() const {
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_path)) {
    std::string line = std::filesystem::relative(entry.path(), m_path).string();
    if (entry.is_regular_file()) {
      line += '=';
      line += ReadFileBytes(entry.path().string());
    }
    entries.insert(line);
  }
  return entries;
}

bool NamedEventIsLive(const std::u16string& name) {
  bool bSignalled = false;
  return platform::QueryNamedEventState(name, &bSignalled);
}

std::size_t CurrentThreadStackBytes() {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

// ---- Files and text ---------------------------------------------------------

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LinesHolding(const std::string& log, const std::string& text) {
  std::string lines;
  for (std::size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start + 1);
    if (line.find(text) != std::string::npos) lines += line;
  }
  return lines;
}

std::u16string Utf16LeFileText(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE) {
    ADD_FAILURE() << path << " does not begin with the byte-order mark FF FE";
    return {};
  }
  if (bytes.size() % 2 != 0) ADD_FAILURE() << path << " holds an odd number of bytes (" << bytes.size() << ")";
  std::u16string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

void WriteRegistryValue(HKEY hRoot, const std::u16string& strPath, const std::u16string& strName, DWORD dwType,
                        const void* pData, DWORD cbData) {
  HKEY hKey = nullptr;
  LONG lResult = RegCreateKeyExW(hRoot, strPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 0, nullptr, &hKey,
                                 nullptr);
  if (lResult != ERROR_SUCCESS) {
    ADD_FAILURE() << "RegCreateKeyExW(" << ToUtf8(strPath) << ") failed: " << lResult;
    return;
  }
  lResult = RegSetValueExW(hKey, strName.c_str(), 0, dwType, static_cast<const BYTE*>(pData), cbData);
  if (lResult != ERROR_SUCCESS) ADD_FAILURE() << "RegSetValueExW(" << ToUtf8(strName) << ") failed: " << lResult;
  RegCloseKey(hKey);
}

void WriteSettingDword(const std::u16string& strName, DWORD dwValue) {
  BYTE data[4] = {static_cast<BYTE>(dwValue), static_cast<BYTE>(dwValue >> 8), static_cast<BYTE>(dwValue >> 16),
                  static_cast<BYTE>(dwValue >> 24)};
  WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid", strName, REG_DWORD, data, 4);
}

void WriteSettingString(const std::u16string& strName, const std::u16string& strValue) {
  std::string bytes = Utf16LeBytes(strValue, true);
  WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid", strName, REG_SZ, bytes.data(),
                     static_cast<DWORD>(bytes.size()));
}

void WritePushEntry(const std::u16string& strPort, const std::u16string& strValue) {
  std::string bytes = Utf16LeBytes(strValue, true);
  WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", strPort, REG_SZ, bytes.data(),
                     static_cast<DWORD>(bytes.size()));
}

std::string Utf16LeBytes(const std::u16string& text, bool bTerminator) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  if (bTerminator) bytes.append(2, '\0');
  return bytes;
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
    std::uint32_t c = extra == 0 ? lead : (lead & (0x3F >> extra));
    bool ok = extra <= 3 && i + extra < text.size();
    for (std::size_t k = 1; ok && k <= extra; ++k) {
      unsigned char cont = static_cast<unsigned char>(text[i + k]);
      ok = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!ok) {
      c = 0xFFFD;  // a malformed sequence: one replacement for its lead byte
      extra = 0;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace testsupport
