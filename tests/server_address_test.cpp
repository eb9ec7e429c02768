// The choice of the server's bind address: the private-address rule, the
// host's address list in the resolver's order, and test-kit mode with and
// without a desktop connection window.
//
// The cases that depend on the host's addresses run in a child process with
// a private host name, /etc/hosts and network of its own (user, mount, UTS
// and network namespaces), so the resolver gives exactly the addresses the
// case lists. Where the system allows no namespaces they are skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "daemon/ServerAddress.h"
#include "platform/device_address.h"
#include "platform/window.h"
#include "tests/support/TestSupport.h"

using testsupport::DebugCapture;
using testsupport::TempDevice;

namespace {

constexpr const char* kHostName = "ostrid-test-host";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Moves the calling (single-threaded) process into namespaces of its own
// where the host is called kHostName and /etc/hosts holds exactly `hosts`
// (the resolver reads only that file). False with a message on stderr when
// the system does not allow it.
bool IsolateResolver(const std::string& hosts) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0) {
    std::perror("unshare");
    return false;
  }
  if (!WriteFile("/proc/self/setgroups", "deny") ||
      !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    std::fprintf(stderr, "cannot map the user into its namespace\n");
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount private");
    return false;
  }
  char hostsPath[] = "/tmp/ostrid-hosts-XXXXXX";
  char nssPath[] = "/tmp/ostrid-nss-XXXXXX";
  int hostsFd = mkstemp(hostsPath);
  int nssFd = mkstemp(nssPath);
  if (hostsFd < 0 || nssFd < 0) return false;
  close(hostsFd);
  close(nssFd);
  bool bOk = WriteFile(hostsPath, hosts) && WriteFile(nssPath, "hosts: files\n") &&
             mount(hostsPath, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (bOk && access("/etc/nsswitch.conf", F_OK) == 0) {
    bOk = mount(nssPath, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
  }
  unlink(hostsPath);
  unlink(nssPath);
  if (!bOk || sethostname(kHostName, std::strlen(kHostName)) != 0) {
    std::perror("isolating /etc/hosts or the host name");
    return false;
  }
  return true;
}

// Whether a child process may make the namespaces IsolateResolver needs.
bool NamespacesAllowed() {
  pid_t pid = fork();
  if (pid == 0) _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string HostsFor(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) text += a + " " + kHostName + "\n";
  return text;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& s : list) text += (text.empty() ? "" : ",") + s;
  return text;
}

// One test-kit mode case: the host's addresses, the RunWmaTck value (none:
// absent), whether an "ActiveSync" window exists, and what must come out.
struct ServerIpCase {
  const char* name;
  std::vector<std::string> hostAddresses;  // empty: the host name does not resolve
  std::optional<DWORD> runWmaTck;
  bool activeSyncWindow;
  std::string expectedAddress;
  std::string expectedDebugOutput;
  std::string deviceAddress = {};  // radio/address; empty: no file
};

// Runs in the isolated child: builds the case and compares. Returns the exit
// code (0 when everything matched), reporting mismatches on stderr.
int RunServerIpCase(const ServerIpCase& c) {
  if (!IsolateResolver(HostsFor(c.hostAddresses))) return 3;
  TempDevice device;
  if (c.runWmaTck) testsupport::WriteSettingDword(u"RunWmaTck", *c.runWmaTck);
  std::string problem;
  if (!c.deviceAddress.empty() && !platform::SetDeviceAddress(c.deviceAddress, &problem)) {
    std::fprintf(stderr, "cannot set the device's address: %s\n", problem.c_str());
    return 5;
  }
  HWND hWnd = nullptr;
  if (c.activeSyncWindow) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"ActiveSync";
    RegisterClassW(&wc);
    hWnd = CreateWindowExW(0, u"ActiveSync", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (hWnd == nullptr) {
      std::fprintf(stderr, "cannot create the ActiveSync window\n");
      return 4;
    }
  }
  std::string address;
  std::string debugText;
  {
    DebugCapture debug;
    address = GetDeviceServerIP();
    debugText = debug.Text();
  }
  if (hWnd != nullptr) DestroyWindow(hWnd);
  int nCode = 0;
  if (address != c.expectedAddress) {
    std::fprintf(stderr, "address: got %s, want %s\n", address.c_str(), c.expectedAddress.c_str());
    nCode = 1;
  }
  if (debugText != c.expectedDebugOutput) {
    std::fprintf(stderr, "debug output: got [%s], want [%s]\n", debugText.c_str(), c.expectedDebugOutput.c_str());
    nCode = 1;
  }
  return nCode;
}

int RunHostListCase(const std::vector<std::string>& hostAddresses, const std::string& expectedList,
                    const std::string& expectedDebugOutput) {
  if (!IsolateResolver(HostsFor(hostAddresses))) return 3;
  std::vector<std::string> list{"stale entry"};
  std::string debugText;
  {
    DebugCapture debug;
    GetHostIpList(list);
    debugText = debug.Text();
  }
  int nCode = 0;
  if (Joined(list) != expectedList) {
    std::fprintf(stderr, "list: got [%s], want [%s]\n", Joined(list).c_str(), expectedList.c_str());
    nCode = 1;
  }
  if (debugText != expectedDebugOutput) {
    std::fprintf(stderr, "debug output: got [%s], want [%s]\n", debugText.c_str(), expectedDebugOutput.c_str());
    nCode = 1;
  }
  return nCode;
}

class IsolatedResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each case runs in a freshly started copy of this program, which is
    // single-threaded when it enters its namespaces.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!NamespacesAllowed()) GTEST_SKIP() << "user, mount, UTS and network namespaces are not available";
  }
};

const char kNoPrivateLine[] = "[ERROR][GetDeviceServerIP]ActiveSync is running but none of private network IP found\n";
const char kUnresolvedLine[] = "[ERROR][GetHostIpList]gethostbyname returns NULL\n";

}  // namespace

TEST(IsPrivateNetworkAddress, OnlyTheTwoPrefixesCount) {
  struct Case {
    const char* address;
    bool isPrivate;
  } cases[] = {
      {"192.168.0.1", true}, {"169.254.10.3", true}, {"192.168.55.101", true},
      {"10.1.2.3", false},   {"172.16.0.1", false},  {"127.0.0.1", false},
      {"192.168", false},    {"169.254", false},     {"1192.168.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateNetworkAddress(c.address), c.isPrivate) << c.address;
}

TEST(GetDeviceServerIPDefault, LoopbackWithoutTestKitMode) {
  TempDevice device;
  DebugCapture debug;
  EXPECT_EQ(GetDeviceServerIP(), "127.0.0.1");
  EXPECT_EQ(debug.Text(), "");
}

TEST(GetDeviceServerIPDefault, UnusableAddressFileThrows) {
  TempDevice device;
  std::filesystem::create_directory(device.Root() + "/radio");
  const std::string file = device.Root() + "/radio/address";
  std::ofstream(file) << "127.0.0.2 \n";
  DebugCapture debug;
  try {
    GetDeviceServerIP();
    ADD_FAILURE() << "no exception";
  } catch (const IOException& e) {
    const std::string line = "[GetDeviceServerIP]the device's own address is unknown: " + file +
                             " does not hold one loopback address such as 127.0.0.2 on one line; correct it, or "
                             "remove it to give the device the address 127.0.0.1";
    EXPECT_EQ(testsupport::ToUtf8(e.getMessage()), line);
    EXPECT_EQ(e.m_hr, static_cast<HRESULT>(0x80072741));  // WSAEADDRNOTAVAIL
    EXPECT_EQ(debug.Text(), "[ERROR]" + line + "\n");
  }
}

TEST_F(IsolatedResolverTest, HostListKeepsTheResolversOrder) {
  EXPECT_EXIT(_exit(RunHostListCase({"10.0.0.5", "192.168.55.101", "169.254.2.2"},
                                    "10.0.0.5,192.168.55.101,169.254.2.2", "")),
              testing::ExitedWithCode(0), "");
}

TEST_F(IsolatedResolverTest, UnresolvableHostGivesAnEmptyListAndOneLine) {
  EXPECT_EXIT(_exit(RunHostListCase({}, "", kUnresolvedLine)), testing::ExitedWithCode(0), "");
}

TEST_F(IsolatedResolverTest, ServerAddressInTestKitMode) {
  const std::vector<ServerIpCase> cases = {
      {"first private address of the host",
       {"10.0.0.5", "192.168.55.101", "169.254.2.2"},
       1,
       true,
       "192.168.55.101",
       ""},
      {"link-local counts as private", {"10.0.0.5", "169.254.2.2", "192.168.55.101"}, 1, true, "169.254.2.2", ""},
      {"any non-zero RunWmaTck", {"192.168.0.1"}, 2, true, "192.168.0.1", ""},
      {"no private address", {"10.0.0.5", "172.16.0.9"}, 1, true, "127.0.0.1", kNoPrivateLine},
      {"host name does not resolve", {}, 1, true, "127.0.0.1", std::string(kUnresolvedLine) + kNoPrivateLine},
      // Without the window, or without test-kit mode, the host is never
      // queried: an unresolvable host name would log a line.
      {"no ActiveSync window", {}, 1, false, "127.0.0.1", ""},
      {"RunWmaTck 0", {}, 0, true, "127.0.0.1", ""},
      {"RunWmaTck absent", {}, std::nullopt, true, "127.0.0.1", ""},
      // A device with an address of its own binds it wherever it would bind
      // the loopback address; a private address still wins in test-kit mode.
      {"the device's own address", {}, std::nullopt, true, "127.0.0.2", "", "127.0.0.2"},
      {"own address, no ActiveSync window", {}, 1, false, "127.0.0.3", "", "127.0.0.3"},
      {"own address, no private address", {"10.0.0.5"}, 1, true, "127.0.0.2", kNoPrivateLine, "127.0.0.2"},
      {"private address before the own", {"192.168.55.101"}, 1, true, "192.168.55.101", "", "127.0.0.2"},
  };
  for (const ServerIpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(_exit(RunServerIpCase(c)), testing::ExitedWithCode(0), "");
  }
}
