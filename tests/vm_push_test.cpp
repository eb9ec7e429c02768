// The VM stand-in's push launch: the ostrid tool installed as Ostrid_VM.exe
// (`ostrid vm install`) and started the way the daemon starts it, against a
// stand-in daemon in the test process whose message store and listener
// registry the test fills and reads. The push registry and the inbox file
// push-inbox.jsonl are those of a fresh device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/RegUtil.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tests/support/StandInDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BinarySms;
using testsupport::RunProgram;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TextSms;
using testsupport::ToUtf16;

constexpr LONGLONG kJune2009 = 1243814400000LL;
const std::vector<std::string> kMidletArgs = {"-SuiteName", "Suite", "-VendorName", "Vendor", "-MIDletClass", "App"};

// The inbox line of a text message from +4471234567 (the texts here need no
// escapes).
std::string TextLine(int nPort, const std::string& text, LONGLONG llTimestamp = kJune2009) {
  return "{\"port\":" + std::to_string(nPort) +
         ",\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":" + std::to_string(llTimestamp) +
         ",\"text\":\"" + text + "\"}\n";
}

// An address on 127.0.0.1 where nobody listens: a port that was just free.
std::string UnusedLoopbackAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

class VmPushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_daemon.Publish();
    testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Ostrid");
    m_vm = m_device.FsPath("\\Ostrid\\Ostrid_VM.exe");
    RunResult installed = RunTool({"vm", "install"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
    ASSERT_EQ(installed.out, m_vm + "\n");
  }

  // A REG_SZ (or any type) under HKCU\Software\Ostrid\PushRegistry\sms.
  static void Register(const std::u16string& strName, const std::u16string& strValue, DWORD dwType = REG_SZ) {
    std::string bytes = testsupport::Utf16LeBytes(strValue, true);
    testsupport::WriteRegistryValue(HKEY_CURRENT_USER, u"Software\\Ostrid\\PushRegistry\\sms", strName, dwType,
                                    bytes.data(), static_cast<DWORD>(bytes.size()));
  }

  // Runs the installed VM with the idle time given, as the daemon's
  // environment would pass it.
  RunResult RunVm(const std::vector<std::string>& args, const std::string& idleSeconds = "0") {
    return RunProgram(m_vm, args, {{"OSTRID_VM_IDLE_SECONDS", idleSeconds}});
  }
  std::future<RunResult> StartVm(const std::vector<std::string>& args, const std::string& idleSeconds) {
    return std::async(std::launch::async, [this, args, idleSeconds] { return RunVm(args, idleSeconds); });
  }

  // The inbox's content; "" while it does not exist.
  std::string Inbox() const {
    std::string path = m_device.FsPath("\\Ostrid\\push-inbox.jsonl");
    return access(path.c_str(), F_OK) == 0 ? testsupport::ReadFileBytes(path) : "";
  }

  testsupport::TempDevice m_device;
  testsupport::StandInDaemon m_daemon;
  std::string m_vm;
};

TEST_F(VmPushTest, BadArgumentsAreOneLineUsageErrors) {
  Register(u"5000", u"*\tSuite\tVendor\tApp");
  m_daemon.Store(TextSms(5000, u"waits", kJune2009));
  const std::string usage = " (usage: Ostrid_VM.exe -SuiteName S -VendorName V -MIDletClass C)\n";
  struct Case {
    std::vector<std::string> args;
    std::string idle;
    std::string err;
  };
  const Case cases[] = {
      {{}, "0", "Ostrid_VM.exe: -SuiteName missing" + usage},
      {{"-SuiteName", "Suite", "-VendorName", "Vendor"}, "0", "Ostrid_VM.exe: -MIDletClass missing" + usage},
      {{"-MIDletClass", "App", "-SuiteName", "Suite", "-VendorName", "Vendor", "-SuiteName", "Suite"},
       "0",
       "Ostrid_VM.exe: -SuiteName given twice" + usage},
      {{"-SuiteName", "Suite", "-VendorName", "Vendor", "-MIDletClass"},
       "0",
       "Ostrid_VM.exe: -MIDletClass needs a value" + usage},
      {{"-SuiteName", "Suite", "-VendorName", "Vendor", "-MIDletClass", "App", "5000"},
       "0",
       "Ostrid_VM.exe: unexpected argument '5000'" + usage},
      {{"-suitename", "Suite", "-VendorName", "Vendor", "-MIDletClass", "App"},
       "0",
       "Ostrid_VM.exe: unexpected argument '-suitename'" + usage},
      {kMidletArgs, "soon", "Ostrid_VM.exe: bad OSTRID_VM_IDLE_SECONDS 'soon'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult result = RunVm(c.args, c.idle);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(m_daemon.HoldsMessageFor(5000));
  EXPECT_EQ(Inbox(), "");

  RunResult help = RunVm({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.out.rfind("usage: Ostrid_VM.exe -SuiteName S -VendorName V -MIDletClass C\n", 0), 0u) << help.out;
}

TEST_F(VmPushTest, ListensOnEveryPortWhoseEntryNamesTheMidletAndFetchesWhatWaits) {
  struct Entry {
    std::u16string name;
    std::u16string value;
    DWORD type = REG_SZ;
  };
  const Entry entries[] = {
      {u"5000", u"*\tSuite\tVendor\tApp"},
      {u"5001", u"\t+44*\t\tSuite\tVendor\t\tApp\t"},  // empty pieces are dropped
      {u"6000", u"?\tSuite\tVendor\tApp"},             // the filter is the daemon's business
      {u"5002", u"*\tSuite\tVendor\tOther"},
      {u"5003", u"*\tOther\tVendor\tApp"},
      {u"5004", u"*\tSuite\tOther\tApp"},
      {u"5005", u"*\tsuite\tVendor\tApp"},  // names compare exactly
      {u"5006", u"*\tSuite\t\tApp"},        // three fields
      {u"5007", u"*\tSuite\tVendor\tApp\tMore"},
      {u"5008", u"Suite\tVendor\tApp"},
      {u"5009", u"*\tSuite\tVendor\tApp", REG_EXPAND_SZ},
      {u"05010", u"*\tSuite\tVendor\tApp"},  // not a name the daemon looks up
      {u"70000", u"*\tSuite\tVendor\tApp"},
      {u"sms", u"*\tSuite\tVendor\tApp"},
  };
  for (const Entry& e : entries) Register(e.name, e.value, e.type);
  const std::set<int> matching = {5000, 5001, 6000};
  // A message waits for each port, two for 5001.
  const int ports[] = {5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5009, 5010, 6000, 70000};
  for (int nPort : ports) m_daemon.Store(TextSms(nPort, ToUtf16(std::to_string(nPort)), kJune2009));
  m_daemon.Store(TextSms(5001, u"second", 7));

  auto vm = StartVm(kMidletArgs, "3");
  HWND hWnd = m_daemon.WaitForListener(6000);  // the last port opened
  EXPECT_NE(hWnd, nullptr);
  for (int nPort : ports) {
    SCOPED_TRACE(nPort);
    EXPECT_EQ(m_daemon.ListenerWindow(nPort), matching.count(nPort) != 0 ? hWnd : nullptr);
  }

  RunResult result = vm.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Inbox(),
            TextLine(5000, "5000") + TextLine(5001, "5001") + TextLine(5001, "second", 7) + TextLine(6000, "6000"));
  for (int nPort : ports) {
    SCOPED_TRACE(nPort);
    EXPECT_EQ(m_daemon.ListenerWindow(nPort), nullptr);
    EXPECT_EQ(m_daemon.HoldsMessageFor(nPort), matching.count(nPort) == 0);
  }
}

TEST_F(VmPushTest, AppendsWaitingThenAnnouncedMessagesAndClosesItsListenersWhenIdle) {
  Register(u"5000", u"*\tSuite\tVendor\tApp");
  Register(u"6000", u"*\tSuite\tVendor\tApp");
  m_daemon.Store(TextSms(5000, u"caf\u00e9 \"1\"", kJune2009));
  m_daemon.Store(BinarySms(6000, {0x00, 0xFF, 0x48}, 42));
  const std::string waiting =
      "{\"port\":5000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814400000,"
      "\"text\":\"caf\xc3\xa9 \\\"1\\\"\"}\n"
      "{\"port\":6000,\"address\":\"sms://+4471234567\",\"binary\":true,\"timestamp\":42,\"data\":\"00ff48\"}\n";
  // An earlier VM's line stays: the inbox is appended to.
  const std::string earlier = TextLine(7000, "earlier");
  std::ofstream(m_device.FsPath("\\Ostrid\\push-inbox.jsonl")) << earlier;

  auto vm = StartVm({"-MIDletClass", "App", "-VendorName", "Vendor", "-SuiteName", "Suite"}, "3");
  HWND hWnd = m_daemon.WaitForListener(6000);
  ASSERT_EQ(m_daemon.WaitForListener(5000), hWnd);
  // Once both waiting messages are in, the next ones come by notification
  // (6000's perhaps still by the last read for what waits: it comes first
  // either way).
  EXPECT_TRUE(testsupport::Eventually([&] { return Inbox() == earlier + waiting; })) << Inbox();
  m_daemon.Store(BinarySms(6000, {0x01}, 4));
  testsupport::StandInDaemon::Notify(hWnd, 6000);
  m_daemon.Store(TextSms(5000, u"announced", 3));
  testsupport::StandInDaemon::Notify(hWnd, 5000);
  testsupport::StandInDaemon::Notify(hWnd, 5000);  // nothing more waits: passed over

  RunResult result = vm.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(Inbox(), earlier + waiting +
                         "{\"port\":6000,\"address\":\"sms://+4471234567\",\"binary\":true,\"timestamp\":4,"
                         "\"data\":\"01\"}\n" +
                         TextLine(5000, "announced", 3));
  // Closed, not left to die with the window: no listener is registered.
  EXPECT_EQ(m_daemon.ListenerWindow(5000), nullptr);
  EXPECT_EQ(m_daemon.ListenerWindow(6000), nullptr);
}

TEST_F(VmPushTest, NoPortOrNoDaemonIsAOneLineFailure) {
  RunResult unregistered = RunVm(kMidletArgs);
  EXPECT_EQ(unregistered.exitStatus, 1);
  EXPECT_EQ(unregistered.err,
            "Ostrid_VM.exe: no entry under HKCU\\Software\\Ostrid\\PushRegistry\\sms names suite 'Suite', vendor "
            "'Vendor', MIDlet class 'App'\n");
  Register(u"5000", u"*\tSuite\tVendor\tOther");
  Register(u"5001", u"*\tSuite\tVendor");
  RunResult other = RunVm(kMidletArgs);
  EXPECT_EQ(other.exitStatus, 1);
  EXPECT_EQ(other.err, unregistered.err);

  Register(u"6000", u"*\tSuite\tVendor\tApp");
  const std::string address = UnusedLoopbackAddress();
  testsupport::WriteSettingString(u"OstridDaemon", ToUtf16(address));
  RunResult unreachable = RunVm(kMidletArgs);
  EXPECT_EQ(unreachable.exitStatus, 1);
  EXPECT_EQ(unreachable.err,
            "Ostrid_VM.exe: cannot connect to the daemon at " + address +
                ", error=10061 (nothing listens there: is the daemon running? see ostrid daemon status)\n");
  EXPECT_EQ(Inbox(), "");
}

// A live listener (of another VM, or the user's) holds a port of the
// MIDlet: the VM leaves it to it with one line, serves the ports it could
// open, and when it could open none ends at once without a failure.
TEST_F(VmPushTest, APortALiveListenerHoldsIsLeftToItWithOneLine) {
  Register(u"6000", u"*\tSuite\tVendor\tApp");
  testsupport::TestWindow window;
  m_daemon.m_registry.AddListener(std::make_unique<SmsListener>(6000, window.Get(), m_daemon.m_store));
  RunResult taken = RunVm(kMidletArgs);
  EXPECT_EQ(taken.exitStatus, 0);
  EXPECT_EQ(taken.err, "Ostrid_VM.exe: port 6000 is already served by a live listener; left to it\n");
  EXPECT_EQ(m_daemon.ListenerWindow(6000), window.Get());

  Register(u"5000", u"*\tSuite\tVendor\tApp");
  m_daemon.Store(TextSms(5000, u"mine", kJune2009));
  RunResult served = RunVm(kMidletArgs);
  EXPECT_EQ(served.exitStatus, 0);
  EXPECT_EQ(served.err, taken.err);
  EXPECT_EQ(Inbox(), TextLine(5000, "mine"));
  EXPECT_EQ(m_daemon.ListenerWindow(6000), window.Get());
  EXPECT_EQ(m_daemon.ListenerWindow(5000), nullptr);
}

TEST_F(VmPushTest, InstallCopiesTheToolWhereTheDaemonStartsTheVm) {
  const std::string tool = testsupport::ReadFileBytes(testsupport::ToolPath());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::u16string> ostridDir;
    std::string devicePath;
  };
  const Case cases[] = {
      {{"--dir", "\\Apps\\VM"}, u"\\Ostrid", "\\Apps\\VM\\Ostrid_VM.exe"},
      {{}, u"\\Java", "\\Java\\Ostrid_VM.exe"},
      {{}, std::nullopt, "\\Ostrid\\Ostrid_VM.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devicePath);
    if (c.ostridDir) {
      testsupport::WriteSettingString(u"Ostrid_Dir", *c.ostridDir);
    } else {
      ASSERT_EQ(RunTool({"reg", "delete", "HKCU\\Software\\Ostrid", "/v", "Ostrid_Dir", "/f"}).exitStatus, 0);
    }
    std::vector<std::string> args = {"vm", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult installed = RunTool(args);
    const std::string path = m_device.FsPath(c.devicePath);
    EXPECT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_EQ(installed.out, path + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(testsupport::ReadFileBytes(path) == tool) << "the copy differs from " << testsupport::ToolPath();
  }
  RunResult outside = RunTool({"vm", "install", "--dir", "\\Apps\\..\\.."});
  EXPECT_EQ(outside.exitStatus, 1);
  EXPECT_EQ(outside.err, "ostrid: bad device path '\\Apps\\..\\..' (see ostrid vm --help)\n");
  RunResult bare = RunTool({"vm", "install", "--dir"});
  EXPECT_EQ(bare.exitStatus, 1);
  EXPECT_EQ(bare.err, "ostrid: usage: ostrid vm install [--dir DEVICEPATH] (see ostrid vm --help)\n");

  // Started as the daemon starts it, the copy is the VM. Names with blanks
  // arrive whole through the command-line rules.
  testsupport::WriteSettingString(u"Ostrid_Dir", u"\\Ostrid");
  Register(u"5000", u"*\tMy Suite\tThe Vendor\tcom.example.App");
  m_daemon.Store(TextSms(5000, u"pushed", kJune2009));
  // The daemon's environment reaches the VM; set while no other thread of
  // this process reads the environment.
  setenv("OSTRID_VM_IDLE_SECONDS", "0", 1);
  std::u16string commandLine = u"-SuiteName \"My Suite\" -VendorName \"The Vendor\" -MIDletClass \"com.example.App\"";
  BOOL bStarted = CreateProcessW(u"\\Apps\\VM\\Ostrid_VM.exe", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, nullptr, nullptr);
  ASSERT_TRUE(bStarted) << GetLastError();
  EXPECT_TRUE(testsupport::Eventually([&] { return Inbox() == TextLine(5000, "pushed"); })) << Inbox();
  EXPECT_TRUE(testsupport::Eventually([&] { return m_daemon.ListenerWindow(5000) == nullptr; }));
  EXPECT_FALSE(m_daemon.HoldsMessageFor(5000));
  unsetenv("OSTRID_VM_IDLE_SECONDS");
}

}  // namespace
