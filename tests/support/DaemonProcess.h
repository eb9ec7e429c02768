// Test support for driving a real daemon: start `ostrid-daemon` on a fresh
// device root with chosen registry settings, wait until it listens, stop it
// with SIGTERM and collect its exit status, read its UTF-16LE trace log and
// its debug output; and a raw TCP client that sends and receives exact bytes
// with time-outs.
//
// Contract: as in TestSupport.h, every helper reports its own failures
// through GoogleTest (ADD_FAILURE) and returns a failure value instead of
// throwing. A DaemonProcess must be destroyed before the TempDevice it runs
// on (declare it after the device); its destructor stops a daemon that still
// runs. The daemon's IPC port is fixed, so tests that start one belong in a
// *_e2e_test.cpp file (run in a private network namespace).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/IpcProtocol.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// The daemon's fixed IPC endpoint.
inline constexpr const char* kDaemonHost = "127.0.0.1";
inline constexpr int kDaemonPort = ipc::kPort;

// A value under HKCU\Software\Ostrid, written before the daemon starts: a
// REG_DWORD, or a REG_SZ given as UTF-8 (stored with its terminator).
struct DaemonSetting {
  std::string name;
  std::variant<std::uint32_t, std::string> value;
};

// The settings most tests want: TraceLog 1 and Ostrid_Dir "\Ostrid", so the
// log is fs/Ostrid/OstridDaemon.log.txt.
std::vector<DaemonSetting> LoggingSettings();

// The daemon built with the tests (the test executables know its path).
#ifdef OSTRID_DAEMON_PATH
#define OSTRID_TEST_DAEMON_PROGRAM OSTRID_DAEMON_PATH
#else
#define OSTRID_TEST_DAEMON_PROGRAM ""
#endif

struct DaemonOptions {
  // The program to start; empty when the daemon is not part of the build.
  std::string program = OSTRID_TEST_DAEMON_PROGRAM;
  std::vector<DaemonSetting> settings = LoggingSettings();
  // Changes to the daemon's environment (OSTRID_DEVICE comes from the device).
  EnvOverrides env;
  // Programs and arguments put before the daemon's path (for example
  // {"unshare", "-m", "--"}); empty: the daemon is started directly.
  std::vector<std::string> launcher;
  // Starts the daemon with SIGTERM and SIGINT blocked, so that a signal sent
  // at once waits until the daemon takes it (instead of ending a process that
  // has not begun to run the daemon's code).
  bool blockStopSignals = false;
};

// How a process ended.
struct ExitResult {
  int exitStatus = -1;    // its exit status, or -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // still running at the time-out (then killed with SIGKILL)
};

class DaemonProcess {
 public:
  // Writes the settings into the device's registry; when Ostrid_Dir is among
  // them, creates that directory in the device's file system.
  explicit DaemonProcess(const TempDevice& device, DaemonOptions options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the daemon (DaemonOptions::program) with standard output and error
  // going to DebugOutputPath(). False when it cannot be started or one of
  // this object's daemons still runs.
  bool Start();
  // Waits until OstridDaemonStartedEvent is set while a daemon window lives.
  // False when the daemon ended first or the time-out passed.
  bool WaitStarted(int timeoutSeconds = 30);
  // Start and WaitStarted.
  bool StartAndWait(int timeoutSeconds = 30);

  // True while the started process has not ended.
  bool Running();
  pid_t Pid() const { return m_pid; }

  // Waits for the daemon to end by itself; SIGKILL after the time-out.
  ExitResult WaitExit(int timeoutSeconds = 30);
  // Sends SIGTERM and waits as WaitExit does.
  ExitResult Stop(int timeoutSeconds = 30);

  // The trace log file on the host, whether it exists, and its text as UTF-8
  // (a missing byte-order mark is a test failure).
  std::string LogPath() const;
  bool LogExists() const;
  std::string LogText() const;
  // Everything the daemon wrote to standard output and error (its debug
  // output), as UTF-8, without the time stamp before each line; and the same
  // with the stamps.
  const std::string& DebugOutputPath() const { return m_stderrPath; }
  std::string DebugOutput() const;
  std::string RawDebugOutput() const;

  // Waits until the log, or the debug output, holds `text` at least `count`
  // times. False at the time-out.
  bool WaitForLog(const std::string& text, int timeoutSeconds = 30, std::size_t count = 1) const;
  bool WaitForDebugOutput(const std::string& text, int timeoutSeconds = 30, std::size_t count = 1) const;

 private:
  const TempDevice& m_device;
  DaemonOptions m_options;
  std::string m_logDir;  // Ostrid_Dir as a device path ("" when not set)
  std::string m_stderrPath;
  pid_t m_pid = -1;
  bool m_reaped = true;
  ExitResult m_exit;
};

// How often `text` occurs in `haystack`.
std::size_t CountOf(const std::string& haystack, const std::string& text);

// The REG_SZ value under HKCU\Software\Ostrid as UTF-8, or nullopt.
std::optional<std::string> ReadOstridString(const std::string& name);

// Bytes from hexadecimal text ("02 01 88 13"; blanks ignored) and back
// ("02 01 88 13").
std::vector<std::uint8_t> Bytes(const std::string& hex);
std::string Hex(const std::vector<std::uint8_t>& bytes);

// A TCP socket listening on 127.0.0.1 at a port the system chooses, which
// goes to *pPort; -1 (with a test failure) when it cannot be made.
int ListenOnLoopback(int backlog, int* pPort);

// A raw TCP client with time-outs on every call.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(TcpClient&& other) noexcept;
  TcpClient& operator=(TcpClient&& other) noexcept;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to host:port. False (no test failure) when refused or at the
  // time-out, so callers can wait for a server.
  bool Connect(const std::string& host = kDaemonHost, int port = kDaemonPort, int timeoutMs = 10000);
  bool Connected() const { return m_fd >= 0; }
  // The local port of the connection (what the daemon logs as the client's).
  int LocalPort() const;

  // Sends all bytes; false (with a test failure) when they cannot be sent
  // within the time-out.
  bool Send(const std::vector<std::uint8_t>& bytes, int timeoutMs = 10000);
  // Receives exactly `count` bytes; nullopt when the connection ends or the
  // time-out passes first (the bytes that did arrive are dropped).
  std::optional<std::vector<std::uint8_t>> Receive(std::size_t count, int timeoutMs = 10000);
  // Waits until the peer closes the connection (or resets it); true when it
  // did within the time-out. Bytes that arrive meanwhile go to *pReceived.
  bool WaitClosed(int timeoutMs = 10000, std::vector<std::uint8_t>* pReceived = nullptr);
  // True when no byte arrives and the connection stays open for `ms`.
  bool QuietFor(int ms);

  // Ends the sending direction (the peer reads the end of the stream) while
  // the connection stays open for receiving.
  void ShutdownSend();
  // Closes the connection (an orderly close; with `reset`, an RST).
  void Close(bool reset = false);

 private:
  int m_fd = -1;
};

// Connects to the daemon, sends `request`, ends the sending direction and
// collects what comes back until the daemon closes the connection. nullopt
// when the daemon keeps it open past `timeoutMs` (or no connection could be
// made, which is a test failure). The connection's local port, what the
// daemon logs as the client's, goes to *pLocalPort when given.
std::optional<std::vector<std::uint8_t>> SendAndHalfClose(const std::vector<std::uint8_t>& request,
                                                          int timeoutMs = 10000, int* pLocalPort = nullptr);

#ifdef OSTRID_TOOL_PATH
// Waits until a simulated network started on the device (`ostrid radio
// serve`) answers on its socket. True once it does.
inline bool WaitForRadioServing() {
  return Eventually([] { return RunTool({"radio", "fault", "clear"}).exitStatus == 0; });
}

// Waits until the daemon's receive handle has registered with the simulated
// network (`ostrid daemon wait-registered`). The daemon's first attempt comes
// 2 s after its start. True once it has; false, with a test failure, on
// another error or after `timeoutSeconds`.
// (Inline: it runs the tool, whose path only the test programs know.)
inline bool WaitForRadioRegistration(int timeoutSeconds = 60) {
  RunResult wait = RunTool({"daemon", "wait-registered", "--timeout", std::to_string(timeoutSeconds)});
  if (wait.exitStatus == 0) return true;
  ADD_FAILURE() << "the daemon did not register with the radio: " << wait.err;
  return false;
}
#endif

}  // namespace testsupport
