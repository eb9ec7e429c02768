// ostrid vm: the VM stand-in's SMS commands. `listen` does what the VM does
// for its SMS ports: it opens a listener per port with a window of its own,
// reads each message the daemon announces with "OstridDaemon/MsgNotify" and
// prints it, and closes its listeners when it ends. The other subcommands
// send one SMS command each and print the daemon's reply exactly; `send` and
// `wait` are the wireless-messaging test kit's commands; `install` puts a
// copy of this program where the daemon starts the VM for a push launch
// (tools/VmPush.cpp).
//
// The daemon's address comes from the registry value OstridDaemon under
// HKCU\Software\Ostrid (the device's address, port 27021, when it is absent). The connection,
// the commands, the message's JSON form, the window and the stop thread are
// shared with the push launch through tools/VmClient.h and defined here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "daemon/StatusSnapshot.h"
#include "daemon/WinMain.h"
#include "daemon/WmaUrl.h"
#include "platform/coding.h"
#include "platform/device.h"
#include "platform/device_paths.h"
#include "platform/errors.h"
#include "platform/window.h"
#include "platform/winsock.h"
#include "tools/Command.h"
#include "tools/VmClient.h"
#include "tools/VmPush.h"
#include "utils/WString.h"

namespace {

using tools::vm::CloseListener;
using tools::vm::DaemonConnection;
using tools::vm::HrMeaning;
using tools::vm::HrText;
using tools::vm::kMaxReplyField;
using tools::vm::kWaitReplySeconds;
using tools::vm::ListenWindow;
using tools::vm::MessageJson;
using tools::vm::OpenListener;
using tools::vm::ParseInteger;
using tools::vm::ReadMessage;
using tools::vm::StopPoster;
using tools::vm::ToolError;
using tools::vm::WideFromUtf8;

constexpr const char* kDescription =
    "Speaks the VM's SMS commands to the daemon at the address in the registry\n"
    "value OstridDaemon (HKCU\\Software\\Ostrid; when absent, the device's\n"
    "address, 127.0.0.1 unless radio/address names another, on port 27021).\n"
    "\n"
    "  listen     create a window, open a listener for each PORT with it, print\n"
    "             each message announced to it, close the listeners at the end.\n"
    "             Ends after N messages (--count), after S seconds (--timeout, a\n"
    "             decimal such as 0.5; exit 1 when --count was not reached), or on\n"
    "             SIGINT/SIGTERM.\n"
    "  open       open a listener for PORT notifying window HWND (decimal or 0x..)\n"
    "  close      close the listener of PORT\n"
    "  read       fetch (and remove) the lowest stored message for PORT\n"
    "  find-port  the store index of the lowest message for PORT, or -1\n"
    "  find-time  the store index of the lowest message with TIMESTAMP (ms since\n"
    "             1970), or -1\n"
    "  recorded   whether TIMESTAMP was recorded: 1 or 0\n"
    "  send       the test kit's SendSmsMsg: send the text T, or the bytes HEX,\n"
    "             to URL (sms://NUMBER:PORT)\n"
    "  wait       the test kit's WaitForSmsMsg: wait (up to 5 minutes, or S\n"
    "             seconds with --timeout) for the next message for the port of\n"
    "             URL (sms://:PORT) and take it\n"
    "  install    copy this program to DEVICEPATH\\Ostrid_VM.exe (default: the\n"
    "             setting Ostrid_Dir, else \\Ostrid), mode 0755, creating the\n"
    "             directories, and print the copy's host path. The daemon starts\n"
    "             that file for a push launch.\n"
    "\n"
    "PORT is 1 to 65535.\n"
    "open, close and read print the daemon's result code as 0x%08X and exit 1\n"
    "when it is a failure; read then prints the message as 'name: value' lines,\n"
    "or with --json one object: {\"port\":P,\"address\":\"sms://...\",\"binary\":false,\n"
    "\"timestamp\":T,\"text\":\"...\"} (\"data\":\"hex\" for binary). listen prints the\n"
    "same, one object a line with --json. send and wait print the daemon's status\n"
    "byte (00 or FF) and exit 1 on FF; wait then prints the message as read does\n"
    "(with --json only the object).\n"
    "\n"
    "Once listen has opened its listeners it prints 'ostrid: listening on PORT...'\n"
    "on standard error; once the daemon has armed wait's wait (a message for the\n"
    "port sent from then on is taken), wait prints 'ostrid: waiting on URL'. With\n"
    "--ready-file PATH they also make the file PATH at that moment, holding the\n"
    "ports (listen) or the URL (wait) and a line end: a script starts the command\n"
    "in the background and sends once PATH exists. Remove PATH first: the command\n"
    "removes a leftover as it starts, but maybe after the script has looked. PATH\n"
    "is written under another name in its folder and renamed onto PATH (replacing\n"
    "whatever is there, never following a link), so it appears complete; it stays\n"
    "when the command ends. A wait that --timeout ended exits 1; the daemon's wait\n"
    "stays armed up to 5 minutes from its start (it takes the port's next\n"
    "message, and other waits are refused until then).\n";

int RunVm(const std::vector<std::string>& allArgs);
std::string VerbUsage(const tools::Verb& verb, const tools::ParseProblem& problem);
std::string VerbUsage(const tools::Verb& verb, const tools::ParseProblem& problem);

const tools::Option kJson{"--json"};

const tools::Command kVm{
    .name = "vm",
    .summary = "the VM stand-in: SMS listeners and stored messages",
    .verbs = {{.name = "listen",
               .operands = "PORT...",
               .options = {{"--count", "N"}, {"--timeout", "S"}, kJson, {"--ready-file", "PATH"}}},
              {.name = "open", .operands = "PORT HWND", .maxOperands = 2},
              {.name = "close", .operands = "PORT", .maxOperands = 1},
              {.name = "read", .operands = "PORT", .options = {kJson}, .maxOperands = 1},
              {.name = "find-port", .operands = "PORT", .maxOperands = 1},
              {.name = "find-time", .operands = "TIMESTAMP", .maxOperands = 1},
              {.name = "recorded", .operands = "TIMESTAMP", .maxOperands = 1},
              {.name = "send",
               .options = {{"--text", "T"}, {"--hex", "HEX"}},
               .synopsis = "URL (--text T | --hex HEX)"},
              {.name = "wait",
               .operands = "URL",
               .options = {kJson, {"--timeout", "S"}, {"--ready-file", "PATH"}},
               .maxOperands = 1},
              {.name = "install", .options = {{"--dir", "DEVICEPATH"}}, .maxOperands = 0}},
    .description = kDescription,
    .moreUsage = "Ostrid_VM.exe -SuiteName S -VendorName V -MIDletClass C",
    .run = RunVm,
    .ownHelp = true,
    .problemText = VerbUsage,
};

constexpr const char* kHint = " (see ostrid vm --help)";

// A command-line problem: the one line ends with where the help is.
[[noreturn]] void BadUsage(const std::string& problem) { throw ToolError(problem + kHint); }

// ParseInteger with the help hint.
std::int64_t ParseArg(const std::string& text, std::int64_t min, std::int64_t max, const char* what) {
  try {
    return ParseInteger(text, min, max, what);
  } catch (const ToolError& e) {
    BadUsage(e.what());
  }
}

std::int32_t ParsePort(const std::string& text) {
  std::uint16_t wPort = 0;
  if (!tools::ParsePort(text, &wPort)) BadUsage("bad port '" + text + "' (1 to 65535)");
  return wPort;
}

std::int64_t ParseTimestamp(const std::string& text) { return ParseArg(text, INT64_MIN, INT64_MAX, "time stamp"); }

// The usage lines of the help, for `ostrid vm` without a verb.
std::string ShortUsage() {
  const std::string usage = tools::HelpText(kVm);
  return usage.substr(0, usage.find("\n\n") + 1);
}

void PrintMessage(std::int32_t nPort, const ipc::SmsMsgRecord& msg, bool bJson) {
  if (bJson) {
    std::printf("%s\n", MessageJson(nPort, msg).c_str());
  } else {
    // For people: yes/no, and the time stamp as local time (--json keeps the number).
    std::printf("port: %d\naddress: %s\nbinary: %s\ntimestamp: %s\n", nPort, msg.m_strAddress.c_str(),
                msg.m_bIsBinary ? "yes" : "no", tools::LocalIsoTime(msg.m_llTimestamp).c_str());
    if (msg.m_bIsBinary) {
      std::printf("data: %s\n", tools::vm::Hex(msg.m_payload).c_str());
    } else {
      std::printf("text: %s\n", std::string(msg.m_payload.begin(), msg.m_payload.end()).c_str());
    }
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Readiness: one stderr line, and the ready file

// The file a script waits for (--ready-file). Made ready in two steps so that
// every problem with PATH shows before the daemon is asked anything: the
// constructor removes PATH and creates the file under a name of its own in
// PATH's folder; Announce writes it and renames it onto PATH. Without Announce
// the temporary file is removed again.
class ReadyFile {
 public:
  explicit ReadyFile(std::optional<std::string> path) : m_path(std::move(path)) {
    if (!m_path) return;
    if (m_path->empty() || m_path->back() == '/') BadUsage("bad --ready-file '" + *m_path + "' (a file's path)");
    if (::unlink(m_path->c_str()) != 0 && errno != ENOENT) Fail("cannot remove");
    const std::size_t slash = m_path->rfind('/');
    m_temp = (slash == std::string::npos ? std::string() : m_path->substr(0, slash + 1)) + ".ostrid-ready.XXXXXX";
    // mkstemp creates it exclusively (O_EXCL): nothing planted is followed.
    m_fd = ::mkstemp(m_temp.data());
    if (m_fd < 0) Fail("cannot create a file beside");
  }
  ReadyFile(const ReadyFile&) = delete;
  ReadyFile& operator=(const ReadyFile&) = delete;
  ~ReadyFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
      ::unlink(m_temp.c_str());
    }
  }

  // Prints "ostrid: <what>" on standard error and makes PATH hold `content`
  // and a line end.
  void Announce(const std::string& what, const std::string& content) {
    std::fprintf(stderr, "ostrid: %s\n", what.c_str());
    std::fflush(stderr);
    if (m_fd < 0) return;
    const std::string text = content + "\n";
    const bool bWritten = ::write(m_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool bClosed = ::close(m_fd) == 0;
    m_fd = -1;
    // rename replaces a link at PATH itself, never its target.
    if (!bWritten || !bClosed || ::rename(m_temp.c_str(), m_path->c_str()) != 0) {
      const int nErr = errno;
      ::unlink(m_temp.c_str());
      errno = nErr;
      Fail("cannot write");
    }
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw ToolError(std::string(what) + " the ready file " + *m_path + ": " + std::strerror(errno) +
                    " (give --ready-file a path in a folder you can write)");
  }

  std::optional<std::string> m_path;
  std::string m_temp;
  int m_fd = -1;
};

// Whether the live daemon says it has armed a test kit's wait for nPort
// (run/test-kit-wait, daemon/StatusSnapshot.h). A file a dead daemon left is
// not believed. *pUnreadable is set when the name holds something that is no
// regular file (OpenDeviceFile said so on standard error once).
bool WaitIsArmed(std::int32_t nPort, bool* pUnreadable) {
  platform::UniqueFd fd = platform::OpenDeviceFile(platform::paths::kTestKitWait, O_RDONLY);
  if (!fd.Valid()) {
    *pUnreadable = errno != ENOENT;
    return false;
  }
  char buf[512];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n <= 0) return false;
  std::optional<status::ArmedWait> armed = status::DecodeArmedWait(std::string(buf, static_cast<std::size_t>(n)));
  if (!armed || armed->nPort != nPort) return false;
  HWND hDaemon = FindWindowW(kDaemonWindowClass, nullptr);
  return hDaemon != nullptr && armed->dwDaemonWindow == HandleToDword(hDaemon);
}

// The --timeout of `parsed` in milliseconds, or `fallback`.
DWORD TimeoutOf(const tools::ParsedArgs& parsed, DWORD fallback) {
  if (std::optional<std::string> text = parsed.Value("--timeout")) {
    DWORD dwMilliseconds = 0;
    if (!tools::ParseSeconds(*text, &dwMilliseconds)) BadUsage("bad --timeout '" + *text + "'");
    return dwMilliseconds;
  }
  return fallback;
}

// ---------------------------------------------------------------------------
// listen

int RunListen(const std::vector<std::string>& args) {
  tools::ParsedArgs parsed;
  if (std::optional<tools::ParseProblem> problem = tools::ParseArgs(*tools::FindVerb(kVm, "listen"), args, 0,
                                                                    &parsed)) {
    if (problem->kind == tools::ParseProblem::kUnknownOption) BadUsage("unknown option '" + problem->arg + "'");
    BadUsage(problem->arg + " needs a value");
  }
  std::vector<std::int32_t> ports;
  for (const std::string& port : parsed.operands) ports.push_back(ParsePort(port));
  std::optional<long long> count;
  if (std::optional<std::string> text = parsed.Value("--count")) count = ParseArg(*text, 0, 100000000, "count");
  std::optional<DWORD> timeoutMilliseconds;
  if (parsed.Has("--timeout")) timeoutMilliseconds = TimeoutOf(parsed, 0);
  const bool bJson = parsed.Has("--json");
  if (ports.empty()) BadUsage("listen needs at least one PORT");
  ReadyFile ready(parsed.Value("--ready-file"));

  // The stop thread takes SIGINT and SIGTERM; every thread made from here on
  // (the window's among them) keeps them blocked.
  tools::vm::BlockStopSignals();

  UINT uNotify = RegisterWindowMessageW(ipc::kMsgNotifyName);
  if (uNotify == 0) throw ToolError("cannot register OstridDaemon/MsgNotify, error=" + std::to_string(GetLastError()));
  ListenWindow window;
  DaemonConnection conn;

  std::vector<std::int32_t> opened;
  auto closeAll = [&] {
    for (std::int32_t nPort : opened) {
      try {
        CloseListener(conn, nPort);
      } catch (const ToolError&) {
      }
    }
    opened.clear();
  };
  for (std::int32_t nPort : ports) {
    std::int32_t hr = OpenListener(conn, nPort, HandleToDword(window.Get()));
    if (hr != 0) {
      closeAll();
      throw ToolError("open " + std::to_string(nPort) + ": the daemon answered " + HrText(hr) + " (" + HrMeaning(hr) +
                      ")");
    }
    opened.push_back(nPort);
  }
  std::string portList;
  for (std::int32_t nPort : ports) {
    if (!portList.empty()) portList += ' ';
    portList += std::to_string(nPort);
  }
  try {
    ready.Announce("listening on " + portList, portList);
  } catch (...) {
    closeAll();
    throw;
  }

  long long nPrinted = 0;
  bool bTimedOut = false;
  try {
    std::optional<StopPoster> stopper;
    if (timeoutMilliseconds) {
      stopper.emplace(window.Get(), StopPoster::Clock::now() + std::chrono::milliseconds(*timeoutMilliseconds));
    } else {
      stopper.emplace(window.Get());
    }
    MSG msg;
    while (!count || nPrinted < *count) {
      if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
      if (msg.message == tools::vm::kMsgStop) break;
      if (msg.message != uNotify) continue;
      std::optional<ipc::MsgNotifyParam> note = ipc::SplitMsgNotifyWParam(msg.wParam);
      if (!note || note->m_cKind != ipc::kMsgNotifyKindSms) continue;
      for (std::int32_t nPort : ports) {
        if (static_cast<std::uint16_t>(nPort) != note->m_wPort) continue;
        ipc::ReadSmsMsgReply reply = ReadMessage(conn, nPort);
        if (reply.m_hr == ipc::kHrOk) {
          PrintMessage(nPort, reply.m_msg, bJson);
          ++nPrinted;
        }
        break;
      }
    }
    bTimedOut = stopper->TimedOut();
  } catch (...) {
    closeAll();
    throw;
  }
  closeAll();
  if (count && nPrinted < *count && bTimedOut) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", *timeoutMilliseconds / 1000.0);
    throw ToolError(std::string("timed out after ") + seconds + " s with " + std::to_string(nPrinted) + " of " +
                    std::to_string(*count) + " messages");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// One command each

// A command-line problem of a verb read by ParseOrThrow is its usage line
// (listen words its own problems).
std::string VerbUsage(const tools::Verb& verb, const tools::ParseProblem&) {
  return "usage: " + tools::UsageLine(kVm, verb);
}

// The verb's arguments read by its declaration, with exactly nCount
// operands; otherwise the usage line.
tools::ParsedArgs ExpectArgs(const char* verbName, const std::vector<std::string>& args, std::size_t nCount) {
  const tools::Verb& verb = *tools::FindVerb(kVm, verbName);
  tools::ParsedArgs parsed = tools::ParseOrThrow(kVm, verb, args, 0);
  if (parsed.operands.size() != nCount) BadUsage("usage: " + tools::UsageLine(kVm, verb));
  return parsed;
}

int PrintResult(const std::string& what, std::int32_t hr) {
  std::printf("%s\n", HrText(hr).c_str());
  std::fflush(stdout);
  if (hr == 0) return 0;
  throw tools::ToolError(what + ": the daemon answered " + HrText(hr) + " (" + HrMeaning(hr) + ")");
}

// ---------------------------------------------------------------------------
// The test kit's commands

std::string StatusText(std::uint8_t cStatus) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(cStatus));
  return buf;
}

int PrintStatus(const std::string& what, std::uint8_t cStatus) {
  std::printf("%s\n", StatusText(cStatus).c_str());
  std::fflush(stdout);
  if (cStatus == ipc::kStatusOk) return 0;
  throw tools::ToolError(what + ": the daemon answered " + StatusText(cStatus) + " (failure)");
}

coding::Bytes ParseHex(const std::string& text) {
  coding::Bytes bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits.push_back(c);
  }
  auto value = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    BadUsage("bad hex '" + text + "'");
  };
  if (digits.size() % 2 != 0) BadUsage("bad hex '" + text + "'");
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(value(digits[i]) * 16 + value(digits[i + 1])));
  }
  return bytes;
}

// send URL (--text T | --hex HEX)
int RunSend(const std::vector<std::string>& args) {
  const tools::ParsedArgs parsed = ExpectArgs("send", args, 1);
  const std::vector<std::string> texts = parsed.Values("--text"), hexes = parsed.Values("--hex");
  if (texts.size() + hexes.size() != 1) BadUsage("usage: " + tools::UsageLine(kVm, *tools::FindVerb(kVm, "send")));
  ipc::SendSmsMsgRequest request;
  request.m_strAddress = parsed.operands[0];
  if (!texts.empty()) {
    request.m_cBinary = ipc::kBinaryFlagText;
    request.m_payload.assign(texts[0].begin(), texts[0].end());
  } else {
    request.m_cBinary = ipc::kBinaryFlagBinary;
    request.m_payload = ParseHex(hexes[0]);
  }
  DaemonConnection conn;
  conn.SendPacket(ipc::EncodeSendSmsMsgRequest(request));
  return PrintStatus("send " + request.m_strAddress, conn.ReadU8());
}

// wait URL [--json] [--timeout S] [--ready-file PATH]: announces the wait
// once the daemon has armed it, then receives the reply field by field, as
// the protocol's framing steps say.
int RunWait(const std::vector<std::string>& args) {
  constexpr const char* kWaitUsage = "usage: ostrid vm wait URL [--json] [--timeout S] [--ready-file PATH]";
  tools::ParsedArgs parsed;
  if (tools::ParseArgs(*tools::FindVerb(kVm, "wait"), args, 0, &parsed) || parsed.operands.size() != 1) {
    BadUsage(kWaitUsage);
  }
  const std::string& url = parsed.operands[0];
  const bool bJson = parsed.Has("--json");
  const DWORD dwTimeout = TimeoutOf(parsed, static_cast<DWORD>(kWaitReplySeconds) * 1000);
  ReadyFile ready(parsed.Value("--ready-file"));
  // The port the daemon arms; -1 for an address it will refuse (it then ends
  // the connection, which the receive below reports).
  std::int32_t nPort = -1;
  try {
    nPort = WmaUrl(WideFromUtf8(url)).GetPortNumber();
  } catch (...) {
  }

  DaemonConnection conn;
  conn.SetReplySeconds(kWaitReplySeconds);
  conn.SendPacket(ipc::EncodeWaitForSmsMsgRequest(url));
  // Until the reply begins: look for the armed wait every 20 ms, then only
  // wait for the reply, up to the time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
  bool bLooking = nPort >= 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", dwTimeout / 1000.0);
      throw ToolError(std::string("timed out after ") + seconds + " s waiting on " + url +
                      " (the daemon's wait lasts up to 5 minutes from its start and takes the port's next message)");
    }
    const int nSlice = static_cast<int>(std::min<long long>(left.count(), bLooking ? 20 : INT32_MAX));
    if (conn.WaitReadable(nSlice)) break;
    bool bUnreadable = false;
    if (bLooking && WaitIsArmed(nPort, &bUnreadable)) {
      ready.Announce("waiting on " + url, url);
      bLooking = false;
    }
    if (bUnreadable) bLooking = false;
  }

  coding::Bytes bytes;
  for (std::size_t nEnd; (nEnd = ipc::WaitForSmsMsgReplyNextFieldEnd(bytes)) > bytes.size();) {
    if (nEnd - bytes.size() > kMaxReplyField) throw ToolError("the daemon's reply is implausibly long");
    conn.ReadBytes(bytes, nEnd - bytes.size());
  }
  ipc::WaitForSmsMsgReply reply;
  if (ipc::DecodeWaitForSmsMsgReply(bytes, &reply) != ipc::DecodeStatus::kOk) {
    throw ToolError("the daemon's reply is malformed");
  }
  if (reply.m_cStatus != ipc::kStatusOk) return PrintStatus("wait " + url, reply.m_cStatus);
  if (!bJson) std::printf("%s\n", StatusText(reply.m_cStatus).c_str());
  PrintMessage(nPort, reply.m_msg, bJson);
  return 0;
}

// ---------------------------------------------------------------------------
// Dispatch

int RunVm(const std::vector<std::string>& allArgs) {
  if (allArgs.empty()) {
    std::fprintf(stderr, "%s(see ostrid vm --help)\n", ShortUsage().c_str());
    return 1;
  }
  if (tools::WantsHelp(allArgs)) {
    std::printf("%s\n%s", tools::HelpText(kVm).c_str(), tools::kPushLaunchHelp);
    return 0;
  }
  const std::string& verb = allArgs[0];
  std::vector<std::string> args(allArgs.begin() + 1, allArgs.end());
  // Every verb but install talks to the device's daemon, which a missing root
  // cannot have: a mistyped OSTRID_DEVICE is said so, and not made.
  if (verb != "install") tools::RequireExistingDevice();
  {
    if (verb == "listen") return RunListen(args);
    if (verb == "send") return RunSend(args);
    if (verb == "wait") return RunWait(args);
    if (verb == "install") return tools::RunVmInstall(args);
    if (verb == "open") {
      const std::vector<std::string> operands = ExpectArgs("open", args, 2).operands;
      std::int32_t nPort = ParsePort(operands[0]);
      auto dwWindow = static_cast<DWORD>(ParseArg(operands[1], 0, UINT32_MAX, "window handle"));
      DaemonConnection conn;
      return PrintResult("open " + operands[0], OpenListener(conn, nPort, dwWindow));
    }
    if (verb == "close") {
      const std::vector<std::string> operands = ExpectArgs("close", args, 1).operands;
      std::int32_t nPort = ParsePort(operands[0]);
      DaemonConnection conn;
      return PrintResult("close " + operands[0], CloseListener(conn, nPort));
    }
    if (verb == "read") {
      const tools::ParsedArgs parsed = ExpectArgs("read", args, 1);
      const bool bJson = parsed.Has("--json");
      std::int32_t nPort = ParsePort(parsed.operands[0]);
      DaemonConnection conn;
      ipc::ReadSmsMsgReply reply = ReadMessage(conn, nPort);
      if (reply.m_hr != ipc::kHrOk) return PrintResult("read " + parsed.operands[0], reply.m_hr);
      if (!bJson) std::printf("%s\n", HrText(reply.m_hr).c_str());
      PrintMessage(nPort, reply.m_msg, bJson);
      return 0;
    }
    if (verb == "find-port" || verb == "find-time" || verb == "recorded") {
      const std::string operand = ExpectArgs(verb.c_str(), args, 1).operands[0];
      ipc::SmsRequest request{.m_cCommand = ipc::kCmdFindSmsMsgByDstPort};
      if (verb == "find-port") {
        request.m_nPort = ParsePort(operand);
      } else {
        request.m_llTimestamp = ParseTimestamp(operand);
        request.m_cCommand = verb == "find-time" ? ipc::kCmdFindSmsMsgByTimestamp : ipc::kCmdIsTimestampRecorded;
      }
      DaemonConnection conn;
      conn.SendRequest(request);
      if (request.m_cCommand == ipc::kCmdIsTimestampRecorded) {
        std::printf("%u\n", static_cast<unsigned>(conn.ReadU8()));
      } else {
        std::printf("%d\n", conn.ReadI32());
      }
      return 0;
    }
    throw tools::UsageError("vm", "unknown vm command '" + verb + "'");
  }
}

const tools::CommandRegistration kRegistration(kVm);

}  // namespace
