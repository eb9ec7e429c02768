// Another program on the modem simulator: Debian's SMS daemon (smsd, of
// smstools), run in the foreground with a private configuration and spool
// folders, on a simulator that is a member of a network (`ostrid modem
// simulate --network`). The network's other member is a device with a real
// ostrid-daemon. What smsd sends from a spool file in outgoing/ reaches the
// device's test kit byte for byte, and what the test kit sends lands in
// smsd's incoming/ folder with its text. A send the network refuses is
// answered +CMS ERROR, never +CMGS, so smsd does not count it sent.
// ctest-label: modem
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace {

using testsupport::BackgroundProcess;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::Eventually;
using testsupport::RunResult;
using testsupport::RunTool;

constexpr const char* kSmsd = "/usr/sbin/smsd";
const std::string kModemNumber = "+15555550199";
const std::string kDeviceNumber = "+15555550101";

std::string File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The files of a folder that smsd made for messages (not its own scripts).
std::vector<std::string> SpoolFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("smsd_script.", 0) != 0) files.push_back(entry.path().string());
  }
  return files;
}

// smsd in the foreground (-t) in a process group of its own, so that its
// children (the spool checker, the modem's handler) end with it.
class Smsd {
 public:
  explicit Smsd(const std::string& config) {
    std::vector<std::string> args{kSmsd, "-t", "-c" + config};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, kSmsd, &actions, &attributes, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Smsd() {
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = ::waitpid(m_pid, &status, WNOHANG)) == 0; ++i) ::usleep(10000);
    ::kill(-m_pid, SIGKILL);
    if (done == 0) ::waitpid(m_pid, &status, 0);
  }
  Smsd(const Smsd&) = delete;
  Smsd& operator=(const Smsd&) = delete;
  bool Started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

DaemonOptions TestKitDaemon() {
  DaemonOptions options;
  options.settings.push_back({"RunWmaTck", std::uint32_t{1}});
  return options;
}

class ModemSmsdE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSmsd, X_OK) != 0) {
      GTEST_SKIP() << "smsd is not installed (apt-get install smstools)";
    }
    const std::string dir = m_outside.Path();
    m_netdir = dir + "/net";
    m_network = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                    std::vector<std::string>{"network", "serve", "--dir", m_netdir},
                                                    dir + "/net.out");
    ASSERT_TRUE(Eventually([&] { return File(dir + "/net.out").rfind("network: serving", 0) == 0; }));
    const RunResult joined = RunTool({"network", "join", "--dir", m_netdir, "--number", kDeviceNumber});
    ASSERT_EQ(joined.exitStatus, 0) << joined.err;
    ASSERT_TRUE(m_daemon.StartAndWait());

    m_link = dir + "/modem";
    m_simulator = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                      std::vector<std::string>{"modem", "simulate", "--link", m_link,
                                                                               "--number", kModemNumber, "--network",
                                                                               m_netdir},
                                                      dir + "/modem.out");
    ASSERT_TRUE(Eventually([&] { return File(dir + "/modem.out").rfind("modem: simulating " + kModemNumber, 0) == 0; }))
        << File(dir + "/modem.out");

    m_spool = dir + "/spool";
    for (const char* sub : {"", "/outgoing", "/checked", "/incoming", "/failed", "/sent", "/staging"}) {
      std::filesystem::create_directories(m_spool + sub);
    }
    const std::string config = dir + "/smsd.conf";
    WriteFile(config,
              "devices = GSM1\n"
              "outgoing = " +
                  m_spool +
                  "/outgoing\n"
                  "checked = " +
                  m_spool +
                  "/checked\n"
                  "incoming = " +
                  m_spool +
                  "/incoming\n"
                  "failed = " +
                  m_spool +
                  "/failed\n"
                  "sent = " +
                  m_spool +
                  "/sent\n"
                  "logfile = " +
                  m_spool +
                  "/smsd.log\n"
                  "infofile = " +
                  m_spool +
                  "/smsd.working\n"
                  "pidfile = " +
                  m_spool +
                  "/smsd.pid\n"
                  "loglevel = 7\n"
                  "delaytime = 1\n"
                  "\n"
                  "[GSM1]\n"
                  "device = " +
                  m_link +
                  "\n"
                  "incoming = yes\n"
                  "baudrate = 115200\n");
    m_smsd = std::make_unique<Smsd>(config);
    ASSERT_TRUE(m_smsd->Started());
  }
  void TearDown() override {
    m_smsd.reset();
    if (m_daemon.Running()) {
      EXPECT_EQ(m_daemon.Stop().exitStatus, 0);
    }
  }

  std::string SmsdLog() const { return File(m_spool + "/smsd.log"); }

  // Hands smsd a message: written beside the spool, then moved in whole.
  void Spool(const std::string& name, const std::string& text) {
    WriteFile(m_spool + "/staging/" + name, text);
    std::filesystem::rename(m_spool + "/staging/" + name, m_spool + "/outgoing/" + name);
  }

  testsupport::TempDevice m_device;
  testsupport::OutsideDir m_outside;
  std::string m_netdir;
  std::string m_link;
  std::string m_spool;
  std::unique_ptr<BackgroundProcess> m_network;
  DaemonProcess m_daemon{m_device, TestKitDaemon()};
  std::unique_ptr<BackgroundProcess> m_simulator;
  std::unique_ptr<Smsd> m_smsd;
};

TEST_F(ModemSmsdE2eTest, WhatSmsdSendsReachesTheDevicesTestKit) {
  const std::string ready = m_outside.Path() + "/wait.ready";
  const std::string waitOut = m_outside.Path() + "/wait.out";
  BackgroundProcess wait(testsupport::ToolPath(),
                         {"vm", "wait", "sms://:5000", "--json", "--timeout", "25", "--ready-file", ready}, waitOut);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  // Port 5000 from port 0 in the user data header, as smsd's spool files
  // give one.
  Spool("to-device", "To: " + kDeviceNumber.substr(1) + "\nUDH-DATA: 06 05 04 13 88 00 00\n\nHello from smsd");
  EXPECT_EQ(wait.Wait(), 0) << SmsdLog();
  const std::string got = File(waitOut);
  const std::string head = "{\"port\":5000,\"address\":\"sms://" + kModemNumber + "\",\"binary\":false,\"timestamp\":";
  const std::string tail = ",\"text\":\"Hello from smsd\"}\n";
  EXPECT_EQ(got.rfind(head, 0), 0u) << got;
  ASSERT_GE(got.size(), head.size() + tail.size()) << got;
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(m_spool + "/sent/to-device"); })) << SmsdLog();
}

TEST_F(ModemSmsdE2eTest, ASendTheNetworkRefusesIsAnsweredWithCmsError) {
  // The network fails the modem's sends with its error word for a
  // temporary failure, as many times as smsd tries.
  const RunResult fault = RunTool(
      {"network", "fault", "--dir", m_netdir, kModemNumber, "fail-sends", "10", "--word", "0x81000448"});
  ASSERT_EQ(fault.exitStatus, 0) << fault.err;
  Spool("to-device", "To: " + kDeviceNumber.substr(1) + "\n\nHello device");
  EXPECT_TRUE(Eventually([&] {
    return SmsdLog().find("The modem answer was not OK: +CMS ERROR: 41") != std::string::npos;
  })) << SmsdLog();
  EXPECT_EQ(SmsdLog().find("<- +CMGS:"), std::string::npos) << SmsdLog();
  EXPECT_FALSE(std::filesystem::exists(m_spool + "/sent/to-device"));
}

TEST_F(ModemSmsdE2eTest, WhatTheTestKitSendsLandsInSmsdsIncomingFolder) {
  const RunResult sent = RunTool({"vm", "send", "sms://" + kModemNumber + ":5000", "--text", "Hello smsd"});
  ASSERT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "00\n");
  std::vector<std::string> files;
  ASSERT_TRUE(Eventually([&] {
    files = SpoolFiles(m_spool + "/incoming");
    return !files.empty();
  })) << SmsdLog();
  ASSERT_EQ(files.size(), 1u);
  const std::string message = File(files[0]);
  EXPECT_EQ(message.rfind("From: " + kDeviceNumber.substr(1) + "\n", 0), 0u) << message;
  // smsd writes the header's octets each followed by a blank.
  EXPECT_NE(message.find("\nUDH-DATA: 06 05 04 13 88 00 00 \n"), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.find("\n\n") + 2), "Hello smsd") << message;
}

}  // namespace
