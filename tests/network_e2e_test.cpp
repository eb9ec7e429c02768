// Three devices on one network, as processes on one host: `ostrid network
// serve`, three device roots joined with `ostrid network join` (each daemon
// on its own 127.0.0.N), real daemons, the test kit's `ostrid vm send` and
// the VM stand-in's `ostrid vm listen`. A sends B a text, a three-part text
// and binary data to a port, and B answers the same way; each listener reads
// the exact bytes with the other's number as sender. C's daemon is stopped:
// a message for a port of C's push registry waits in the network, survives
// a restart of the network, and when C's daemon starts it launches C's VM,
// which reads it. The network's status and records say so at each step.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::DaemonProcess;
using testsupport::Eventually;
using testsupport::ReadFileBytes;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TempDevice;

constexpr const char* kA = "+15555550101";
constexpr const char* kB = "+15555550102";
constexpr const char* kC = "+15555550103";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void Use(const TempDevice& device) { setenv("OSTRID_DEVICE", device.Root().c_str(), 1); }

// Three parts of GSM 7-bit text: more than 306 characters.
std::string LongText() {
  std::string text;
  while (text.size() < 400) text += "The quick brown fox jumps over the lazy dog " + std::to_string(text.size()) + ". ";
  return text;
}

// A listener's line with its time stamp (the network's) taken out.
// (Copied out piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
// the replace in place.)
std::string WithoutStamps(const std::string& lines) {
  const std::string key = "\"timestamp\":";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = lines.find(key); at != std::string::npos; at = lines.find(key, at + 1)) {
    const std::size_t digits = at + key.size();
    std::size_t end = digits;
    while (end < lines.size() && lines[end] >= '0' && lines[end] <= '9') ++end;
    out.append(lines, copied, digits - copied);
    out += 'T';
    copied = end;
  }
  out.append(lines, copied, std::string::npos);
  return out;
}

std::string TextLine(int port, const std::string& from, const std::string& text) {
  return "{\"port\":" + std::to_string(port) + ",\"address\":\"sms://" + from +
         "\",\"binary\":false,\"timestamp\":T,\"text\":\"" + text + "\"}\n";
}

std::string DataLine(int port, const std::string& from, const std::string& hex) {
  return "{\"port\":" + std::to_string(port) + ",\"address\":\"sms://" + from +
         "\",\"binary\":true,\"timestamp\":T,\"data\":\"" + hex + "\"}\n";
}

class NetworkE2eTest : public ::testing::Test {
 protected:
  NetworkE2eTest() {
    m_netDir = m_base.Root() + "/net";
    StartNetwork();
  }
  ~NetworkE2eTest() override {
    m_daemons.clear();
    Use(m_base);
  }

  void StartNetwork() {
    m_log = m_base.Root() + "/serve" + std::to_string(++m_starts) + ".log";
    m_serve = std::make_unique<testsupport::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" network serve --dir \"$1\" 2>&1", testsupport::ToolPath(),
                                 m_netDir},
        m_log);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(m_log).find("network: serving") != std::string::npos; }));
  }
  void StopNetwork() {
    m_serve->Kill();
    m_serve.reset();
  }

  RunResult On(const TempDevice& device, std::vector<std::string> args) {
    return RunTool(args, {{"OSTRID_DEVICE", device.Root()}});
  }
  RunResult Network(std::vector<std::string> args) {
    args.push_back("--dir");
    args.push_back(m_netDir);
    return RunTool(args);
  }

  void Join(const TempDevice& device, const std::string& expected) {
    const RunResult joined = On(device, {"network", "join", "--dir", m_netDir});
    ASSERT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, expected);
  }

  DaemonProcess* StartDaemon(const TempDevice& device, bool bWait = true) {
    Use(device);
    testsupport::DaemonOptions options;
    options.settings.push_back({"RunWmaTck", std::uint32_t{1}});
    options.env = {{"OSTRID_VM_IDLE_SECONDS", "1"}};
    m_daemons.push_back(std::make_unique<DaemonProcess>(device, options));
    DaemonProcess* daemon = m_daemons.back().get();
    EXPECT_TRUE(bWait ? daemon->StartAndWait() : daemon->Start());
    return daemon;
  }

  // The line of `number` in `ostrid network status`.
  std::string StatusOf(const std::string& number) {
    const RunResult status = Network({"network", "status"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    for (const std::string& line : SplitLines(status.out)) {
      if (line.rfind(number + " ", 0) == 0) return line;
    }
    return "";
  }
  // Until the member's daemon has registered with the network for messages.
  bool Registered(const std::string& number) {
    return Eventually([&] {
      const std::string line = StatusOf(number);
      return line.find("daemon running") != std::string::npos && line.find(" (0 for messages)") == std::string::npos &&
             line.find("for messages)") != std::string::npos;
    });
  }
  // Until the device's daemon has a listener on `port`.
  bool Listening(const TempDevice& device, int port) {
    return Eventually([&] {
      return On(device, {"daemon", "status"}).out.find(std::to_string(port) + " -> ") != std::string::npos;
    });
  }

  // A sends B (or B sends A) the three messages.
  void SendThree(const TempDevice& from, const std::string& to, int port) {
    const std::string url = "sms://" + to + ":" + std::to_string(port);
    for (const std::vector<std::string>& payload : {std::vector<std::string>{"--text", "Hello from the network"},
                                                    {"--text", LongText()},
                                                    {"--hex", "0001ff80"}}) {
      const RunResult sent = On(from, {"vm", "send", url, payload[0], payload[1]});
      EXPECT_EQ(sent.exitStatus, 0) << sent.err;
      EXPECT_EQ(sent.out, "00\n");
    }
  }

  std::string Messages() { return Network({"network", "messages"}).out; }

  TempDevice m_base;
  TempDevice m_a;
  TempDevice m_b;
  TempDevice m_c;
  std::string m_netDir;
  std::string m_log;
  int m_starts = 0;
  std::unique_ptr<testsupport::BackgroundProcess> m_serve;
  std::vector<std::unique_ptr<DaemonProcess>> m_daemons;
};

TEST_F(NetworkE2eTest, ThreeDevicesTextEachOtherAndAStoppedOneGetsItsPushMessageWhenItStarts) {
  Join(m_a, std::string("joined as ") + kA + " at 127.0.0.2\n");
  Join(m_b, std::string("joined as ") + kB + " at 127.0.0.3\n");
  Join(m_c, std::string("joined as ") + kC + " at 127.0.0.4\n");
  StartDaemon(m_a);
  StartDaemon(m_b);
  EXPECT_EQ(On(m_b, {"daemon", "wait-started", "--timeout", "5"}).out, "started: 127.0.0.3:27021\n");
  ASSERT_TRUE(Registered(kA));
  ASSERT_TRUE(Registered(kB));
  EXPECT_NE(StatusOf(kC).find("daemon not running, 0 handles (0 for messages), 0 waiting"), std::string::npos)
      << StatusOf(kC);

  // A to B, then B to A: each listener reads the exact bytes from the other.
  const std::string expected = [&](const std::string& from, int port) {
    return TextLine(port, from, "Hello from the network") + TextLine(port, from, LongText()) +
           DataLine(port, from, "0001ff80");
  }(kA, 6000);
  auto listenB = std::async(std::launch::async, [&] {
    return On(m_b, {"vm", "listen", "6000", "--json", "--count", "3", "--timeout", "60"});
  });
  ASSERT_TRUE(Listening(m_b, 6000));
  SendThree(m_a, kB, 6000);
  RunResult listened = listenB.get();
  EXPECT_EQ(listened.exitStatus, 0) << listened.err;
  EXPECT_EQ(WithoutStamps(listened.out), expected);

  auto listenA = std::async(std::launch::async, [&] {
    return On(m_a, {"vm", "listen", "6001", "--json", "--count", "3", "--timeout", "60"});
  });
  ASSERT_TRUE(Listening(m_a, 6001));
  SendThree(m_b, kA, 6001);
  listened = listenA.get();
  EXPECT_EQ(listened.exitStatus, 0) << listened.err;
  EXPECT_EQ(WithoutStamps(listened.out), TextLine(6001, kB, "Hello from the network") + TextLine(6001, kB, LongText()) +
                                             DataLine(6001, kB, "0001ff80"));

  // C's daemon is stopped: a message for its push port waits.
  Use(m_c);
  ASSERT_EQ(On(m_c, {"vm", "install"}).exitStatus, 0);
  testsupport::WritePushEntry(u"7000", u"+1555*\tSuite\tVendor\tMyClass");
  const RunResult sent = On(m_a, {"vm", "send", std::string("sms://") + kC + ":7000", "--text", "Wake up"});
  EXPECT_EQ(sent.out, "00\n");
  EXPECT_TRUE(Eventually([&] {
    return testsupport::LinesHolding(Messages(), std::string("-> ") + kC).find(" waiting for " + std::string(kC)) !=
           std::string::npos;
  })) << Messages();
  EXPECT_NE(StatusOf(kC).find(", 1 waiting;"), std::string::npos) << StatusOf(kC);

  // A restart of the network loses nothing.
  StopNetwork();
  StartNetwork();
  EXPECT_NE(testsupport::LinesHolding(Messages(), std::string("-> ") + kC).find(" waiting for "), std::string::npos)
      << Messages();

  // C's daemon starts, registers, takes the message and launches the VM.
  DaemonProcess* c = StartDaemon(m_c);
  const std::string inbox = m_c.FsPath("\\Ostrid\\push-inbox.jsonl");
  EXPECT_TRUE(Eventually([&] { return ::access(inbox.c_str(), F_OK) == 0 && !ReadFileBytes(inbox).empty(); }))
      << c->LogText();
  EXPECT_EQ(WithoutStamps(ReadFileBytes(inbox)), TextLine(7000, kA, "Wake up"));
  EXPECT_TRUE(Eventually([&] {
    return testsupport::LinesHolding(Messages(), std::string("-> ") + kC).find(" delivered to " + std::string(kC)) !=
           std::string::npos;
  })) << Messages();
  // Every message the network took was delivered: a text, three parts and
  // binary data each way, and C's.
  const RunResult json = Network({"network", "messages", "--json"});
  EXPECT_EQ(SplitLines(json.out).size(), 11u) << json.out;
  EXPECT_EQ(json.out.find("\"state\":\"waiting\""), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\"state\":\"undeliverable\""), std::string::npos) << json.out;
  Use(m_base);
}

}  // namespace
