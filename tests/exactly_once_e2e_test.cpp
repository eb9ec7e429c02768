// Every message the radio hands the daemon is read by the VM exactly once,
// across kill -9s of the daemon in the middle of a burst: a radio of the
// test's own (FakeRadio) delivers single and three-part SMS one at a time and
// delivers again whatever was not answered as taken (the daemon refused to
// keep it, or died before its answer came), as a network does; the test, as
// the VM, keeps a listener open on the port and reads every message. A
// message the daemon stored before it died and is delivered again must be
// recognised and not stored twice; one it was told about and had not
// answered must come again.
//
// The kills never land in the middle of a read: a read takes its message out
// of the store before the reply is on its way, so a kill there loses it by
// the protocol's design (the README says so); what is measured here is the
// radio's side.
//
// OSTRID_EXACTLY_ONCE_MESSAGES (default 2000) and OSTRID_EXACTLY_ONCE_KILLS
// (default 8) size the run.
// ctest-label: slow
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/FakeRadio.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestWindow.h"

namespace {

using coding::Bytes;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TestWindow;

int Setting(const char* pszName, int nDefault) {
  const char* pszValue = std::getenv(pszName);
  return pszValue != nullptr && *pszValue != '\0' ? std::atoi(pszValue) : nDefault;
}

Bytes HexBytes(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

std::string HexOf(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    text += two;
  }
  return text;
}

// An SMS-DELIVER from +4471234567 to port 5000 (8-bit data, 2009-06-01
// 00:00:00), its header's other elements given, the data given.
Bytes Deliver(const std::string& extraHeader, const std::string& data) {
  const std::string header = "050413881388" + extraHeader;
  const std::size_t nHeader = header.size() / 2;
  const std::size_t nData = data.size();
  char lengths[8];
  std::snprintf(lengths, sizeof lengths, "%02X%02X", static_cast<unsigned>(1 + nHeader + nData),
                static_cast<unsigned>(nHeader));
  const Bytes dataBytes(data.begin(), data.end());
  return HexBytes("440A9144173254760004906010000000 00" + std::string(lengths) + header + HexOf(dataBytes));
}

// Message i: even ones single ("m<i>"), odd ones in three parts with
// reference i ("p<i>a", "b", "c"), which the VM reads joined.
struct Burst {
  std::vector<Bytes> tpdus;
  std::map<std::string, int> expected;  // payload -> times it must be read (1)
};

Burst MakeBurst(int nMessages) {
  Burst burst;
  for (int i = 0; i < nMessages; ++i) {
    const std::string name = std::to_string(i);
    if (i % 2 == 0) {
      burst.tpdus.push_back(Deliver("", "m" + name));
      burst.expected["m" + name] = 1;
      continue;
    }
    char concat[32];
    for (int part = 1; part <= 3; ++part) {
      std::snprintf(concat, sizeof concat, "0804%04X03%02X", static_cast<unsigned>(i & 0xFFFF),
                    static_cast<unsigned>(part));
      const std::string text = part == 1 ? "p" + name + "a" : part == 2 ? "b" : "c";
      burst.tpdus.push_back(Deliver(concat, text));
    }
    burst.expected["p" + name + "abc"] = 1;
  }
  return burst;
}

// Reads one message of port 5000 (SMS command 3): its payload, or none when
// the store holds none or the daemon cannot be reached.
std::optional<std::string> ReadOne() {
  TcpClient client;
  if (!client.Connect(testsupport::kDaemonHost, testsupport::kDaemonPort, 2000)) return std::nullopt;
  if (!client.Send(HexBytes("020388130000"))) return std::nullopt;
  auto result = client.Receive(4);
  if (!result || *result != HexBytes("00000000")) return std::nullopt;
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

// What a network does when it did not hear the answer: it delivers the very
// message again. The daemon answers it as taken without storing it twice,
// whether it still holds the message, the VM has read it, or it was
// restarted since (kill -9). Each part of a concatenated message likewise.
TEST(ExactlyOnceE2eTest, AMessageDeliveredAgainIsTakenAndNotStoredTwice) {
  testsupport::TempDevice device;
  testsupport::FakeRadio radio;
  testsupport::DaemonProcess daemon(device);
  TestWindow window;
  ASSERT_TRUE(daemon.StartAndWait());
  std::size_t nConnection = 0;
  auto openPort = [&] {
    for (std::size_t n = nConnection;; ++n) {
      std::optional<radio::RegisterFrame> registration = radio.Registration(n);
      ASSERT_TRUE(registration.has_value());
      if ((registration->notificationClasses & RIL_NCLASS_MESSAGE) != 0) {
        nConnection = n;
        break;
      }
    }
    ASSERT_EQ(RunTool({"vm", "open", "5000", std::to_string(window.Number())}).exitStatus, 0);
  };
  ASSERT_NO_FATAL_FAILURE(openPort());
  const Bytes single = Deliver("", "once");
  const Bytes part1 = Deliver("0804002A0201", "pa");
  const Bytes part2 = Deliver("0804002A0202", "rt");
  auto deliver = [&](const Bytes& tpdu) {
    std::vector<radio::DeliveredFrame> answers = radio.DeliverUnlessClosed(nConnection, {tpdu});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].hr, S_OK);
  };
  const std::string again =
      "[INFO][RilMsgHandler::ComposeMessage]the message from +4471234567 to nDstPort=5000 at 1243814400000 was taken "
      "before, answered as taken again\n";

  ASSERT_NO_FATAL_FAILURE(deliver(single));
  ASSERT_NO_FATAL_FAILURE(deliver(single));  // still stored
  ASSERT_NO_FATAL_FAILURE(deliver(part1));
  ASSERT_NO_FATAL_FAILURE(deliver(part1));  // still waiting
  EXPECT_EQ(testsupport::LinesHolding(daemon.DebugOutput(), "taken before"), again + again);
  EXPECT_EQ(ReadOne(), std::optional<std::string>("once"));
  EXPECT_EQ(ReadOne(), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(deliver(single));  // read by the VM
  ASSERT_NO_FATAL_FAILURE(deliver(part2));
  EXPECT_EQ(ReadOne(), std::optional<std::string>("part"));

  ASSERT_EQ(kill(daemon.Pid(), SIGKILL), 0);
  daemon.WaitExit();
  ASSERT_TRUE(daemon.StartAndWait());
  ++nConnection;
  ASSERT_NO_FATAL_FAILURE(openPort());
  for (const Bytes* pTpdu : {&single, &part1, &part2}) ASSERT_NO_FATAL_FAILURE(deliver(*pTpdu));
  EXPECT_EQ(ReadOne(), std::nullopt);
  EXPECT_EQ(testsupport::LinesHolding(daemon.DebugOutput(), "taken before"),
            again + again + again + again + again + again);
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
}

TEST(ExactlyOnceE2eTest, EveryMessageIsReadOnceAcrossKillsOfTheDaemon) {
  const int nMessages = Setting("OSTRID_EXACTLY_ONCE_MESSAGES", 2000);
  const int nKills = Setting("OSTRID_EXACTLY_ONCE_KILLS", 8);
  const Burst burst = MakeBurst(nMessages);

  testsupport::TempDevice device;
  testsupport::FakeRadio radio;
  testsupport::DaemonProcess daemon(device);
  TestWindow window;

  // The receive handle's connection to the radio: the newest one that asks
  // for message notifications, from `from` on.
  std::size_t nConnection = 0;
  auto startDaemon = [&](std::size_t from) {
    ASSERT_TRUE(daemon.StartAndWait());
    for (std::size_t n = from;; ++n) {
      std::optional<radio::RegisterFrame> registration = radio.Registration(n);
      ASSERT_TRUE(registration.has_value()) << "the daemon did not register";
      if ((registration->notificationClasses & RIL_NCLASS_MESSAGE) != 0) {
        nConnection = n;
        break;
      }
    }
    // The VM opens its port again (listeners are not kept across a restart).
    RunResult opened = RunTool({"vm", "open", "5000", std::to_string(window.Number())});
    ASSERT_EQ(opened.exitStatus, 0) << opened.err;
  };
  ASSERT_NO_FATAL_FAILURE(startDaemon(0));

  // The VM: reads whatever is stored, until told to stop and nothing is left.
  std::mutex readMutex;  // held for each read: no kill lands inside one
  std::map<std::string, int> read;
  std::atomic<bool> bStop{false};
  std::thread reader([&] {
    for (;;) {
      std::optional<std::string> payload;
      {
        std::lock_guard<std::mutex> lock(readMutex);
        payload = ReadOne();
        if (payload) ++read[*payload];
      }
      if (!payload) {
        if (bStop) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  });

  // The radio: each TPDU until it is answered as taken.
  std::mt19937 random(19);
  const std::size_t nTotal = burst.tpdus.size();
  std::vector<std::size_t> killAt;
  for (int k = 1; k <= nKills; ++k) killAt.push_back(nTotal * static_cast<std::size_t>(k) / (nKills + 1));
  int nRefused = 0;
  int nRestarts = 0;
  // In batches, so that the daemon is busy when it is killed: a kill then
  // often falls between storing a message and answering it.
  constexpr std::size_t kBatch = 40;
  for (std::size_t i = 0; i < nTotal;) {
    std::thread killer;
    if (!killAt.empty() && i >= killAt.front()) {
      killAt.erase(killAt.begin());
      const auto delay = std::chrono::microseconds(random() % 4000);
      killer = std::thread([&, delay] {
        std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> lock(readMutex);
        kill(daemon.Pid(), SIGKILL);
      });
    }
    const std::vector<Bytes> batch(burst.tpdus.begin() + static_cast<std::ptrdiff_t>(i),
                                   burst.tpdus.begin() + static_cast<std::ptrdiff_t>(std::min(nTotal, i + kBatch)));
    const std::vector<radio::DeliveredFrame> answers = radio.DeliverUnlessClosed(nConnection, batch);
    if (killer.joinable()) killer.join();
    // Taken up to the first one that is not: from there on, all again (a
    // network keeps each message until it is taken; the order stays).
    std::size_t nTaken = 0;
    while (nTaken < answers.size() && answers[nTaken].hr == S_OK) ++nTaken;
    i += nTaken;
    if (nTaken < answers.size()) {
      EXPECT_EQ(answers[nTaken].hr, RIL_E_MEMORYCAPACITYEXCEEDED);
      ++nRefused;
      ASSERT_LT(nRefused, 100000) << "the daemon never took " << i;
    }
    if (answers.size() == batch.size()) continue;
    // Fewer answers: the daemon is gone (killed now or just before); start
    // it again and deliver the rest again.
    if (daemon.Running()) {
      std::lock_guard<std::mutex> lock(readMutex);
      kill(daemon.Pid(), SIGKILL);
    }
    daemon.WaitExit();
    ++nRestarts;
    ASSERT_NO_FATAL_FAILURE(startDaemon(nConnection + 1));
  }

  bStop = true;
  reader.join();
  // How often a kill fell between storing a message and answering it.
  const std::string again = testsupport::LinesHolding(daemon.DebugOutput(),
                                                      "was taken before, answered as taken again");
  const auto nAgain = std::count(again.begin(), again.end(), '\n');
  EXPECT_TRUE(daemon.Running());
  EXPECT_EQ(daemon.Stop().exitStatus, 0);
  EXPECT_GE(nRestarts, nKills);

  int nMissing = 0;
  int nTwice = 0;
  for (const auto& [payload, times] : burst.expected) {
    auto it = read.find(payload);
    const int nRead = it == read.end() ? 0 : it->second;
    if (nRead == 0) ++nMissing;
    if (nRead > 1) ++nTwice;
    EXPECT_EQ(nRead, times) << payload;
    if (nMissing + nTwice > 10) break;
  }
  for (const auto& [payload, times] : read) {
    EXPECT_EQ(burst.expected.count(payload), 1u) << "read what was never sent: " << payload;
  }
  EXPECT_EQ(nMissing, 0);
  EXPECT_EQ(nTwice, 0);
  std::printf(
      "%d messages (%zu deliveries), %d restarts, %d refused and delivered again, %ld taken ones delivered "
      "again and recognised\n",
      nMessages, nTotal, nRestarts, nRefused, static_cast<long>(nAgain));
}

}  // namespace
