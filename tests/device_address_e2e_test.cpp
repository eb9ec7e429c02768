// Devices side by side on one host: each daemon listens on its device's own
// loopback address (radio/address) on the fixed port, publishes it, and the
// tools of each device reach that daemon only; the port check tells the
// devices' listeners apart. A lone device without the file keeps 127.0.0.1;
// an unusable address file stops the daemon and the tools with one line; a
// mistyped device root is refused, never made, and reaches no daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_address.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using testsupport::CountOf;
using testsupport::DaemonProcess;
using testsupport::ExitResult;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TempDevice;
using testsupport::TestWindow;

// Makes `device` the one this process's platform calls (registry, windows,
// events, the address file) and the programs it starts work on.
void Use(const TempDevice& device) { setenv("OSTRID_DEVICE", device.Root().c_str(), 1); }

RunResult On(const TempDevice& device, const std::vector<std::string>& args) {
  return RunTool(args, {{"OSTRID_DEVICE", device.Root()}});
}

void SetAddress(const TempDevice& device, const std::string& address) {
  Use(device);
  std::string problem;
  ASSERT_TRUE(platform::SetDeviceAddress(address, &problem)) << problem;
}

std::string HandleText(DWORD dwHandle) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(dwHandle));
  return text;
}

// The daemon's window on the device, as `ostrid window find` prints it.
std::string DaemonWindow(const TempDevice& device) {
  RunResult found = On(device, {"window", "find", "--class", "OstridDaemon"});
  EXPECT_EQ(found.exitStatus, 0) << found.err;
  return found.out.empty() ? "" : found.out.substr(0, found.out.size() - 1);
}

std::string StatusText(const TempDevice& device, const std::string& daemonLine, const std::string& address,
                       const std::string& portLine, const std::string& listeners) {
  return "device: " + device.Root() + "\n" + daemonLine +
         "\nradio: not running (start it with: ostrid radio serve)\nOstridDaemon: " + address + "\n" + portLine +
         "\nlisteners: " + listeners + "\nmessages: 0 stored, 0 waiting segments\n";
}

std::string Holder(const DaemonProcess& daemon) {
  return "held by pid " + std::to_string(daemon.Pid()) + " (ostrid-daemon)";
}

const char kNotListening[] = " (nothing listens there: is the daemon running? see ostrid daemon status)\n";

TEST(DeviceAddress, TwoDaemonsEachReachedByItsOwnDevice) {
  TempDevice a;
  TempDevice b;
  SetAddress(a, "127.0.0.2");
  DaemonProcess daemonA(a);
  SetAddress(b, "127.0.0.3");
  DaemonProcess daemonB(b);
  Use(a);
  ASSERT_TRUE(daemonA.StartAndWait());
  Use(b);
  ASSERT_TRUE(daemonB.StartAndWait());

  // Each publishes its own address, and listens there alone.
  Use(a);
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "127.0.0.2:27021");
  Use(b);
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "127.0.0.3:27021");
  EXPECT_EQ(On(a, {"daemon", "wait-started", "--timeout", "5"}).out, "started: 127.0.0.2:27021\n");
  EXPECT_EQ(On(b, {"daemon", "wait-started", "--timeout", "5"}).out, "started: 127.0.0.3:27021\n");
  TcpClient loopback;
  EXPECT_FALSE(loopback.Connect("127.0.0.1", testsupport::kDaemonPort, 1000)) << "a daemon listens on 127.0.0.1";

  // A listener opened through each device's tool lands in that device's
  // daemon only.
  Use(a);
  TestWindow vmA;
  Use(b);
  TestWindow vmB;
  RunResult opened = On(a, {"vm", "open", "5000", std::to_string(vmA.Number())});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  EXPECT_EQ(opened.out, "0x00000000\n");
  opened = On(b, {"vm", "open", "6000", std::to_string(vmB.Number())});
  EXPECT_EQ(opened.exitStatus, 0) << opened.err;
  RunResult again = On(a, {"vm", "open", "5000", std::to_string(vmA.Number())});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.out, "0x800700B7\n");
  EXPECT_EQ(On(b, {"vm", "find-port", "5000"}).out, "-1\n");

  const std::string windowA = DaemonWindow(a);
  const std::string windowB = DaemonWindow(b);
  RunResult status = On(a, {"daemon", "status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(status.out, StatusText(a, "daemon: running (window " + windowA + ")", "127.0.0.2:27021",
                                   "port: 127.0.0.2:27021 " + Holder(daemonA), "5000 -> " + HandleText(vmA.Number())));
  status = On(b, {"daemon", "status"});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(status.out, StatusText(b, "daemon: running (window " + windowB + ")", "127.0.0.3:27021",
                                   "port: 127.0.0.3:27021 " + Holder(daemonB), "6000 -> " + HandleText(vmB.Number())));
  RunResult json = On(b, {"daemon", "status", "--json"});
  EXPECT_NE(json.out.find(",\"address\":\"127.0.0.3:27021\",\"port\":{\"number\":27021,\"listening\":true,"
                          "\"holder\":{\"pid\":" +
                          std::to_string(daemonB.Pid()) + ","),
            std::string::npos)
      << json.out;

  // Stopping one device's daemon leaves the other's alone; the stopped
  // device's tools do not fall over to it.
  EXPECT_EQ(On(a, {"daemon", "stop"}).exitStatus, 0);
  EXPECT_EQ(daemonA.WaitExit().exitStatus, 0);
  Use(a);
  vmA.Destroy();
  EXPECT_EQ(On(b, {"daemon", "status"}).exitStatus, 0);
  RunResult unreached = On(a, {"vm", "find-port", "5000"});
  EXPECT_EQ(unreached.exitStatus, 1);
  EXPECT_EQ(unreached.err,
            std::string("ostrid: cannot connect to the daemon at 127.0.0.2:27021, error=10061") + kNotListening);
  status = On(a, {"daemon", "status"});
  EXPECT_EQ(status.exitStatus, 1);
  EXPECT_EQ(status.out, StatusText(a, "daemon: not running", "127.0.0.2:27021", "port: 127.0.0.2:27021 free", "none"));

  // A value published where another device's daemon listens now (the device
  // had that address once) is not followed while the device's daemon is
  // stopped.
  Use(a);
  testsupport::WriteSettingString(u"OstridDaemon", u"127.0.0.3:27021");
  unreached = On(a, {"vm", "find-port", "6000"});
  EXPECT_EQ(unreached.exitStatus, 1);
  EXPECT_EQ(unreached.out, "");
  EXPECT_EQ(unreached.err,
            "ostrid: the daemon last listened on 127.0.0.3:27021, but the device's address is now 127.0.0.2 and its "
            "daemon is not running (start it: it listens on the new address)\n");

  // Given the address another device's daemon holds, a daemon cannot listen,
  // and the tool names the holder of that address's port.
  SetAddress(a, "127.0.0.3");
  Use(a);
  ASSERT_TRUE(daemonA.Start());
  ExitResult ended = daemonA.WaitExit();
  EXPECT_EQ(ended.exitStatus, 1);
  EXPECT_EQ(CountOf(daemonA.LogText(), "[ERROR][DaemonIpcThread::run]bind(127.0.0.3:27021) failed, error=10048\n"), 1u);
  RunResult waited = On(a, {"daemon", "wait-started", "--timeout", "0.1"});
  EXPECT_EQ(waited.err, "ostrid: timed out waiting for the daemon to start (port 127.0.0.3:27021 is " +
                            Holder(daemonB) + ", so the daemon cannot listen there)\n");
  Use(b);
  vmB.Destroy();
}

TEST(DeviceAddress, LoneDeviceKeepsTheLoopbackAddress) {
  TempDevice other;
  TempDevice lone;
  SetAddress(other, "127.0.0.2");
  DaemonProcess otherDaemon(other);
  ASSERT_TRUE(otherDaemon.StartAndWait());

  // Another device's daemon on 127.0.0.2 leaves the lone device's port free.
  Use(lone);
  RunResult status = On(lone, {"daemon", "status"});
  EXPECT_NE(status.out.find("\nOstridDaemon: (not set)\nport: 27021 free\n"), std::string::npos) << status.out;

  DaemonProcess loneDaemon(lone);
  ASSERT_TRUE(loneDaemon.StartAndWait());
  EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), "127.0.0.1:27021");
  EXPECT_FALSE(std::filesystem::exists(lone.Root() + "/radio/address"));
  TcpClient client;
  EXPECT_TRUE(client.Connect("127.0.0.1"));
  client.Close();
  status = On(lone, {"daemon", "status"});
  EXPECT_NE(status.out.find("\nOstridDaemon: 127.0.0.1:27021\nport: 27021 " + Holder(loneDaemon) + "\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(On(lone, {"vm", "find-port", "5000"}).out, "-1\n");
  EXPECT_EQ(loneDaemon.Stop().exitStatus, 0);
  // With the lone daemon gone, 127.0.0.1 is not answered by the other one.
  RunResult unreached = On(lone, {"vm", "find-port", "5000"});
  EXPECT_EQ(unreached.err,
            std::string("ostrid: cannot connect to the daemon at 127.0.0.1:27021, error=10061") + kNotListening);
  Use(other);
}

TEST(DeviceAddress, UnusableFileStopsDaemonAndTools) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    std::string problem;  // after the file's path
  };
  const std::string hint = "; remove it to give the device the address 127.0.0.1";
  const std::vector<Case> cases = {
      {"malformed", [](const std::string& file) { std::ofstream(file) << "127.0.0.2\n127.0.0.3\n"; },
       " does not hold one loopback address such as 127.0.0.2 on one line; correct it, or remove it to give the "
       "device the address 127.0.0.1"},
      {"a link", [](const std::string& file) { ASSERT_EQ(symlink("/etc/hostname", file.c_str()), 0); },
       " is a symbolic link or lies under one, and device files never follow links" + hint},
      {"a FIFO", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       " is not a regular file" + hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDevice device;
    const std::string file = device.Root() + "/radio/address";
    std::filesystem::create_directory(device.Root() + "/radio");
    c.make(file);
    const std::string problem = file + c.problem;

    RunResult tool = On(device, {"vm", "find-port", "5000"});
    EXPECT_EQ(tool.exitStatus, 1);
    EXPECT_EQ(tool.err, "ostrid: " + problem + "\n");
    RunResult status = On(device, {"daemon", "status"});
    EXPECT_EQ(status.err, "ostrid: " + problem + "\n");
    EXPECT_NE(status.out.find("\nOstridDaemon: (not set)\nport: 27021 free\n"), std::string::npos) << status.out;

    DaemonProcess daemon(device);
    ASSERT_TRUE(daemon.Start());
    ExitResult ended = daemon.WaitExit();
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitStatus, 1);
    const std::string log = daemon.LogText();
    EXPECT_EQ(CountOf(log, "[ERROR][GetDeviceServerIP]the device's own address is unknown: " + problem + "\n"), 1u)
        << log;
    EXPECT_EQ(CountOf(log, "[ERROR][CJavaThread::ThreadRunProc][DaemonIpcThread] caught -2147014847\n"), 1u) << log;
    EXPECT_EQ(testsupport::ReadOstridString("OstridDaemon"), std::nullopt);
  }
}

TEST(DeviceAddress, MistypedDeviceIsRefusedAndNotMade) {
  TempDevice device;
  DaemonProcess daemon(device);
  ASSERT_TRUE(daemon.StartAndWait());
  const std::string mistyped = device.Root() + "/devcie";
  const std::vector<std::vector<std::string>> commands = {
      {"vm", "read", "5000"},
      {"vm", "open", "5000", "1"},
      {"vm", "close", "5000"},
      {"vm", "find-port", "5000"},
      {"vm", "recorded", "1243814400000"},
      {"vm", "send", "sms://+15550100:5000", "--text", "hi"},
      {"vm", "wait", "sms://:5000"},
      {"vm", "listen", "5000", "--count", "1", "--timeout", "1"},
      {"daemon", "stop"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = RunTool(args, {{"OSTRID_DEVICE", mistyped}});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostrid: no device at " + mistyped + " (set OSTRID_DEVICE or start the daemon to create it)\n");
    EXPECT_FALSE(std::filesystem::exists(mistyped));
  }
  // The running daemon saw no client and still runs.
  EXPECT_EQ(CountOf(daemon.LogText(), "accept() return client("), 0u) << daemon.LogText();
  EXPECT_EQ(RunTool({"daemon", "status"}).exitStatus, 0);
}

}  // namespace
