// The VM stand-in's push launch: what the VM does when the daemon starts it
// for a MIDlet. It opens a listener for every port whose push registry entry
// names that MIDlet, fetches the messages already stored for those ports and
// then each one the daemon announces, and appends each to the inbox file
// push-inbox.jsonl in the Ostrid_Dir directory, one JSON object a line, as
// `ostrid vm listen --json` prints it. It ends when nothing has arrived for
// kIdleSeconds, closing its listeners.
//
// Several VMs may append to the inbox at once: the file is opened with
// O_APPEND and each line is one write(2), so lines never mix.
//
// Also `ostrid vm install`, which puts this program where the daemon starts
// the VM.
#include "tools/VmPush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "daemon/PushRegistry.h"
#include "daemon/RegUtil.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/window.h"
#include "tools/Command.h"
#include "tools/VmClient.h"

namespace tools {

const char kPushLaunchHelp[] =
    "Started as Ostrid_VM.exe (the daemon's push launch, from the copy that\n"
    "install makes) with each of -SuiteName, -VendorName and -MIDletClass once,\n"
    "in any order: opens a listener for every port whose entry under\n"
    "HKCU\\Software\\Ostrid\\PushRegistry\\sms names that suite, vendor and MIDlet\n"
    "class (value name: the port in decimal; value: filter, suite, vendor and\n"
    "class separated by TABs), reads the messages waiting for those ports and\n"
    "then each one announced, and appends each to push-inbox.jsonl in the\n"
    "Ostrid_Dir directory (\\ when absent) as the object listen --json prints,\n"
    "one a line. Ends when nothing has arrived for 10 s, or on SIGINT/SIGTERM,\n"
    "closing its listeners (exit 0). A port that a live listener holds already\n"
    "is left to it with one line; when that is so for every port, it ends at\n"
    "once (exit 0). Exit 2 on bad arguments; 1 when no entry names the MIDlet,\n"
    "a port could not be opened for another reason and none was, the daemon\n"
    "cannot be reached or the inbox cannot be written.\n"
    "Test hook: the environment variable OSTRID_VM_IDLE_SECONDS (whole seconds,\n"
    "0 allowed) replaces the 10 s; the daemon's environment reaches the VMs it\n"
    "starts.\n";

namespace {

constexpr int kIdleSeconds = 10;
constexpr const char* kIdleSecondsVariable = "OSTRID_VM_IDLE_SECONDS";
constexpr const char* kUsageLine = "usage: Ostrid_VM.exe -SuiteName S -VendorName V -MIDletClass C";

// The push registry of the SMS ports, below HKEY_CURRENT_USER.
const std::u16string kPushRegistryPath = PushRegistryPath(u"sms");

constexpr const WCHAR* kInboxName = u"push-inbox.jsonl";
constexpr const WCHAR* kDefaultInstallDir = u"\\Ostrid";

// A bad command line or environment: exit 2.
struct LaunchUsageError : ToolError {
  explicit LaunchUsageError(const std::string& message) : ToolError(message, 2) {}
};

int Fail(const std::string& message, int nStatus) {
  std::fprintf(stderr, "%s: %s\n", kVmProgramName, message.c_str());
  return nStatus;
}

// ---------------------------------------------------------------------------
// The command line

// The MIDlet the daemon names; the fields 2 to 4 of a push entry.
struct Midlet {
  std::u16string strSuite;
  std::u16string strVendor;
  std::u16string strClass;
};

Midlet ParseArgs(const std::vector<std::string>& args) {
  const char* const kNames[] = {"-SuiteName", "-VendorName", "-MIDletClass"};
  std::optional<std::string> values[3];
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto name = std::find(std::begin(kNames), std::end(kNames), args[i]);
    if (name == std::end(kNames)) throw LaunchUsageError("unexpected argument '" + args[i] + "' (" + kUsageLine + ")");
    std::optional<std::string>& value = values[name - std::begin(kNames)];
    if (value) throw LaunchUsageError(args[i] + " given twice (" + kUsageLine + ")");
    if (i + 1 >= args.size()) throw LaunchUsageError(args[i] + " needs a value (" + kUsageLine + ")");
    value = args[++i];
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!values[i]) throw LaunchUsageError(std::string(kNames[i]) + " missing (" + kUsageLine + ")");
  }
  return {platform::Utf8ToUtf16(*values[0]), platform::Utf8ToUtf16(*values[1]), platform::Utf8ToUtf16(*values[2])};
}

std::chrono::seconds IdleTime() {
  const char* pszValue = std::getenv(kIdleSecondsVariable);
  if (pszValue == nullptr) return std::chrono::seconds(kIdleSeconds);
  try {
    return std::chrono::seconds(vm::ParseInteger(pszValue, 0, 24 * 3600, kIdleSecondsVariable));
  } catch (const ToolError& e) {
    throw LaunchUsageError(e.what());
  }
}

// ---------------------------------------------------------------------------
// The push registry

}  // namespace

std::optional<std::int32_t> PortOfValueName(const std::u16string& strName) {
  if (strName.empty() || strName.size() > 5 || (strName[0] == u'0' && strName.size() > 1)) return std::nullopt;
  std::int32_t nPort = 0;
  for (char16_t c : strName) {
    if (c < u'0' || c > u'9') return std::nullopt;
    nPort = nPort * 10 + (c - u'0');
  }
  if (nPort > 0xFFFF) return std::nullopt;
  return nPort;
}

std::vector<std::u16string> PushRegistryValueNames() {
  HKEY hKey = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kPushRegistryPath.c_str(), 0, KEY_READ, &hKey);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  auto failure = [](const char* what, LONG rc) {
    return ToolError(std::string("cannot ") + what + " HKCU\\" + platform::Utf16ToUtf8(kPushRegistryPath) +
                     ", error=" + std::to_string(rc));
  };
  if (rc != ERROR_SUCCESS) throw failure("open", rc);
  std::vector<std::u16string> names;
  std::u16string buffer(16384, u'\0');  // the longest value name and its terminator
  for (DWORD dwIndex = 0;; ++dwIndex) {
    DWORD cchName = static_cast<DWORD>(buffer.size());
    rc = RegEnumValueW(hKey, dwIndex, buffer.data(), &cchName, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(hKey);
      throw failure("read", rc);
    }
    names.push_back(buffer.substr(0, cchName));
  }
  RegCloseKey(hKey);
  return names;
}

namespace {

// The ports whose push entry names the MIDlet, in ascending order. Each entry
// is read as the daemon reads it; one that cannot be read or split is passed
// over.
std::vector<std::int32_t> PortsOf(const Midlet& midlet) {
  std::vector<std::int32_t> ports;
  for (const std::u16string& strName : PushRegistryValueNames()) {
    std::optional<std::int32_t> nPort = PortOfValueName(strName);
    if (!nPort) continue;
    std::u16string strFilter, strSuite, strVendor, strClass;
    if (GetPushRegistryEntry(u"sms", strName, strFilter, strSuite, strVendor, strClass) == S_OK &&
        strSuite == midlet.strSuite && strVendor == midlet.strVendor && strClass == midlet.strClass) {
      ports.push_back(*nPort);
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// ---------------------------------------------------------------------------
// The inbox

class Inbox {
 public:
  // Opens <Ostrid_Dir>\push-inbox.jsonl for appending, creating it (0600).
  Inbox() {
    std::u16string strDir = GetSettingString(u"Ostrid_Dir");
    if (strDir.empty()) strDir = u"\\";
    const std::u16string strPath = strDir + u"\\" + kInboxName;
    if (!platform::DevicePathToHost(strPath.c_str(), &m_strHostPath)) {
      throw ToolError("the inbox '" + platform::Utf16ToUtf8(strPath) + "' is not a device path");
    }
    // Beneath the root, never through a link, and only a regular file.
    std::string strRelative;
    platform::DevicePathBelowRoot(strPath.c_str(), &strRelative);
    m_fd = platform::OpenDeviceFile(strRelative, O_WRONLY | O_APPEND | O_CREAT).Release();
    if (m_fd < 0) throw ToolError("cannot open " + m_strHostPath + ": " + std::strerror(errno));
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() { ::close(m_fd); }

  // Appends the message's line in one write.
  void Append(std::int32_t nPort, const ipc::SmsMsgRecord& msg) {
    const std::string line = vm::MessageJson(nPort, msg) + "\n";
    ssize_t n = ::write(m_fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      throw ToolError("writing " + m_strHostPath + " failed: " + (n < 0 ? std::strerror(errno) : "short write"));
    }
  }

 private:
  std::string m_strHostPath;
  int m_fd = -1;
};

// ---------------------------------------------------------------------------
// The launch

int Serve(const Midlet& midlet, std::chrono::seconds idle) {
  const std::vector<std::int32_t> ports = PortsOf(midlet);
  if (ports.empty()) {
    throw ToolError("no entry under HKCU\\" + platform::Utf16ToUtf8(kPushRegistryPath) + " names suite '" +
                    platform::Utf16ToUtf8(midlet.strSuite) + "', vendor '" + platform::Utf16ToUtf8(midlet.strVendor) +
                    "', MIDlet class '" + platform::Utf16ToUtf8(midlet.strClass) + "'");
  }
  Inbox inbox;

  // The stop thread takes SIGINT and SIGTERM; every thread made from here on
  // (the window's among them) keeps them blocked.
  vm::BlockStopSignals();
  UINT uNotify = RegisterWindowMessageW(ipc::kMsgNotifyName);
  if (uNotify == 0) throw ToolError("cannot register OstridDaemon/MsgNotify, error=" + std::to_string(GetLastError()));
  vm::ListenWindow window;
  vm::DaemonConnection conn;

  // A port another live listener holds is served already: the daemon
  // launches the VM for it all the same, and the listener gets the message.
  // It is left to that listener with one line, and is no failure.
  std::vector<std::int32_t> opened;
  bool failed = false;
  for (std::int32_t nPort : ports) {
    std::int32_t hr = vm::OpenListener(conn, nPort, HandleToDword(window.Get()));
    if (hr == ipc::kHrOk) {
      opened.push_back(nPort);
    } else if (hr == ipc::kHrAlreadyExists) {
      Fail("port " + std::to_string(nPort) + " is already served by a live listener; left to it", 0);
    } else {
      failed = true;
      Fail("open " + std::to_string(nPort) + ": the daemon answered " + vm::HrText(hr) + " (" + vm::HrMeaning(hr) + ")",
           1);
    }
  }
  if (opened.empty()) return failed ? 1 : 0;
  auto closeAll = [&] {
    for (std::int32_t nPort : opened) {
      try {
        vm::CloseListener(conn, nPort);
      } catch (const ToolError&) {
      }
    }
  };

  try {
    vm::StopPoster stopper(window.Get());
    for (std::int32_t nPort : opened) {
      for (ipc::ReadSmsMsgReply reply; (reply = vm::ReadMessage(conn, nPort)).m_hr == ipc::kHrOk;) {
        inbox.Append(nPort, reply.m_msg);
      }
    }
    stopper.SetDeadline(vm::StopPoster::Clock::now() + idle);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != vm::kMsgStop) {
      if (msg.message != uNotify) continue;
      std::optional<ipc::MsgNotifyParam> note = ipc::SplitMsgNotifyWParam(msg.wParam);
      if (!note || note->m_cKind != ipc::kMsgNotifyKindSms) continue;
      auto port = std::find(opened.begin(), opened.end(), note->m_wPort);
      if (port == opened.end()) continue;
      ipc::ReadSmsMsgReply reply = vm::ReadMessage(conn, *port);
      if (reply.m_hr != ipc::kHrOk) continue;
      inbox.Append(*port, reply.m_msg);
      stopper.SetDeadline(vm::StopPoster::Clock::now() + idle);
    }
  } catch (...) {
    closeAll();
    throw;
  }
  closeAll();
  return 0;
}

// ---------------------------------------------------------------------------
// install

// Makes the directories of a device path one below the other (mode 0700, as
// the device's file calls do).
void CreateDeviceDirectories(const std::u16string& strDir) {
  std::u16string strPath;
  for (std::size_t start = 0; start < strDir.size();) {
    std::size_t end = std::min(strDir.find_first_of(u"\\/", start), strDir.size());
    std::u16string strPart = strDir.substr(start, end - start);
    start = end + 1;
    if (strPart.empty() || strPart == u".") continue;
    strPath += u"\\" + strPart;
    if (CreateDirectoryW(strPath.c_str(), nullptr)) continue;
    DWORD dwError = GetLastError();
    DWORD dwAttributes = GetFileAttributesW(strPath.c_str());
    if (dwError == ERROR_ALREADY_EXISTS && dwAttributes != INVALID_FILE_ATTRIBUTES &&
        (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    throw ToolError("cannot create the directory '" + platform::Utf16ToUtf8(strPath) +
                    "', error=" + std::to_string(dwError));
  }
}

// Copies the rest of src to dst; false with errno set when a read or a
// write fails.
bool CopyAll(int src, int dst) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t nDone = 0; nDone < n;) {
      ssize_t nWritten = ::write(dst, buffer + nDone, static_cast<std::size_t>(n - nDone));
      if (nWritten < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      nDone += nWritten;
    }
  }
}

// Copies the running program to `target` through a temporary file beside it,
// renamed over the target at the end: a VM still running from an older copy
// keeps its file, and no VM starts from a half-written one.
void CopySelfTo(const std::string& target) {
  int src = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (src < 0) throw ToolError(std::string("cannot open /proc/self/exe: ") + std::strerror(errno));
  std::string temp = target + ".XXXXXX";
  int dst = ::mkostemp(temp.data(), O_CLOEXEC);
  if (dst < 0) {
    int nErr = errno;
    ::close(src);
    throw ToolError("cannot create a file beside " + target + ": " + std::strerror(nErr));
  }
  std::string problem;  // what failed; empty while all goes well
  if (!CopyAll(src, dst)) {
    problem = "copying /proc/self/exe to " + temp;
  } else if (::fchmod(dst, 0755) != 0) {
    problem = "setting the mode of " + temp;
  }
  int nErr = errno;
  ::close(src);
  if (::close(dst) != 0 && problem.empty()) {
    problem = "writing " + temp;
    nErr = errno;
  }
  if (problem.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
    problem = "renaming " + temp + " to " + target;
    nErr = errno;
  }
  if (!problem.empty()) {
    ::unlink(temp.c_str());
    throw ToolError(problem + " failed: " + std::strerror(nErr));
  }
}

}  // namespace

int RunPushLaunch(const std::vector<std::string>& args) {
  if (args.size() == 1 && IsHelpArg(args[0])) {
    std::printf("%s\n\n%s", kUsageLine, kPushLaunchHelp);
    return 0;
  }
  try {
    Midlet midlet = ParseArgs(args);
    return Serve(midlet, IdleTime());
  } catch (const LaunchUsageError& e) {
    return Fail(e.what(), e.Status());
  } catch (const ToolError& e) {
    return Fail(e.what(), e.Status());
  }
}

int RunVmInstall(const std::vector<std::string>& args) {
  std::u16string strDir;
  if (args.size() == 2 && args[0] == "--dir") {
    strDir = platform::Utf8ToUtf16(args[1]);
  } else if (args.empty()) {
    strDir = GetSettingString(u"Ostrid_Dir");
    if (strDir.empty()) strDir = kDefaultInstallDir;
  } else {
    throw ToolError("usage: ostrid vm install [--dir DEVICEPATH] (see ostrid vm --help)");
  }
  const std::u16string strTarget = strDir + u"\\" + platform::Utf8ToUtf16(kVmProgramName);
  std::string target;
  if (!platform::DevicePathToHost(strTarget.c_str(), &target)) {
    throw ToolError("bad device path '" + platform::Utf16ToUtf8(strDir) + "' (see ostrid vm --help)");
  }
  CreateDeviceDirectories(strDir);
  CopySelfTo(target);
  std::printf("%s\n", target.c_str());
  return 0;
}

}  // namespace tools
