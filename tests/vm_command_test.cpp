// ostrid vm against a stand-in daemon in the test process: a TCP server on
// an ephemeral port (published in the registry value OstridDaemon) that
// serves each connection with the daemon's own packet processor over a
// listener registry, message store and test-kit wait state the test can see
// and fill, with send routes that keep what they are given. The test plays
// the receiving side: it stores messages and posts "OstridDaemon/MsgNotify"
// to the listener's window, or signals the waiting test kit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "daemon/ListenerRegistry.h"
#include "daemon/MsgStore.h"
#include "daemon/RegUtil.h"
#include "daemon/StatusSnapshot.h"
#include "daemon/WmaSmsNciData.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/StandInDaemon.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

// The tool's plain output shows local time: every tool run here gets UTC.
// (Before main, so before any thread reads the environment.)
[[maybe_unused]] const bool kUtcForTheTool = [] { return ::setenv("TZ", "UTC", 1) == 0; }();

using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TestWindow;

constexpr LONGLONG kJune2009 = 1243814400000LL;

// What the stand-in's send routes were given, and what they answer.
struct SentMsg {
  bool bBinary = false;
  std::u16string strHost;
  INT nPort = 0;
  std::u16string text;
  std::vector<BYTE> data;
};
std::mutex g_sentMutex;
std::vector<SentMsg> g_sent;
std::atomic<HRESULT> g_hrSend{S_OK};

HRESULT KeepText(const std::u16string& strHost, INT nPort, INT nLength, const WCHAR* pText) {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.push_back({false, strHost, nPort, std::u16string(pText, static_cast<std::size_t>(nLength)), {}});
  return g_hrSend;
}

HRESULT KeepBinary(const std::u16string& strHost, INT nPort, INT nLength, const BYTE* pData) {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.push_back({true, strHost, nPort, u"", std::vector<BYTE>(pData, pData + nLength)});
  return g_hrSend;
}

std::unique_ptr<SmsMsg> TextMsg(INT nPort, const std::u16string& text, LONGLONG llTimestamp = kJune2009) {
  auto pMsg = std::make_unique<SmsMsg>();
  pMsg->m_nDstPort = nPort;
  pMsg->m_strAddress = u"+4471234567";
  pMsg->m_strText = text;
  pMsg->m_llTimestamp = llTimestamp;
  return pMsg;
}

class VmCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSettingString(u"OstridDaemon", testsupport::ToUtf16(m_daemon.Address())); }

  void Store(std::unique_ptr<SmsMsg> pMsg) {
    bool bComplete = false;
    ASSERT_GE(m_daemon.m_store.AddMsg(pMsg, bComplete), 0);
  }

  // Waits until a listener for the port is registered; its window, or null.
  HWND WaitForListener(INT nPort) {
    for (int i = 0; i < 1000; ++i) {
      {
        ListenerRegistry::Guard guard(m_daemon.m_registry);
        if (SmsListener* pListener = m_daemon.m_registry.FindListenerByPort(nPort)) return pListener->m_hVmWnd;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no listener for port " << nPort;
    return nullptr;
  }

  // What the receiving side does for a stored message.
  static void Notify(HWND hVmWnd, INT nPort) {
    UINT uMsg = RegisterWindowMessageW(ipc::kMsgNotifyName);
    ASSERT_TRUE(PostMessageW(hVmWnd, uMsg, ipc::ComposeMsgNotifyWParam(nPort), 0));
  }

  static std::future<RunResult> StartTool(std::vector<std::string> args) {
    return std::async(std::launch::async, [args] { return RunTool(args, {}, 60); });
  }

  testsupport::TempDevice m_device;
  // Serves SMS and test-kit commands, keeping what the test kit sends.
  testsupport::StandInDaemon m_daemon{{&KeepText, &KeepBinary}};
};

TEST_F(VmCommandTest, ListenPrintsEachAnnouncedMessageAsJsonAndClosesItsListeners) {
  auto tool = StartTool({"vm", "listen", "5000", "6000", "--count", "3", "--json"});
  HWND hWnd = WaitForListener(5000);
  ASSERT_EQ(WaitForListener(6000), hWnd);

  Store(TextMsg(5000, u"Hi"));
  Notify(hWnd, 5000);
  auto pBinary = TextMsg(6000, u"", 42);
  pBinary->m_bIsBinary = true;
  const BYTE data[] = {0x00, 0xFF, 0x48};
  pBinary->m_binData = ByteArray(data, 3);
  Store(std::move(pBinary));
  Notify(hWnd, 6000);
  Store(TextMsg(5000, u"say \"hi\"\n\\ \u00e9\u20ac\u0001"));
  Notify(hWnd, 5000);

  RunResult result = tool.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\"port\":5000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814400000,"
            "\"text\":\"Hi\"}\n"
            "{\"port\":6000,\"address\":\"sms://+4471234567\",\"binary\":true,\"timestamp\":42,"
            "\"data\":\"00ff48\"}\n"
            "{\"port\":5000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":1243814400000,"
            "\"text\":\"say \\\"hi\\\"\\u000a\\\\ \xc3\xa9\xe2\x82\xac\\u0001\"}\n");
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(5000), nullptr);
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(6000), nullptr);
  EXPECT_EQ(m_daemon.m_store.FindSmsMsgByDstPort(5000), -1);
}

TEST_F(VmCommandTest, ListenPrintsReadableMessagesByDefault) {
  auto tool = StartTool({"vm", "listen", "5000", "--count", "1"});
  HWND hWnd = WaitForListener(5000);
  Store(TextMsg(5000, u"Hi"));
  Notify(hWnd, 5000);
  RunResult result = tool.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "port: 5000\naddress: sms://+4471234567\nbinary: no\ntimestamp: 2009-06-01T00:00:00.000+00:00\ntext: Hi\n");
}

TEST_F(VmCommandTest, ListenEndsAtItsTimeout) {
  RunResult plain = RunTool({"vm", "listen", "5000", "--timeout", "1"});
  EXPECT_EQ(plain.exitStatus, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  // --timeout takes decimal seconds, as everywhere in the tool.
  RunResult counted = RunTool({"vm", "listen", "5000", "--timeout", "0.5", "--count", "2"});
  EXPECT_EQ(counted.exitStatus, 1);
  EXPECT_EQ(counted.err, "ostrid: listening on 5000\nostrid: timed out after 0.5 s with 0 of 2 messages\n");
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(5000), nullptr);
}

TEST_F(VmCommandTest, ListenEndsOnSigtermAndClosesItsListeners) {
  auto tool = std::async(std::launch::async, [] {
    return testsupport::RunProgram("timeout", {"--preserve-status", "-s", "TERM", "2", testsupport::ToolPath(), "vm",
                                               "listen", "5000"});
  });
  WaitForListener(5000);
  RunResult result = tool.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(5000), nullptr);
}

TEST_F(VmCommandTest, ListenOnAPortHeldByALiveWindowFailsAndClosesWhatItOpened) {
  TestWindow window;
  m_daemon.m_registry.AddListener(std::make_unique<SmsListener>(6000, window.Get(), m_daemon.m_store));
  RunResult result = RunTool({"vm", "listen", "5000", "6000", "--timeout", "5"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "ostrid: open 6000: the daemon answered 0x800700B7 (a listener whose window is alive holds the port)\n");
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(5000), nullptr);
  ASSERT_NE(m_daemon.m_registry.FindListenerByPort(6000), nullptr);
  EXPECT_EQ(m_daemon.m_registry.FindListenerByPort(6000)->m_hVmWnd, window.Get());
}

TEST_F(VmCommandTest, SingleCommandsPrintTheExactReply) {
  TestWindow window;
  Store(TextMsg(6000, u"other", 7));
  Store(TextMsg(5000, u"Hi"));
  m_daemon.m_store.RecordTimestamp(kJune2009);
  const std::string hwnd = std::to_string(window.Number());
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"find-port", "5000"}, 0, "1\n", ""},
      {{"find-port", "7000"}, 0, "-1\n", ""},
      {{"find-time", "7"}, 0, "0\n", ""},
      {{"find-time", "8"}, 0, "-1\n", ""},
      {{"recorded", "1243814400000"}, 0, "1\n", ""},
      {{"recorded", "-1"}, 0, "0\n", ""},
      {{"read", "5000"},
       0,
       "0x00000000\nport: 5000\naddress: sms://+4471234567\nbinary: no\ntimestamp: "
       "2009-06-01T00:00:00.000+00:00\ntext: Hi\n",
       ""},
      {{"read", "5000"}, 1, "0x80070002\n", "ostrid: read 5000: the daemon answered 0x80070002 (not found)\n"},
      {{"read", "6000", "--json"},
       0,
       "{\"port\":6000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":7,\"text\":\"other\"}\n",
       ""},
      {{"open", "5000", hwnd}, 0, "0x00000000\n", ""},
      {{"open", "5000", hwnd},
       1,
       "0x800700B7\n",
       "ostrid: open 5000: the daemon answered 0x800700B7 (a listener whose window is alive holds the port)\n"},
      {{"close", "5000"}, 0, "0x00000000\n", ""},
      {{"close", "5000"}, 1, "0x80070002\n", "ostrid: close 5000: the daemon answered 0x80070002 (not found)\n"},
      {{"recorded", "1243814400000"}, 0, "1\n", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(VmCommandTest, BadArgumentsAndAMissingDaemonAreOneLineErrors) {
  const std::string kSee = " (see ostrid vm --help)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"vm", "open", "5000"}, "ostrid: usage: ostrid vm open PORT HWND" + kSee},
      {{"vm", "open", "50x0", "1"}, "ostrid: bad port '50x0' (1 to 65535)" + kSee},
      {{"vm", "open", "0", "1"}, "ostrid: bad port '0' (1 to 65535)" + kSee},
      {{"vm", "close", "65536"}, "ostrid: bad port '65536' (1 to 65535)" + kSee},
      {{"vm", "find-port", "-1"}, "ostrid: bad port '-1' (1 to 65535)" + kSee},
      {{"vm", "open", "5000", "4294967296"}, "ostrid: bad window handle '4294967296'" + kSee},
      {{"vm", "find-time", "soon"}, "ostrid: bad time stamp 'soon'" + kSee},
      {{"vm", "read"}, "ostrid: usage: ostrid vm read PORT [--json]" + kSee},
      {{"vm", "listen"}, "ostrid: listen needs at least one PORT" + kSee},
      {{"vm", "listen", "5000", "--count"}, "ostrid: --count needs a value" + kSee},
      {{"vm", "listen", "5000", "--timeout", "1s"}, "ostrid: bad --timeout '1s'" + kSee},
      {{"vm", "listen", "5000", "--wait"}, "ostrid: unknown option '--wait'" + kSee},
      {{"vm", "fly"}, "ostrid: unknown vm command 'fly'" + kSee},
  };
  for (const Case& c : cases) {
    RunResult result = RunTool(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }

  RunResult help = RunTool({"vm", "read", "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_NE(help.out.find("usage: ostrid vm listen PORT..."), std::string::npos);

  // Without a verb: the usage lines only, not the whole help.
  RunResult bare = RunTool({"vm"});
  EXPECT_EQ(bare.exitStatus, 1);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("usage: ostrid vm listen PORT...")) << bare.err;
  EXPECT_TRUE(bare.err.ends_with("C\n(see ostrid vm --help)\n")) << bare.err;
  EXPECT_EQ(bare.err.find("\n\n"), std::string::npos) << bare.err;

  SetSettingString(u"OstridDaemon", u"nowhere");
  RunResult malformed = RunTool({"vm", "find-port", "5000"});
  EXPECT_EQ(malformed.exitStatus, 1);
  EXPECT_EQ(malformed.err,
            "ostrid: registry value OstridDaemon 'nowhere' is not ADDRESS:PORT (the daemon writes it as it starts: "
            "start it, or remove the value with ostrid reg delete 'HKCU\\Software\\Ostrid' /v OstridDaemon /f)\n");
}

TEST_F(VmCommandTest, SendPrintsTheStatusOfEachRoute) {
  const struct {
    std::vector<std::string> args;
    HRESULT hrSend;
    int exitStatus;
    std::string out;
    std::string err;
    SentMsg sent;
  } cases[] = {
      {{"send", "sms://+15555550100:5000", "--text", "Hi"},
       S_OK,
       0,
       "00\n",
       "",
       {false, u"+15555550100", 5000, u"Hi", {}}},
      {{"send", "sms://+1", "--text", "\xe2\x82\xac"}, S_OK, 0, "00\n", "", {false, u"+1", 0, u"\u20AC", {}}},
      {{"send", "sms://+1:4294967295", "--hex", "00ff48"},
       S_OK,
       0,
       "00\n",
       "",
       {true, u"+1", -1, u"", {0, 0xFF, 0x48}}},
      {{"send", "sms://+1:5000", "--hex", ""}, S_OK, 0, "00\n", "", {true, u"+1", 5000, u"", {}}},
      {{"send", "sms://+1:5000", "--text", "Hi"},
       E_FAIL,
       1,
       "FF\n",
       "ostrid: send sms://+1:5000: the daemon answered FF (failure)\n",
       {false, u"+1", 5000, u"Hi", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    g_hrSend = c.hrSend;
    g_sent.clear();
    std::vector<std::string> args = {"vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult result = RunTool(args);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    std::lock_guard<std::mutex> lock(g_sentMutex);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bBinary, c.sent.bBinary);
    EXPECT_EQ(g_sent[0].strHost, c.sent.strHost);
    EXPECT_EQ(g_sent[0].nPort, c.sent.nPort);
    EXPECT_EQ(g_sent[0].text, c.sent.text);
    EXPECT_EQ(g_sent[0].data, c.sent.data);
  }
  g_hrSend = S_OK;

  // The daemon ends the connection on a malformed address without a reply.
  RunResult malformed = RunTool({"vm", "send", "+15555550100:5000", "--text", "Hi"});
  EXPECT_EQ(malformed.exitStatus, 1);
  EXPECT_EQ(malformed.err, "ostrid: the daemon closed the connection without a full reply\n");
}

TEST_F(VmCommandTest, WaitPrintsTheMessageThatEndedItOrFF) {
  for (const bool bJson : {false, true}) {
    SCOPED_TRACE(bJson ? "json" : "lines");
    std::thread receiver([this] {
      while (m_daemon.m_wait.m_nWaitPort != 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::unique_ptr<SmsMsg> pMsg = TextMsg(5000, u"Hi");
      bool bComplete = false;
      int nIndex = m_daemon.m_store.AddMsg(pMsg, bComplete);
      m_daemon.m_wait.Signal(5000, nIndex);
    });
    std::vector<std::string> args = {"vm", "wait", "sms://:5000"};
    if (bJson) args.push_back("--json");
    RunResult result = RunTool(args);
    receiver.join();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, bJson ? "{\"port\":5000,\"address\":\"sms://+4471234567\",\"binary\":false,\"timestamp\":"
                                  "1243814400000,\"text\":\"Hi\"}\n"
                                : "00\nport: 5000\naddress: sms://+4471234567\nbinary: no\ntimestamp: "
                                  "2009-06-01T00:00:00.000+00:00\ntext: Hi\n");
    EXPECT_EQ(m_daemon.m_store.FindSmsMsgByDstPort(5000), -1);
  }

  m_daemon.m_dwWaitMs = 50;
  RunResult timedOut = RunTool({"vm", "wait", "sms://:5000", "--json"});
  EXPECT_EQ(timedOut.exitStatus, 1);
  EXPECT_EQ(timedOut.out, "FF\n");
  EXPECT_EQ(timedOut.err, "ostrid: wait sms://:5000: the daemon answered FF (failure)\n");
}

TEST_F(VmCommandTest, TestKitUsageErrors) {
  const std::string kSee = " (see ostrid vm --help)\n";
  const std::string kWaitUsage = "ostrid: usage: ostrid vm wait URL [--json] [--timeout S] [--ready-file PATH]";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"vm", "send", "sms://+1:5000"}, "ostrid: usage: ostrid vm send URL (--text T | --hex HEX)" + kSee},
      {{"vm", "send", "sms://+1:5000", "--data", "x"},
       "ostrid: usage: ostrid vm send URL (--text T | --hex HEX)" + kSee},
      {{"vm", "send", "sms://+1:5000", "--text", "a", "--hex", "00"},
       "ostrid: usage: ostrid vm send URL (--text T | --hex HEX)" + kSee},
      {{"vm", "send", "sms://+1:5000", "--text"}, "ostrid: usage: ostrid vm send URL (--text T | --hex HEX)" + kSee},
      {{"vm", "open", "5000", "1", "--json"}, "ostrid: usage: ostrid vm open PORT HWND" + kSee},
      {{"vm", "close", "5000", "5001"}, "ostrid: usage: ostrid vm close PORT" + kSee},
      {{"vm", "read", "5000", "--xml"}, "ostrid: usage: ostrid vm read PORT [--json]" + kSee},
      {{"vm", "recorded"}, "ostrid: usage: ostrid vm recorded TIMESTAMP" + kSee},
      {{"vm", "send", "sms://+1:5000", "--hex", "0g"}, "ostrid: bad hex '0g'" + kSee},
      {{"vm", "send", "sms://+1:5000", "--hex", "123"}, "ostrid: bad hex '123'" + kSee},
      {{"vm", "wait"}, kWaitUsage + kSee},
      {{"vm", "wait", "sms://:5000", "--xml"}, kWaitUsage + kSee},
      {{"vm", "wait", "sms://:5000", "sms://:5001"}, kWaitUsage + kSee},
      {{"vm", "wait", "sms://:5000", "--timeout"}, kWaitUsage + kSee},
      {{"vm", "wait", "sms://:5000", "--timeout", "soon"}, "ostrid: bad --timeout 'soon'" + kSee},
      {{"vm", "wait", "sms://:5000", "--ready-file", ""}, "ostrid: bad --ready-file '' (a file's path)" + kSee},
      {{"vm", "listen", "5000", "--ready-file", "/tmp/"}, "ostrid: bad --ready-file '/tmp/' (a file's path)" + kSee},
      // A folder that is not there: said before the daemon is asked anything.
      {{"vm", "wait", "sms://:5000", "--ready-file", "/nonexistent/ready"},
       "ostrid: cannot create a file beside the ready file /nonexistent/ready: No such file or directory (give "
       "--ready-file a path in a folder you can write)\n"},
  };
  for (const auto& c : cases) {
    RunResult result = RunTool(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // Nothing reached the daemon, and no temporary file stayed behind.
  EXPECT_EQ(m_daemon.m_wait.m_nWaitPort, -1);
  EXPECT_EQ(m_daemon.ListenerWindow(5000), nullptr);
}

TEST_F(VmCommandTest, WaitEndsAtItsTimeoutWithOneLine) {
  // The stand-in's own wait ends soon after, so that it can close.
  m_daemon.m_dwWaitMs = 1000;
  RunResult result = RunTool({"vm", "wait", "sms://:5000", "--json", "--timeout", "0.3"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ostrid: timed out after 0.3 s waiting on sms://:5000 (the daemon's wait lasts up to 5 minutes from its "
            "start and takes the port's next message)\n");
}

// The ready file appears once every listener is open, replacing what was at
// its name (a leftover, or a link whose target stays as it was).
TEST_F(VmCommandTest, ListenMakesItsReadyFileOnceItsListenersAreOpen) {
  const std::string ready = m_device.Root() + "/ready";
  const std::string target = m_device.Root() + "/target";
  std::ofstream(target) << "keep\n";
  ASSERT_EQ(::symlink(target.c_str(), ready.c_str()), 0);
  auto tool = StartTool({"vm", "listen", "5000", "6000", "--count", "1", "--ready-file", ready});
  ASSERT_TRUE(testsupport::Eventually([&] {
    struct stat st {};
    return ::lstat(ready.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }));
  // Both listeners, at the moment the file is there.
  HWND hWnd = m_daemon.ListenerWindow(5000);
  ASSERT_NE(hWnd, nullptr);
  EXPECT_EQ(m_daemon.ListenerWindow(6000), hWnd);
  EXPECT_EQ(testsupport::ReadFileBytes(ready), "5000 6000\n");
  EXPECT_EQ(testsupport::ReadFileBytes(target), "keep\n");

  Store(TextMsg(6000, u"Hi"));
  Notify(hWnd, 6000);
  RunResult result = tool.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "ostrid: listening on 5000 6000\n");
  EXPECT_EQ(result.out,
            "port: 6000\naddress: sms://+4471234567\nbinary: no\ntimestamp: 2009-06-01T00:00:00.000+00:00\ntext: Hi\n");
  // Only the ready file and the target: no temporary file beside them.
  EXPECT_EQ(testsupport::RunProgram("/bin/sh", {"-c", "ls -A " + m_device.Root() + " | grep -c ready"}).out, "1\n");
}

TEST(ArmedWaitFile, RoundTripsAndRefusesWhatIsNotOne) {
  const std::string text = status::EncodeArmedWait({0xC0FFEE01, 6000});
  EXPECT_EQ(text, "ostrid-test-kit-wait 1\nwindow 0xC0FFEE01\nport 6000\n");
  std::optional<status::ArmedWait> back = status::DecodeArmedWait(text + "later-kind 1 2\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dwDaemonWindow, 0xC0FFEE01u);
  EXPECT_EQ(back->nPort, 6000);
  for (const std::string bad : {"", "ostrid-test-kit-wait 2\nport 1\n", "ostrid-test-kit-wait 1\nwindow 0x1\n",
                                "ostrid-test-kit-wait 1\nport -1\n", "ostrid-test-kit-wait 1\nport 1 2\n",
                                "ostrid-daemon-status 1\nport 1\n"}) {
    EXPECT_FALSE(status::DecodeArmedWait(bad)) << bad;
  }
}

TEST(VmCommandNoDaemon, UnreachableDaemonIsOneLineError) {
  testsupport::TempDevice device;
  // A port that was just free: nobody listens on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  SetSettingString(u"OstridDaemon", testsupport::ToUtf16(address));
  RunResult result = RunTool({"vm", "close", "5000"});
  EXPECT_EQ(result.exitStatus, 1);
  // The number as the system gives it, and what to do.
  EXPECT_EQ(result.err, "ostrid: cannot connect to the daemon at " + address +
                            ", error=10061 (nothing listens there: is the daemon running? see ostrid daemon status)\n");
}

}  // namespace
