// The VM stand-in's side of the daemon's IPC, shared by the `ostrid vm`
// subcommands and the push launch (tools/VmPush.cpp): the connection to the
// daemon with the SMS commands the VM sends, the JSON form of a received
// message, the window the listeners notify, and the thread that ends a
// listening loop. Defined in tools/VmCommand.cpp.
//
// Contract: every failure of the tool itself is thrown as a ToolError whose
// text is the one line the tool prints on standard error; nothing here prints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/IpcProtocol.h"
#include "platform/coding.h"
#include "platform/win_types.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "tools/Command.h"

namespace tools::vm {

// A failure of the tool itself; its text becomes the one stderr line.
using ToolError = tools::ToolError;

// A whole number in decimal or 0x hex within [min, max]; throws ToolError
// "bad <what> '<text>'" for anything else.
std::int64_t ParseInteger(const std::string& text, std::int64_t min, std::int64_t max, const char* what);

// A result code as 0x%08X, and what it means for the SMS commands.
// Seconds the tool waits for a reply; a test-kit wait's reply comes after the
// daemon's 300 s at most.
inline constexpr int kReplySeconds = 30;
inline constexpr int kWaitReplySeconds = 300 + kReplySeconds;
// Reply fields above this are not believed: no SMS payload comes near it.
inline constexpr std::size_t kMaxReplyField = 16 * 1024 * 1024;

// UTF-8 text as UTF-16 (ill-formed bytes become U+FFFD).
std::u16string WideFromUtf8(const std::string& text);
// A JSON string of UTF-8 text, quotes included; ill-formed bytes become
// U+FFFD. The text ends at a zero byte, as the daemon's texts do.
std::string JsonString(const std::string& utf8);
// Bytes as lower-case hexadecimal digits, no separators.
std::string Hex(const coding::Bytes& bytes);

std::string HrText(std::int32_t hr);
std::string HrMeaning(std::int32_t hr);

// One TCP connection to the device's own daemon at the address in the
// registry value OstridDaemon (the device's address, platform/
// device_address.h, on port 27021 when absent: 127.0.0.1:27021 for a device
// without one). A published loopback address other than the device's is used
// only while the device's daemon runs. Every receive gives up after 30 s.
// The constructor throws ToolError when the value is malformed, the device's
// address file is unusable or the daemon cannot be reached; the other calls
// when the connection fails.
class DaemonConnection {
 public:
  DaemonConnection();
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;
  ~DaemonConnection();

  // Sends one SMS command request in one write.
  void SendRequest(const ipc::SmsRequest& request);
  // Sends a whole packet (from its connection type on) in one write.
  void SendPacket(const coding::Bytes& packet);
  // Receives nCount more bytes onto the end of `bytes`.
  void ReadBytes(coding::Bytes& bytes, std::size_t nCount);
  std::int32_t ReadI32();
  std::uint8_t ReadU8();
  // How long each receive waits from now on (30 s at first).
  void SetReplySeconds(int nSeconds);
  // Waits up to nMilliseconds (>= 0) for bytes from the daemon, or the end of
  // the connection; true when a receive would not block now.
  bool WaitReadable(int nMilliseconds);

 private:
  SOCKET m_socket = INVALID_SOCKET;
  int m_nReplySeconds = 0;
};

// SMS commands 1, 2 and 3; each returns the daemon's reply.
std::int32_t OpenListener(DaemonConnection& conn, std::int32_t nPort, DWORD dwWindow);
std::int32_t CloseListener(DaemonConnection& conn, std::int32_t nPort);
ipc::ReadSmsMsgReply ReadMessage(DaemonConnection& conn, std::int32_t nPort);

// The message as one JSON object without a line end:
// {"port":P,"address":"sms://...","binary":false,"timestamp":T,"text":"..."},
// with "data":"<lower-case hex>" instead of "text" for a binary message.
std::string MessageJson(std::int32_t nPort, const ipc::SmsMsgRecord& msg);

// The message posted to a ListenWindow when its loop is to end.
constexpr UINT kMsgStop = WM_USER + 1;

// Blocks SIGINT and SIGTERM in the calling thread, for a StopPoster to take.
// Call it before any other thread is made, so that every thread keeps them
// blocked.
void BlockStopSignals();

// A window of this process for the listeners' notifications; throws
// ToolError when it cannot be made.
class ListenWindow {
 public:
  ListenWindow();
  ListenWindow(const ListenWindow&) = delete;
  ListenWindow& operator=(const ListenWindow&) = delete;
  ~ListenWindow();

  HWND Get() const { return m_hWnd; }

 private:
  HWND m_hWnd = nullptr;
};

// Posts kMsgStop to the window at the deadline or on SIGINT/SIGTERM (which
// BlockStopSignals blocked), whichever comes first, unless it is destroyed
// before. Without a deadline only a signal ends the loop.
class StopPoster {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StopPoster(HWND hWnd);
  StopPoster(HWND hWnd, Clock::time_point deadline);
  StopPoster(const StopPoster&) = delete;
  StopPoster& operator=(const StopPoster&) = delete;
  ~StopPoster();

  // Moves the deadline (earlier or later); no effect once kMsgStop is posted.
  void SetDeadline(Clock::time_point deadline);
  // True when the deadline, not a signal, ended the loop.
  bool TimedOut() const { return m_bTimedOut; }

 private:
  void Run(HWND hWnd);

  static constexpr Clock::rep kNoDeadline = INT64_MAX;
  std::atomic<Clock::rep> m_deadline{kNoDeadline};  // ticks since the clock's epoch
  std::atomic<bool> m_bDone{false};
  std::atomic<bool> m_bTimedOut{false};
  std::thread m_thread;
};

}  // namespace tools::vm
