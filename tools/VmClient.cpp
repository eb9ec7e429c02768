// The VM stand-in's client side of the daemon's SMS commands (see VmClient.h),
// shared by `ostrid vm` and the push launch.
#include "tools/VmClient.h"

#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "daemon/RegUtil.h"
#include "daemon/WmaUrl.h"
#include "platform/coding.h"
#include "platform/device_address.h"
#include "platform/errors.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "tools/Command.h"
#include "tools/VmPush.h"
#include "utils/WString.h"

namespace tools::vm {

std::u16string WideFromUtf8(const std::string& text) {
  WCHAR* pszWide = Utf8ToWide(text.c_str(), static_cast<int>(text.size()));
  if (pszWide == nullptr) throw std::bad_alloc();
  std::u16string result(pszWide);
  std::free(pszWide);
  return result;
}

std::string Hex(const coding::Bytes& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string text;
  for (std::uint8_t c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xF]);
  }
  return text;
}

namespace {

std::string Utf8FromWide(const std::u16string& text) {
  char* pszUtf8 = WideToUtf8(text.c_str(), static_cast<int>(text.size()));
  if (pszUtf8 == nullptr) throw std::bad_alloc();
  std::string result(pszUtf8);
  std::free(pszUtf8);
  return result;
}

}  // namespace

std::string JsonString(const std::string& utf8) {
  std::string clean = Utf8FromWide(WideFromUtf8(utf8));
  std::string text = "\"";
  for (unsigned char c : clean) {
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      text += buf;
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  return text + "\"";
}

namespace {

LRESULT ListenWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

std::string HrText(std::int32_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string HrMeaning(std::int32_t hr) {
  switch (hr) {
    case ipc::kHrAlreadyExists: return "a listener whose window is alive holds the port";
    case ipc::kHrNotFound: return "not found";
    case ipc::kHrNotImplemented: return "command not implemented";
    default: return "failure";
  }
}

std::int64_t ParseInteger(const std::string& text, std::int64_t min, std::int64_t max, const char* what) {
  if (!text.empty()) {
    errno = 0;
    char* pEnd = nullptr;
    int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    long long value = std::strtoll(text.c_str(), &pEnd, base);
    if (errno == 0 && *pEnd == '\0' && value >= min && value <= max) return value;
  }
  throw ToolError(std::string("bad ") + what + " '" + text + "'");
}

// ---------------------------------------------------------------------------
// The connection to the daemon

namespace {

// Where the device's own daemon listens: the address it published, else the
// device's address on the daemon's port. A published loopback address that
// is not the device's (the device was given a new address since its daemon
// last ran) is believed only while the device's daemon runs: otherwise it
// may be another device's daemon that listens there now.
std::string OwnDaemonAddress() {
  std::string strOwn;
  std::string strProblem;
  if (!platform::ReadDeviceAddress(&strOwn, &strProblem)) throw ToolError(strProblem);
  std::string strAddress = Utf8FromWide(GetSettingString(u"OstridDaemon"));
  if (strAddress.empty()) return strOwn + ":" + std::to_string(ipc::kPort);
  const std::string strHost = strAddress.substr(0, strAddress.rfind(':'));
  if (strHost != strOwn && platform::ParseDeviceAddress(strHost) && FindWindowW(u"OstridDaemon", nullptr) == nullptr) {
    throw ToolError("the daemon last listened on " + strAddress + ", but the device's address is now " + strOwn +
                    " and its daemon is not running (start it: it listens on the new address)");
  }
  return strAddress;
}

}  // namespace

DaemonConnection::DaemonConnection() {
  const std::string strAddress = OwnDaemonAddress();
  std::size_t colon = strAddress.rfind(':');
  in_addr_t addr = colon == std::string::npos ? INADDR_NONE : inet_addr(strAddress.substr(0, colon).c_str());
  std::int64_t port = -1;
  if (colon != std::string::npos) {
    try {
      port = ParseInteger(strAddress.substr(colon + 1), 1, 65535, "port");
    } catch (const ToolError&) {
    }
  }
  if (addr == INADDR_NONE || port < 0) {
    throw ToolError("registry value OstridDaemon '" + strAddress +
                    "' is not ADDRESS:PORT (the daemon writes it as it starts: start it, or remove the value with "
                    "ostrid reg delete 'HKCU\\Software\\Ostrid' /v OstridDaemon /f)");
  }
  m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (m_socket == INVALID_SOCKET) throw ToolError("socket() failed, error=" + std::to_string(WSAGetLastError()));
  SetReplySeconds(kReplySeconds);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = addr;
  if (connect(m_socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int nErr = WSAGetLastError();
    closesocket(m_socket);
    // The number as the system gives it, then what to do about it.
    const char* pszNext = nErr == WSAECONNREFUSED
                              ? " (nothing listens there: is the daemon running? see ostrid daemon status)"
                              : " (see ostrid daemon status)";
    throw ToolError("cannot connect to the daemon at " + strAddress + ", error=" + std::to_string(nErr) + pszNext);
  }
}

DaemonConnection::~DaemonConnection() { closesocket(m_socket); }

void DaemonConnection::SendRequest(const ipc::SmsRequest& request) { SendPacket(ipc::EncodeSmsRequest(request)); }

void DaemonConnection::SendPacket(const coding::Bytes& packet) {
  std::size_t nSent = 0;
  while (nSent < packet.size()) {
    int n = send(m_socket, packet.data() + nSent, packet.size() - nSent, 0);
    if (n <= 0) throw ToolError("sending to the daemon failed, error=" + std::to_string(WSAGetLastError()));
    nSent += static_cast<std::size_t>(n);
  }
}

void DaemonConnection::ReadBytes(coding::Bytes& bytes, std::size_t nCount) {
  std::size_t nRead = bytes.size();
  const std::size_t nEnd = nRead + nCount;
  bytes.resize(nEnd);
  while (nRead < nEnd) {
    ssize_t n = recv(m_socket, bytes.data() + nRead, nEnd - nRead, 0);
    if (n == 0) throw ToolError("the daemon closed the connection without a full reply");
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        throw ToolError("no reply from the daemon within " + std::to_string(m_nReplySeconds) + " s");
      }
      throw ToolError("receiving from the daemon failed, error=" + std::to_string(WSAGetLastError()));
    }
    nRead += static_cast<std::size_t>(n);
  }
}

std::int32_t DaemonConnection::ReadI32() {
  coding::Bytes bytes;
  ReadBytes(bytes, 4);
  return static_cast<std::int32_t>(coding::DecodeFixed32LE(bytes.data()));
}

std::uint8_t DaemonConnection::ReadU8() {
  coding::Bytes bytes;
  ReadBytes(bytes, 1);
  return bytes[0];
}

void DaemonConnection::SetReplySeconds(int nSeconds) {
  timeval tv{nSeconds, 0};
  setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  m_nReplySeconds = nSeconds;
}

bool DaemonConnection::WaitReadable(int nMilliseconds) {
  pollfd pfd{m_socket, POLLIN, 0};
  int n = 0;
  do {
    n = poll(&pfd, 1, nMilliseconds);
  } while (n < 0 && errno == EINTR);
  // A failed poll counts as readable: the receive that follows reports it.
  return n != 0;
}

std::int32_t OpenListener(DaemonConnection& conn, std::int32_t nPort, DWORD dwWindow) {
  conn.SendRequest({.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = nPort, .m_dwWindow = dwWindow});
  return conn.ReadI32();
}

std::int32_t CloseListener(DaemonConnection& conn, std::int32_t nPort) {
  conn.SendRequest({.m_cCommand = ipc::kCmdCloseSmsListener, .m_nPort = nPort});
  return conn.ReadI32();
}

// Receives the reply field by field, as the protocol's framing steps say.
ipc::ReadSmsMsgReply ReadMessage(DaemonConnection& conn, std::int32_t nPort) {
  conn.SendRequest({.m_cCommand = ipc::kCmdReadSmsMsg, .m_nPort = nPort});
  coding::Bytes bytes;
  for (std::size_t nEnd; (nEnd = ipc::ReadSmsMsgReplyNextFieldEnd(bytes)) > bytes.size();) {
    if (nEnd - bytes.size() > kMaxReplyField) throw ToolError("the daemon's reply is implausibly long");
    conn.ReadBytes(bytes, nEnd - bytes.size());
  }
  ipc::ReadSmsMsgReply reply;
  if (ipc::DecodeReadSmsMsgReply(bytes, &reply) != ipc::DecodeStatus::kOk) {
    throw ToolError("the daemon's reply is malformed");
  }
  return reply;
}

std::string MessageJson(std::int32_t nPort, const ipc::SmsMsgRecord& msg) {
  const std::string text(msg.m_payload.begin(), msg.m_payload.end());
  char head[64];
  std::snprintf(head, sizeof head, "{\"port\":%d,\"address\":", nPort);
  char tail[64];
  std::snprintf(tail, sizeof tail, ",\"binary\":%s,\"timestamp\":%lld,", msg.m_bIsBinary ? "true" : "false",
                static_cast<long long>(msg.m_llTimestamp));
  return head + JsonString(msg.m_strAddress) + tail +
         (msg.m_bIsBinary ? "\"data\":\"" + Hex(msg.m_payload) + "\"" : "\"text\":" + JsonString(text)) + "}";
}

// ---------------------------------------------------------------------------
// The window and the stop thread

void BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

ListenWindow::ListenWindow() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = ListenWndProc;
  wc.lpszClassName = u"OstridVmListener";
  RegisterClassW(&wc);
  m_hWnd = CreateWindowExW(0, u"OstridVmListener", nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (m_hWnd == nullptr) throw ToolError("cannot create a window, error=" + std::to_string(GetLastError()));
}

ListenWindow::~ListenWindow() { DestroyWindow(m_hWnd); }

StopPoster::StopPoster(HWND hWnd) : m_thread([this, hWnd] { Run(hWnd); }) {}

StopPoster::StopPoster(HWND hWnd, Clock::time_point deadline)
    : m_deadline(deadline.time_since_epoch().count()), m_thread([this, hWnd] { Run(hWnd); }) {}

StopPoster::~StopPoster() {
  m_bDone = true;
  m_thread.join();
}

void StopPoster::SetDeadline(Clock::time_point deadline) { m_deadline = deadline.time_since_epoch().count(); }

void StopPoster::Run(HWND hWnd) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  while (!m_bDone) {
    timespec slice{0, 100 * 1000 * 1000};
    if (sigtimedwait(&signals, nullptr, &slice) > 0) break;
    Clock::rep deadline = m_deadline;
    if (deadline != kNoDeadline && Clock::now().time_since_epoch().count() >= deadline) {
      m_bTimedOut = true;
      break;
    }
  }
  if (!m_bDone) PostMessageW(hWnd, kMsgStop, 0, 0);
}

}  // namespace tools::vm
