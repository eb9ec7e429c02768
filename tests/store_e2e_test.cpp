// The message store across a crash of the daemon: a real ostrid-daemon on
// the simulated network is killed with SIGKILL and started again on the
// same device, and what the VM side then finds: a stored message read back
// byte for byte (and only once), a concatenated message completed by the
// part that arrives after the restart, a recorded time stamp; a store.db of
// random bytes moved aside with one ERROR line; a real full disk refusing a
// message that a restart would not find, with the line the failing backend
// of the unit tests gives.
// ctest-label: concurrent
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/MsgStoreBackend.h"
#include "daemon/MsgStoreFailing.h"
#include "platform/window.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Bytes;
using testsupport::DaemonProcess;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TestWindow;

constexpr const char* kTime = "2009-06-01T00:00:00Z";
const std::string kNotFound = "02 00 07 80";

// The ReadSmsMsg reply for "Hi" from +4471234567 at kTime: result 0, the
// counted address, text, the time stamp, the counted payload.
const std::string kHiReply =
    "00 00 00 00 11 00 00 00 73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37 00 00 90 1D 99 21 01 00 00 02 00 00 00 "
    "48 69";

// An 8-bit part n of 3 (reference 2A) to port 5000 from +4471234567 at kTime,
// as an SMS-DELIVER TPDU: first octet 44, TP-OA 0A 91 44 17 32 54 76, PID 00,
// DCS 04, SCTS 90 60 10 00 00 00 00, UDL, header 0B 05 04 13 88 13 88
// 00 03 2A 03 0n, then the bytes.
std::string Part(const std::string& udl, const std::string& seq, const std::string& data) {
  return "44 0A 91 44 17 32 54 76 00 04 90 60 10 00 00 00 00 " + udl + " 0B 05 04 13 88 13 88 00 03 2A 03 " + seq +
         " " + data;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class StoreE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_daemon.Running()) {
      EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
    }
  }

  void StartRadio() {
    m_radio.emplace(testsupport::ToolPath(), std::vector<std::string>{"radio", "serve"});
    ASSERT_TRUE(testsupport::WaitForRadioServing()) << "the radio did not start";
  }

  // Starts the daemon and waits until the network has its registration.
  void StartDaemon() {
    ASSERT_TRUE(m_daemon.StartAndWait());
    ASSERT_TRUE(testsupport::WaitForRadioRegistration());
  }

  // Starts the daemon again after a crash and waits until it serves.
  void RestartDaemon(bool bRadio) {
    ASSERT_TRUE(m_daemon.StartAndWait());
    if (bRadio) {
      ASSERT_TRUE(testsupport::WaitForRadioRegistration());
    }
  }

  // Ends the daemon as a crash would: SIGKILL, no clean-up of its own.
  void CrashDaemon() {
    ASSERT_EQ(kill(m_daemon.Pid(), SIGKILL), 0);
    EXPECT_EQ(m_daemon.WaitExit().signal, SIGKILL);
  }

  void Deliver(const std::vector<std::string>& args) {
    std::vector<std::string> command{"radio", "deliver"};
    command.insert(command.end(), args.begin(), args.end());
    RunResult delivered = RunTool(command);
    EXPECT_EQ(delivered.exitStatus, 0) << delivered.err;
  }

  // The whole reply to a packet, as hex, up to the daemon's close.
  static std::string Ask(const std::string& requestHex) {
    auto reply = testsupport::SendAndHalfClose(Bytes(requestHex));
    return reply ? Hex(*reply) : "no reply";
  }
  static std::string Read5000() { return Ask("02 03 88 13 00 00"); }

  // A VM that a push launch starts and that ends at once, leaving the
  // message in the store.
  void InstallIdleVm() {
    const std::string vm = m_device.FsPath("\\Ostrid\\Ostrid_VM.exe");
    std::ofstream(vm) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(vm.c_str(), 0755), 0);
  }

  testsupport::TempDevice m_device;
  std::optional<BackgroundProcess> m_radio;
  DaemonProcess m_daemon{m_device};
};

TEST_F(StoreE2eTest, AStoredMessageAndARecordedTimeStampOutliveACrash) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(InstallIdleVm());
  testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");
  testsupport::WritePushEntry(u"5001", u"+44*\tSuite\tVendor\tOther");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // No listener: the push launch keeps the message; a sender the filter of
  // 5001 keeps out leaves its time stamp (1243814401000) recorded.
  Deliver({"--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime});
  Deliver({"--from", "+3361234567", "--port", "5001", "--text", "No", "--time", "2009-06-01T00:00:01Z"});
  EXPECT_TRUE(RunTool({"daemon", "status"}).out.ends_with("\nmessages: 1 stored (port 5000), 0 waiting segments\n"));

  ASSERT_NO_FATAL_FAILURE(CrashDaemon());
  ASSERT_NO_FATAL_FAILURE(RestartDaemon(false));
  EXPECT_EQ(Ask("02 06 E8 93 1D 99 21 01 00 00"), "01");
  EXPECT_EQ(Read5000(), kHiReply);
  EXPECT_EQ(Read5000(), kNotFound);

  // Read is read: the next daemon does not find it again.
  ASSERT_NO_FATAL_FAILURE(CrashDaemon());
  ASSERT_NO_FATAL_FAILURE(RestartDaemon(false));
  EXPECT_EQ(Read5000(), kNotFound);
  EXPECT_EQ(Ask("02 06 E8 93 1D 99 21 01 00 00"), "01");
}

TEST_F(StoreE2eTest, PartsStoredBeforeACrashAreCompletedByThePartAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  {
    TestWindow window;
    RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
    ASSERT_EQ(opened.exitStatus, 0) << opened.err;
    Deliver({"--pdu", Part("0E", "01", "01 02")});
    Deliver({"--pdu", Part("0E", "02", "03 04")});
    EXPECT_EQ(Read5000(), kNotFound);
    ASSERT_NO_FATAL_FAILURE(CrashDaemon());
  }
  RunResult status = RunTool({"daemon", "status"});
  EXPECT_TRUE(status.out.find("\ndaemon: not running\n") != std::string::npos) << status.out;
  EXPECT_TRUE(status.out.ends_with("\nmessages: 0 stored, 2 waiting segments (port 5000)\n")) << status.out;
  ASSERT_NO_FATAL_FAILURE(RestartDaemon(true));

  // Listeners are not kept: the VM opens the port anew, and the last part
  // completes the message, which it is told of and reads once.
  TestWindow window;
  RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
  ASSERT_EQ(opened.exitStatus, 0) << opened.err;
  Deliver({"--pdu", Part("0D", "03", "05")});
  std::vector<MSG> messages = window.TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].message, RegisterWindowMessageW(u"OstridDaemon/MsgNotify"));
  EXPECT_EQ(messages[0].wParam, 0x02001388u);
  // Result, address, binary, time stamp, the five bytes in order.
  EXPECT_EQ(
      Read5000(),
      "00 00 00 00 11 00 00 00 73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37 01 00 90 1D 99 21 01 00 00 05 00 "
      "00 00 01 02 03 04 05");
  EXPECT_EQ(Read5000(), kNotFound);
}

TEST_F(StoreE2eTest, AnUnreadableStoreIsMovedAsideAndTheDaemonServes) {
  const std::string store = m_device.Root() + "/store.db";
  std::string garbage(8192, '\0');
  std::mt19937 random(20091);
  for (char& c : garbage) c = static_cast<char>(random());
  std::ofstream(store, std::ios::binary) << garbage;

  ASSERT_NO_FATAL_FAILURE(StartRadio());
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Read5000(), kNotFound);

  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(m_device.Root())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("store.db.bad-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(FileText(m_device.Root() + "/" + aside[0]), garbage);
  EXPECT_EQ(testsupport::LinesHolding(m_daemon.LogText(), "[MsgStoreDisk::"),
            "[ERROR][MsgStoreDisk::Open]store.db cannot be read (rc=26, file is not a database), moved aside as " +
                aside[0] + "; starting with the 0 slots and 0 time stamps read\n");

  // The fresh store keeps what it is given.
  ASSERT_NO_FATAL_FAILURE(InstallIdleVm());
  testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");
  Deliver({"--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime});
  ASSERT_NO_FATAL_FAILURE(CrashDaemon());
  ASSERT_NO_FATAL_FAILURE(RestartDaemon(false));
  EXPECT_EQ(Read5000(), kHiReply);
}

// The line the failing backend of the unit tests gives for a full disk.
std::string FailingBackendLine() {
  MsgStoreFailing backend;
  backend.SetFailure(MsgStoreFailing::Failure::kDiskFull);
  testsupport::DebugCapture capture;
  backend.Write(MsgStoreChange{});
  return capture.Text();
}

// A full disk under the store: the device root on a small tmpfs of a mount
// namespace of this test (the network namespace's user namespace allows
// it), with the device's file system (the log, the VM) and the daemon's
// output on the ordinary disk. Each change the store cannot write is
// refused; the daemon goes on serving, and what it reported kept is what a
// restart finds.
TEST(StoreFullDiskE2eTest, AMessageThatCannotBeWrittenIsRefusedAndTheDaemonServes) {
  testsupport::TempDevice outside;  // the ordinary disk
  const std::string small = outside.Root() + "/small";
  testsupport::SmallTmpfs disk(small, 2048);
  if (!disk.Mounted()) GTEST_SKIP() << "no mount namespace or tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  };
  const std::string root = small + "/device";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/fs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((outside.Root() + "/fs").c_str(), 0700), 0);
  ASSERT_EQ(mount((outside.Root() + "/fs").c_str(), (root + "/fs").c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount unmountFs {
    root + "/fs"
  };
  setenv("OSTRID_DEVICE", root.c_str(), 1);

  {
    // Given the outside device, the DaemonProcess keeps the daemon's output
    // there; the settings go to the registry of OSTRID_DEVICE, the small
    // disk's device, and Ostrid_Dir to the file system both share.
    DaemonProcess daemon(outside);
    BackgroundProcess radio(testsupport::ToolPath(), {"radio", "serve"});
    ASSERT_TRUE(testsupport::WaitForRadioServing());
    const std::string vm = root + "/fs/Ostrid/Ostrid_VM.exe";
    std::ofstream(vm) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(vm.c_str(), 0755), 0);
    testsupport::WritePushEntry(u"5000", u"*\tSuite\tVendor\tMyClass");

    ASSERT_TRUE(daemon.StartAndWait());
    ASSERT_TRUE(testsupport::WaitForRadioRegistration());
    RunResult delivered = RunTool(
        {"radio", "deliver", "--from", "+4471234567", "--port", "5000", "--text", "Hi", "--time", kTime});
    ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;

    // Fill the small disk up.
    {
      std::FILE* f = std::fopen((small + "/filler").c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    delivered = RunTool({"radio", "deliver", "--from", "+4471234567", "--port", "5000", "--text", "Lost", "--time",
                         "2009-06-01T00:00:05Z"});
    // The radio hears that the device did not keep it (a network keeps it
    // and tries again).
    EXPECT_EQ(delivered.exitStatus, 1);
    EXPECT_NE(delivered.err.find("the device refused the SMS: memory capacity exceeded (0x81000449)"),
              std::string::npos)
        << delivered.err;
    EXPECT_TRUE(daemon.WaitForDebugOutput(
        "[ERROR][RilMsgHandler::ComposeMessage]ERROR: AddMsg(nDstPort=5000) failed, the message store cannot be "
        "written, message refused\n"))
        << daemon.DebugOutput();
    // A real full disk fails as the failing backend does.
    EXPECT_EQ(testsupport::LinesHolding(daemon.DebugOutput(), "[MsgStoreDisk::Write]"), FailingBackendLine());
    // It serves: the message it kept is there, the refused one is not.
    EXPECT_EQ(RunTool({"vm", "find-port", "5000"}).out, "0\n");
    EXPECT_EQ(RunTool({"vm", "find-time", "1243814405000"}).out, "-1\n");

    ASSERT_EQ(kill(daemon.Pid(), SIGKILL), 0);
    daemon.WaitExit();
    std::remove((small + "/filler").c_str());
    ASSERT_TRUE(daemon.StartAndWait());
    auto reply = testsupport::SendAndHalfClose(Bytes("02 03 88 13 00 00"));
    EXPECT_EQ(reply ? Hex(*reply) : "no reply", kHiReply);
    reply = testsupport::SendAndHalfClose(Bytes("02 03 88 13 00 00"));
    EXPECT_EQ(reply ? Hex(*reply) : "no reply", kNotFound);
    EXPECT_EQ(daemon.Stop().exitStatus, 0);
  }
  setenv("OSTRID_DEVICE", outside.Root().c_str(), 1);
}

}  // namespace
