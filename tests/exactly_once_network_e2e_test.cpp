// Every message a member's submit was acknowledged for is read exactly once
// by the member it was sent to, across kill -9s of both the network process
// and the receiving daemon in the middle of a burst. Two members of
// `ostrid network serve`: A is a raw RIL handle that submits single and
// three-part SMS (each with its own text) to B, whose real daemon has a
// listener that the test, as the VM, reads. The network records each message
// before it acknowledges the submit and hands it again until B's daemon
// answers it as taken; the daemon recognises one it took before. A submit
// that was not acknowledged (the network was killed before it answered, or
// B's queue was full) is submitted again with the same bytes, as a phone
// does: the same TP-MR, and TP-RD set, so that a network that took it
// before the kill takes it once.
//
// The daemon's kills never land in the middle of a read (a read takes its
// message out of the store before the reply is on its way; the README says
// so). Nor does the network hand B anything between the start of B's
// daemon and the open of its listener: a whole message that arrives for a
// port without a listener, with no push entry and no waiting test kit, is
// dropped by design (test-kit mode stores it for a waiting kit only), so B
// is detached in the network while its daemon is away.
//
// OSTRID_EXACTLY_ONCE_MESSAGES (default 10000) and OSTRID_EXACTLY_ONCE_KILLS
// (default 3 of each process) size the run.
// ctest-label: slow
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tpdu.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using coding::Bytes;
using testsupport::DaemonProcess;
using testsupport::Eventually;
using testsupport::ReadFileBytes;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TempDevice;

constexpr const char* kB = "+15555550102";
constexpr const char* kBAddress = "127.0.0.3";

int Setting(const char* pszName, int nDefault) {
  const char* pszValue = std::getenv(pszName);
  return pszValue != nullptr && *pszValue != '\0' ? std::atoi(pszValue) : nDefault;
}

// An SMS-SUBMIT of 8-bit data to B's port 5000, with the header's other
// elements given, TP-MR `reference` and TP-RD set.
Bytes SubmitToB(const Bytes& extraHeader, const std::string& text, std::uint8_t reference) {
  tpdu::Submit submit;
  submit.rejectDuplicates = true;
  submit.messageReference = reference;
  submit.destinationAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = std::string(kB).substr(1);
  submit.protocolIdentifier = 0;
  submit.dataCodingScheme = 0x04;
  Bytes header{0x05, 0x04, 0x13, 0x88, 0x13, 0x88};
  header.insert(header.end(), extraHeader.begin(), extraHeader.end());
  submit.userData.header = header;
  submit.userData.bodyLength = text.size();
  submit.userData.body = Bytes(text.begin(), text.end());
  tpdu::Result<Bytes> bytes = tpdu::EncodeSubmit(submit);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// Message i: even ones single ("m<i>"), odd ones in three parts with
// reference i ("p<i>a", "b<i>", "c<i>"), which the VM reads joined. Each
// message is its submits and the payload the VM must read once.
struct Message {
  std::vector<Bytes> submits;
  std::string payload;
};

std::vector<Message> MakeBurst(int nMessages) {
  std::vector<Message> burst;
  std::uint8_t reference = 0;
  for (int i = 0; i < nMessages; ++i) {
    const std::string name = std::to_string(i);
    Message message;
    if (i % 2 == 0) {
      message.payload = "m" + name;
      message.submits.push_back(SubmitToB({}, message.payload, reference++));
    } else {
      for (std::uint8_t part = 1; part <= 3; ++part) {
        const std::string text = (part == 1 ? "p" : part == 2 ? "b" : "c") + name;
        message.payload += text;
        message.submits.push_back(
            SubmitToB({0x08, 0x04, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x03, part}, text,
                      reference++));
      }
    }
    burst.push_back(std::move(message));
  }
  return burst;
}

// Reads one message of port 5000 from B's daemon (SMS command 3): its
// payload, or none when the store holds none or the daemon cannot be
// reached.
std::optional<std::string> ReadOne() {
  TcpClient client;
  if (!client.Connect(kBAddress, testsupport::kDaemonPort, 2000)) return std::nullopt;
  if (!client.Send({0x02, 0x03, 0x88, 0x13, 0x00, 0x00})) return std::nullopt;
  auto result = client.Receive(4);
  if (!result || *result != Bytes{0, 0, 0, 0}) return std::nullopt;
  auto counted = [&client]() -> std::optional<std::vector<std::uint8_t>> {
    auto length = client.Receive(4);
    if (!length) return std::nullopt;
    const std::size_t n = (*length)[0] | (*length)[1] << 8;
    if (n == 0) return std::vector<std::uint8_t>{};
    return client.Receive(n);
  };
  if (!counted() || !client.Receive(1) || !client.Receive(8)) return std::nullopt;
  auto payload = counted();
  if (!payload) return std::nullopt;
  return std::string(payload->begin(), payload->end());
}

class ExactlyOnceNetworkE2eTest : public ::testing::Test {
 protected:
  ExactlyOnceNetworkE2eTest() { m_netDir = m_base.Root() + "/net"; }
  ~ExactlyOnceNetworkE2eTest() override { setenv("OSTRID_DEVICE", m_base.Root().c_str(), 1); }

  // `ostrid network serve` with the same NETDIR each time.
  void StartNetwork() {
    const std::string log = m_base.Root() + "/serve" + std::to_string(++m_starts) + ".log";
    m_serve = std::make_unique<testsupport::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" network serve --dir \"$1\" 2>&1", testsupport::ToolPath(),
                                 m_netDir},
        log);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(log).find("network: serving") != std::string::npos; }));
  }

  void Join(const TempDevice& device) {
    const RunResult joined = RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", device.Root()}});
    ASSERT_EQ(joined.exitStatus, 0) << joined.err;
  }

  // B's daemon, started, with the VM's listener on port 5000 (listeners are
  // not kept across a restart), and then B attached again in the network.
  void StartB(DaemonProcess& daemon, const testsupport::TestWindow& window) {
    ASSERT_TRUE(daemon.StartAndWait());
    const RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())},
                                     {{"OSTRID_DEVICE", m_b.Root()}});
    ASSERT_EQ(opened.exitStatus, 0) << opened.err;
    ASSERT_NO_FATAL_FAILURE(FaultB("clear"));
  }

  // A member fault on B (messages to a detached member wait in the network).
  void FaultB(const char* pszFault) {
    const RunResult fault = RunTool({"network", "fault", "--dir", m_netDir, kB, pszFault});
    ASSERT_EQ(fault.exitStatus, 0) << fault.err;
  }

  TempDevice m_base;
  TempDevice m_a;
  TempDevice m_b;
  std::string m_netDir;
  int m_starts = 0;
  std::unique_ptr<testsupport::BackgroundProcess> m_serve;
};

// Every acknowledged message is read once across kills of the network and
// the daemon.
TEST_F(ExactlyOnceNetworkE2eTest, EveryAcknowledgedMessageIsReadOnce) {
  const int nMessages = Setting("OSTRID_EXACTLY_ONCE_MESSAGES", 10000);
  const int nKills = Setting("OSTRID_EXACTLY_ONCE_KILLS", 3);
  const std::vector<Message> burst = MakeBurst(nMessages);

  ASSERT_NO_FATAL_FAILURE(StartNetwork());
  ASSERT_NO_FATAL_FAILURE(Join(m_a));
  ASSERT_NO_FATAL_FAILURE(Join(m_b));
  setenv("OSTRID_DEVICE", m_b.Root().c_str(), 1);
  testsupport::TestWindow window;
  testsupport::DaemonOptions options;
  options.settings.push_back({"RunWmaTck", std::uint32_t{1}});
  DaemonProcess daemon(m_b, options);
  ASSERT_NO_FATAL_FAILURE(StartB(daemon, window));

  // The VM: reads whatever is stored, until told to stop and nothing is left.
  // Several readers side by side (each message still goes to one), so that
  // the store seldom fills while the network hands over what waited during
  // a restart; a message refused for a full store waits in the network for
  // its retry.
  std::shared_mutex readMutex;  // shared for each read, exclusive for a kill: none lands inside a read
  std::mutex readCountMutex;
  std::map<std::string, int> read;
  std::atomic<bool> bStop{false};
  std::vector<std::thread> readers;
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&] {
      for (;;) {
        std::optional<std::string> payload;
        {
          std::shared_lock<std::shared_mutex> lock(readMutex);
          payload = ReadOne();
          if (payload) {
            std::lock_guard<std::mutex> count(readCountMutex);
            ++read[*payload];
          }
        }
        if (!payload) {
          if (bStop) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }

  // The kills: at points of the burst, each after a random delay,
  // alternately of the network (started again with the same NETDIR) and of
  // B's daemon (started again, its listener opened again).
  std::atomic<std::size_t> progress{0};
  std::atomic<int> nKilled{0};
  std::thread killer([&] {
    std::mt19937 random(19);
    for (int k = 1; k <= 2 * nKills; ++k) {
      const std::size_t at = static_cast<std::size_t>(nMessages) * static_cast<std::size_t>(k) / (2 * nKills + 1);
      while (progress < at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      if (k % 2 == 1) {
        m_serve->Kill();
        StartNetwork();
      } else {
        FaultB("detach");
        {
          std::unique_lock<std::shared_mutex> lock(readMutex);
          kill(daemon.Pid(), SIGKILL);
          daemon.WaitExit();
        }
        StartB(daemon, window);
      }
      ++nKilled;
    }
  });

  // A: each submit until it is acknowledged, connecting again (a new
  // registration) after each one that was not: the network may be away, or
  // B's queue full while B's daemon is.
  const std::string radioSocket = m_a.Root() + "/run/radio.sock";
  std::unique_ptr<testsupport::RawRil> a = testsupport::RawRil::TryOpen(radioSocket);
  EXPECT_NE(a, nullptr);
  std::map<std::string, int> unacknowledged;  // payload -> its submits that were not acknowledged
  int nUnacknowledged = 0;
  for (const Message& message : burst) {
    // The listener's window is told of each message; nobody needs those
    // notices (the VM reads what is stored), so its queue is emptied now and
    // then rather than fill.
    if (progress % 1000 == 0) window.TakeMessages();
    for (const Bytes& submit : message.submits) {
      for (int nTries = 0; a == nullptr || !a->TrySubmit(submit);) {
        ++unacknowledged[message.payload];
        ++nUnacknowledged;
        ASSERT_LT(++nTries, 18000) << "the network never took " << message.payload;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        a = testsupport::RawRil::TryOpen(radioSocket);
      }
    }
    ++progress;
  }
  killer.join();

  // Until every message was read and the network holds none for B; then the
  // VM reads what is left.
  auto holdsNone = [&] {
    const RunResult status = RunTool({"network", "status", "--dir", m_netDir});
    const std::size_t line = status.out.find(std::string(kB) + " ");
    return line != std::string::npos && status.out.find(", 0 waiting", line) < status.out.find('\n', line);
  };
  auto allRead = [&] {
    std::lock_guard<std::mutex> lock(readCountMutex);
    for (const Message& message : burst) {
      if (read.count(message.payload) == 0) return false;
    }
    return true;
  };
  // At most four minutes: a message B's daemon refused while its store was
  // full waits in the network for its retry.
  for (int n = 0; n < 24000 && !(allRead() && holdsNone()); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bStop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(holdsNone()) << RunTool({"network", "status", "--dir", m_netDir}).out;
  const std::string again = testsupport::LinesHolding(daemon.DebugOutput(),
                                                      "was taken before, answered as taken again");
  const auto nAgain = std::count(again.begin(), again.end(), '\n');
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
  EXPECT_EQ(nKilled, 2 * nKills);

  // Each read once: lost ones and twice-read ones named (the first few).
  int nMissing = 0;
  int nTwice = 0;
  for (const Message& message : burst) {
    auto it = read.find(message.payload);
    const int nRead = it == read.end() ? 0 : it->second;
    if (nRead == 0) ++nMissing;
    if (nRead > 1) ++nTwice;
    if (nRead != 1 && nMissing + nTwice <= 10) {
      ADD_FAILURE() << message.payload << " read " << nRead
                    << " times; submits not acknowledged: " << unacknowledged[message.payload];
    }
  }
  std::set<std::string> sent;
  for (const Message& message : burst) sent.insert(message.payload);
  for (const auto& [payload, times] : read) {
    EXPECT_EQ(sent.count(payload), 1u) << "read what was never sent: " << payload;
  }
  EXPECT_EQ(nMissing, 0);
  EXPECT_EQ(nTwice, 0);
  std::printf(
      "%d messages, %d kills of the network and %d of the daemon, %d submits not acknowledged and made again, %ld "
      "taken ones delivered again and recognised\n",
      nMessages, nKills, nKills, nUnacknowledged, static_cast<long>(nAgain));
}

}  // namespace
