// Starting and stopping a real daemon, and a raw TCP client (see
// DaemonProcess.h).
#include "tests/support/DaemonProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/WinMain.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "platform/window.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const WCHAR* kSettingsKey = u"Software\\Ostrid";

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point DeadlineIn(int milliseconds) { return Clock::now() + std::chrono::milliseconds(milliseconds); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of a UTF-16LE file after its byte-order mark, without failing the
// test while the file is still being written.
std::string QuietUtf16LeText(const std::string& path) {
  std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return {};
  std::u16string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return ToUtf8(text);
}

bool WaitForText(const std::function<std::string()>& read, const std::string& text, int timeoutSeconds,
                 std::size_t count) {
  auto deadline = DeadlineIn(timeoutSeconds * 1000);
  for (;;) {
    if (CountOf(read(), text) >= count) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<DaemonSetting> LoggingSettings() {
  return {{"TraceLog", std::uint32_t{1}}, {"Ostrid_Dir", std::string("\\Ostrid")}};
}

std::size_t CountOf(const std::string& haystack, const std::string& text) {
  if (text.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::optional<std::string> ReadOstridString(const std::string& name) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, 0, &hKey) != 0) return std::nullopt;
  std::u16string valueName = ToUtf16(name);
  DWORD dwType = 0;
  DWORD dwSize = 0;
  std::optional<std::string> result;
  if (RegQueryValueExW(hKey, valueName.c_str(), nullptr, &dwType, nullptr, &dwSize) == 0 && dwType == REG_SZ) {
    std::u16string text(dwSize / 2, u'\0');
    if (RegQueryValueExW(hKey, valueName.c_str(), nullptr, &dwType, reinterpret_cast<BYTE*>(text.data()), &dwSize) ==
        0) {
      text.resize(dwSize / 2);
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      result = ToUtf8(text);
    }
  }
  RegCloseKey(hKey);
  return result;
}

// ---- DaemonProcess ----------------------------------------------------------

DaemonProcess::DaemonProcess(const TempDevice& device, DaemonOptions options)
    : m_device(device), m_options(std::move(options)) {
  static int s_nextNumber = 0;
  m_stderrPath = m_device.Root() + "/daemon-" + std::to_string(++s_nextNumber) + ".out";
  for (const DaemonSetting& setting : m_options.settings) {
    if (const auto* dword = std::get_if<std::uint32_t>(&setting.value)) {
      WriteSettingDword(ToUtf16(setting.name), *dword);
    } else {
      WriteSettingString(ToUtf16(setting.name), ToUtf16(std::get<std::string>(setting.value)));
    }
    if (setting.name == "Ostrid_Dir") {
      if (const auto* dir = std::get_if<std::string>(&setting.value)) m_logDir = *dir;
    }
  }
  if (!m_logDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(m_device.FsPath(m_logDir), ec);
    if (ec) ADD_FAILURE() << "cannot create " << m_device.FsPath(m_logDir) << ": " << ec.message();
  }
}

DaemonProcess::~DaemonProcess() {
  if (!m_reaped) Stop(10);
}

bool DaemonProcess::Start() {
  if (m_options.program.empty()) {
    ADD_FAILURE() << "the daemon is not part of this build";
    return false;
  }
  if (!m_reaped) {
    ADD_FAILURE() << "this DaemonProcess's daemon still runs";
    return false;
  }
  std::vector<std::string> argv = m_options.launcher;
  argv.push_back(m_options.program);
  std::vector<std::string> env = EnvironmentWith(m_options.env);
  std::vector<char*> cArgv = CStrings(argv);
  std::vector<char*> cEnv = CStrings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, m_stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (m_options.blockStopSignals) {
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
  }
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&m_pid, cArgv[0], &actions, &attr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    m_pid = -1;
    return false;
  }
  m_reaped = false;
  m_exit = ExitResult{};
  return true;
}

bool DaemonProcess::WaitStarted(int timeoutSeconds) {
  // Holding the event while waiting keeps it alive for the daemon to set; it
  // is released afterwards, so a later daemon on this device starts fresh.
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, ipc::kStartedEventName);
  if (hEvent == nullptr) {
    ADD_FAILURE() << "CreateEventW(OstridDaemonStartedEvent) failed: " << GetLastError();
    return false;
  }
  auto deadline = DeadlineIn(timeoutSeconds * 1000);
  bool bStarted = false;
  for (;;) {
    // Set while no daemon window lives: a dead daemon's, which the next one
    // resets before its window appears. So the window is looked for first,
    // and the event is set after it.
    if (WaitForSingleObject(hEvent, 20) == WAIT_OBJECT_0 && FindWindowW(kDaemonWindowClass, nullptr) != nullptr &&
        WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0) {
      bStarted = true;
      break;
    }
    if (!Running() || Clock::now() >= deadline) break;
  }
  CloseHandle(hEvent);
  return bStarted;
}

bool DaemonProcess::StartAndWait(int timeoutSeconds) {
  if (!Start()) return false;
  if (WaitStarted(timeoutSeconds)) return true;
  ADD_FAILURE() << "the daemon did not signal OstridDaemonStartedEvent; its output:\n" << DebugOutput();
  return false;
}

bool DaemonProcess::Running() {
  if (m_reaped) return false;
  int status = 0;
  pid_t done = waitpid(m_pid, &status, WNOHANG);
  if (done == 0) return true;
  m_reaped = true;
  if (done == m_pid) {
    if (WIFEXITED(status)) m_exit.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_exit.signal = WTERMSIG(status);
  }
  return false;
}

ExitResult DaemonProcess::WaitExit(int timeoutSeconds) {
  auto deadline = DeadlineIn(timeoutSeconds * 1000);
  while (Running()) {
    if (Clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      int status = 0;
      waitpid(m_pid, &status, 0);
      m_reaped = true;
      m_exit = ExitResult{};
      m_exit.signal = SIGKILL;
      m_exit.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_exit;
}

ExitResult DaemonProcess::Stop(int timeoutSeconds) {
  if (Running()) kill(m_pid, SIGTERM);
  return WaitExit(timeoutSeconds);
}

std::string DaemonProcess::LogPath() const { return m_device.FsPath(m_logDir + "\\OstridDaemon.log.txt"); }

bool DaemonProcess::LogExists() const { return std::filesystem::exists(LogPath()); }

std::string DaemonProcess::LogText() const { return ToUtf8(Utf16LeFileText(LogPath())); }

std::string DaemonProcess::DebugOutput() const { return StripDebugStamps(ReadWholeFile(m_stderrPath)); }

std::string DaemonProcess::RawDebugOutput() const { return ReadWholeFile(m_stderrPath); }

bool DaemonProcess::WaitForLog(const std::string& text, int timeoutSeconds, std::size_t count) const {
  return WaitForText([this] { return QuietUtf16LeText(LogPath()); }, text, timeoutSeconds, count);
}

bool DaemonProcess::WaitForDebugOutput(const std::string& text, int timeoutSeconds, std::size_t count) const {
  return WaitForText([this] { return DebugOutput(); }, text, timeoutSeconds, count);
}

// ---- Bytes ------------------------------------------------------------------

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) ADD_FAILURE() << "odd number of hex digits in \"" << hex << "\"";
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

// ---- TcpClient --------------------------------------------------------------

int ListenOnLoopback(int backlog, int* pPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  *pPort = ntohs(address.sin_port);
  return fd;
}

TcpClient::~TcpClient() { Close(); }

TcpClient::TcpClient(TcpClient&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

bool TcpClient::Connect(const std::string& host, int port, int timeoutMs) {
  Close();
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    ADD_FAILURE() << "socket() failed: " << std::strerror(errno);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ADD_FAILURE() << "not an IPv4 address: " << host;
    Close();
    return false;
  }
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      Close();
      return false;
    }
    pollfd p{m_fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      Close();
      return false;
    }
  }
  return true;
}

int TcpClient::LocalPort() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  return ntohs(local.sin_port);
}

bool TcpClient::Send(const std::vector<std::uint8_t>& bytes, int timeoutMs) {
  auto deadline = DeadlineIn(timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "send() failed: " << std::strerror(errno);
      return false;
    }
    pollfd p{m_fd, POLLOUT, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) != 1) {
      ADD_FAILURE() << "send() timed out after " << sent << " of " << bytes.size() << " bytes";
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> TcpClient::Receive(std::size_t count, int timeoutMs) {
  auto deadline = DeadlineIn(timeoutMs);
  std::vector<std::uint8_t> bytes(count);
  std::size_t received = 0;
  while (received < count) {
    ssize_t n = recv(m_fd, bytes.data() + received, count - received, 0);
    if (n > 0) {
      received += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) != 1) return std::nullopt;
  }
  return bytes;
}

bool TcpClient::WaitClosed(int timeoutMs, std::vector<std::uint8_t>* pReceived) {
  auto deadline = DeadlineIn(timeoutMs);
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n > 0) {
      if (pReceived != nullptr) pReceived->insert(pReceived->end(), buffer, buffer + n);
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, MillisecondsLeft(deadline)) != 1) return false;
  }
}

bool TcpClient::QuietFor(int ms) {
  pollfd p{m_fd, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

void TcpClient::ShutdownSend() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_WR);
}

void TcpClient::Close(bool reset) {
  if (m_fd < 0) return;
  if (reset) {
    linger abortive{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  close(m_fd);
  m_fd = -1;
}

std::optional<std::vector<std::uint8_t>> SendAndHalfClose(const std::vector<std::uint8_t>& request, int timeoutMs,
                                                          int* pLocalPort) {
  TcpClient client;
  if (!client.Connect()) {
    ADD_FAILURE() << "connect failed";
    return std::nullopt;
  }
  if (pLocalPort != nullptr) *pLocalPort = client.LocalPort();
  EXPECT_TRUE(client.Send(request));
  client.ShutdownSend();
  std::vector<std::uint8_t> received;
  if (!client.WaitClosed(timeoutMs, &received)) return std::nullopt;
  return received;
}

}  // namespace testsupport
