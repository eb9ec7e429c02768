// A device whose radio is a GSM modem: a real ostrid-daemon (OSTRID_RADIO
// "at") behind the modem broker (`ostrid radio serve --modem`) on the modem
// simulator's pseudo-terminal (`ostrid modem simulate`). What the test kit
// sends goes out as AT+CMGS with the exact PDU, comes back from the
// simulator as +CMT and reaches the waiting test kit byte for byte, also in
// three parts; a message the simulator is handed is acknowledged with
// AT+CNMA only after the daemon took it; the broker logs every exchange.
// Nothing waiting is lost while the modem is unplugged, nor when the daemon
// is killed while the broker holds a message for it or before it answered
// one handed to it. Real modems' habits (a slow prompt, no AT+CNMA, the
// parts of one message out of order) are weathered through the broker to
// the daemon, a table of cases.
// ctest-label: modem
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tpdu.h"
#include "platform/udh.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestKitDevice.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::BackgroundProcess;
using testsupport::Bytes;
using testsupport::CountOf;
using testsupport::DaemonOptions;
using testsupport::DaemonProcess;
using testsupport::Eventually;
using testsupport::Hex;
using testsupport::RunResult;
using testsupport::RunTool;
using testsupport::TcpClient;
using testsupport::TestKitRequest;

using ByteVec = std::vector<std::uint8_t>;

const std::string kOwnNumber = "+15555550100";

std::string DigitText(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text.push_back(static_cast<char>('0' + i % 10));
  return text;
}

DaemonOptions ModemDaemon() {
  DaemonOptions options = testsupport::TestKitDaemon();
  options.env.push_back({"OSTRID_RADIO", std::string("at")});
  return options;
}

class ModemE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_link = m_outside.Path() + "/modem";
    const std::string simOut = m_device.Root() + "/simulate.out";
    m_simulator = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                      std::vector<std::string>{"modem", "simulate", "--link", m_link},
                                                      simOut);
    ASSERT_TRUE(Eventually([&] { return File(simOut).rfind("modem: simulating " + kOwnNumber, 0) == 0; }));
    m_brokerOut = m_device.Root() + "/broker.out";
    m_broker = std::make_unique<BackgroundProcess>(testsupport::ToolPath(),
                                                   std::vector<std::string>{"radio", "serve", "--modem",
                                                                            "at:" + m_link},
                                                   m_brokerOut);
    ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem: ready on " + m_link) != std::string::npos; }))
        << Broker();
    ASSERT_TRUE(m_daemon.StartAndWait());
    ASSERT_TRUE(Eventually([&] { return Broker().find("modem: a RIL handle registered") != std::string::npos; }));
  }
  void TearDown() override { EXPECT_EQ(m_daemon.Stop().exitStatus, 0); }

  static std::string File(const std::string& path) { return testsupport::RunProgram("/bin/cat", {path}).out; }
  std::string Broker() const { return File(m_brokerOut); }

  // A test kit waiting for port 5000: of two, the daemon refuses one at once
  // and keeps the other, which is returned.
  std::unique_ptr<TcpClient> WaitFor5000() {
    const ByteVec wait = TestKitRequest(2, "sms://:5000");
    auto first = std::make_unique<TcpClient>();
    auto second = std::make_unique<TcpClient>();
    EXPECT_TRUE(first->Connect() && first->Send(wait));
    EXPECT_TRUE(second->Connect() && second->Send(wait));
    std::unique_ptr<TcpClient> waiter;
    EXPECT_TRUE(Eventually([&] {
      if (first->Receive(1, 10).has_value()) {
        waiter = std::move(second);
        return true;
      }
      if (second->Receive(1, 10).has_value()) {
        waiter = std::move(first);
        return true;
      }
      return false;
    }));
    return waiter;
  }

  // What the waiter is given for a message from the own number to port
  // 5000: the status and address, the 8 stamp octets skipped, the payload.
  static void ExpectMessage(TcpClient* waiter, const std::string& text) {
    const std::string address = "sms://" + kOwnNumber;
    auto head = waiter->Receive(1 + 4 + address.size() + 1);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(Hex(*head), "00 00 00 00 12 " + Hex(ByteVec(address.begin(), address.end())) + " 00");
    ASSERT_TRUE(waiter->Receive(8).has_value());
    auto length = waiter->Receive(4);
    ASSERT_TRUE(length.has_value());
    const auto n = static_cast<std::uint32_t>(text.size());
    EXPECT_EQ(*length, (ByteVec{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}));
    auto payload = waiter->Receive(text.size());
    ASSERT_TRUE(payload.has_value());
    EXPECT_EQ(std::string(payload->begin(), payload->end()), text);
  }

  testsupport::TempDevice m_device;
  testsupport::OutsideDir m_outside;
  std::string m_link;
  std::string m_brokerOut;
  std::unique_ptr<BackgroundProcess> m_simulator;
  std::unique_ptr<BackgroundProcess> m_broker;
  DaemonProcess m_daemon{m_device, ModemDaemon()};
};

TEST_F(ModemE2eTest, StartUpRunsTheDialectInOrder) {
  const std::string log = Broker();
  std::size_t at = 0;
  for (const char* command :
       {"AT", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CMGF=0", "AT+CSMS=1", "AT+CPMS=?", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
        "AT+CNMI=?", "AT+CNMI=2,2,0,0,0", "AT+CSCA?", "AT+CNUM", "AT+CREG?", "AT+CMGL=4"}) {
    at = log.find(std::string("[INFO] modem > ") + command + "\n", at);
    ASSERT_NE(at, std::string::npos) << command << " missing or out of order in:\n" << log;
  }
}

TEST_F(ModemE2eTest, TextToTheOwnNumberGoesOutAsCmgsAndComesBackAsCmt) {
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  EXPECT_EQ(sent.out, "00\n");
  ExpectMessage(waiter.get(), "Hi");
  const std::string log = Broker();
  // SMS-SUBMIT with the port header 050413880000, "Hi" in GSM 7-bit, after
  // the empty SMSC prefix; its length counts the TPDU alone.
  const std::string tpdu = "41000B915155550501F000110A06050413880000C834";
  EXPECT_EQ(CountOf(log, "[INFO] modem > AT+CMGS=" + std::to_string(tpdu.size() / 2) + "\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[INFO] modem < > \n[INFO] modem > 00" + tpdu + "<Ctrl-Z>\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[INFO] modem < +CMGS: 0\n"), 1u) << log;
  // The message back, and its acknowledgement once the daemon took it.
  EXPECT_TRUE(Eventually([&] { return Broker().find("[INFO] modem > AT+CNMA\n") != std::string::npos; }));
  EXPECT_NE(Broker().find("[INFO] modem < +CMT: ,"), std::string::npos);
}

TEST_F(ModemE2eTest, AThreePartTextComesBackAsOneMessage) {
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  const std::string text = DigitText(400);
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", text});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  ExpectMessage(waiter.get(), text);
  EXPECT_TRUE(Eventually([&] { return CountOf(Broker(), "[INFO] modem > AT+CNMA\n") == 3; })) << Broker();
  EXPECT_EQ(CountOf(Broker(), "[INFO] modem > AT+CMGS="), 3u);
  EXPECT_EQ(CountOf(Broker(), "[INFO] modem < +CMT: ,"), 3u);
}

TEST_F(ModemE2eTest, AMessageTheModemIsHandedReachesTheTestKitAndIsAcknowledged) {
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  // From +15555550100 to port 5000: "Hi" after the port header.
  const std::string tpdu = "400B915155550501F00000423051315403800A06050413880000C834";
  const RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", tpdu});
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  ExpectMessage(waiter.get(), "Hi");
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem > AT+CNMA\n") != std::string::npos; }));
  const std::string log = Broker();
  EXPECT_EQ(CountOf(log, "[INFO] modem < +CMT: ,28\n[INFO] modem < 07915155550500F0" + tpdu + "\n"), 1u) << log;
}

TEST_F(ModemE2eTest, EchoUnsolicitedLinesAndARefusedSendAreWeathered) {
  for (const std::vector<std::string>& quirk :
       {std::vector<std::string>{"echo"}, {"unsolicited-inside"}, {"cms-error", "1"}}) {
    std::vector<std::string> args{"modem", "quirk", "--link", m_link};
    args.insert(args.end(), quirk.begin(), quirk.end());
    const RunResult set = RunTool(args);
    ASSERT_EQ(set.exitStatus, 0) << set.err;
  }
  RunTool({"vm", "send", "sms://+4471234567:5000", "--text", "Hi"});
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem < +CMS ERROR: 500\n") != std::string::npos; }));
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  ExpectMessage(waiter.get(), "Hi");
  const std::string log = Broker();
  EXPECT_NE(log.find("[INFO] modem < +CMGS: 0\n[INFO] modem < +CREG: 1\n[INFO] modem < OK\n"), std::string::npos)
      << log;
}

TEST_F(ModemE2eTest, AnUnpluggedModemIsOpenedAgainAndServes) {
  const RunResult unplugged = RunTool({"modem", "unplug", "--link", m_link});
  ASSERT_EQ(unplugged.exitStatus, 0) << unplugged.err;
  ASSERT_TRUE(Eventually([&] { return CountOf(Broker(), "[INFO] modem: ready on " + m_link) == 2; })) << Broker();
  EXPECT_NE(Broker().find("[INFO] modem: lost " + m_link + ": opening it again\n"), std::string::npos);
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;
  ExpectMessage(waiter.get(), "Hi");
}

// A listener for port 5000 in the test kit's JSON, for `count` messages.
class Listener {
 public:
  Listener(const std::string& dir, int count)
      : m_ready(dir + "/listen.ready"),
        m_out(dir + "/listen.out"),
        m_process(testsupport::ToolPath(),
                  {"vm", "listen", "5000", "--count", std::to_string(count), "--timeout", "25", "--json",
                   "--ready-file", m_ready},
                  m_out) {
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(m_ready); }));
  }
  // Waits for its end; what it printed.
  std::string Output() {
    EXPECT_EQ(m_process.Wait(), 0);
    return testsupport::RunProgram("/bin/cat", {m_out}).out;
  }

 private:
  std::string m_ready;
  std::string m_out;
  BackgroundProcess m_process;
};

// From +15555550100 to port 5000: "Yo" after the port header.
const std::string kYoTpdu = "400B915155550501F00000423051315403800A06050413880000D937";

TEST_F(ModemE2eTest, NothingWaitingOnEitherSideIsLostWhileTheModemIsUnplugged) {
  Listener listener(m_outside.Path(), 2);
  ASSERT_EQ(RunTool({"modem", "unplug", "--hold", "--link", m_link}).exitStatus, 0);
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem: lost " + m_link) != std::string::npos; }));
  // A send the broker holds, and a message the modem stores, meanwhile.
  BackgroundProcess send(testsupport::ToolPath(), {"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", "Hi"});
  ASSERT_TRUE(
      Eventually([&] { return Broker().find("[INFO] modem: a message to send is queued") != std::string::npos; }));
  const RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", kYoTpdu});
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  ASSERT_EQ(RunTool({"modem", "plug", "--link", m_link}).exitStatus, 0);
  EXPECT_EQ(send.Wait(), 0);
  const std::string got = listener.Output();
  EXPECT_EQ(CountOf(got, "\"text\":\"Hi\"}"), 1u) << got << Broker();
  EXPECT_EQ(CountOf(got, "\"text\":\"Yo\"}"), 1u) << got << Broker();
  // The stored one came from the sweep after the reopen, and was deleted.
  const std::string log = Broker();
  const std::size_t ready = log.find("[INFO] modem: ready on " + m_link, log.find("[INFO] modem: lost "));
  ASSERT_NE(ready, std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] modem > AT+CMGD=1\n", ready), std::string::npos) << log;
}

TEST_F(ModemE2eTest, AMessageHeldForADaemonKilledWithSigkillArrivesAfterItsRestart) {
  // Stored messages and +CMTI from now on.
  ASSERT_EQ(RunTool({"modem", "quirk", "--link", m_link, "cmti-only"}).exitStatus, 0);
  ASSERT_EQ(RunTool({"modem", "unplug", "--link", m_link}).exitStatus, 0);
  ASSERT_TRUE(Eventually([&] { return Broker().find("(new messages as +CMTI)") != std::string::npos; })) << Broker();
  ASSERT_EQ(::kill(m_daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(m_daemon.WaitExit().signal, SIGKILL);
  const RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", kYoTpdu});
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  ASSERT_TRUE(Eventually([&] { return Broker().find("waits for a RIL handle") != std::string::npos; })) << Broker();
  const std::string before = Broker();
  EXPECT_NE(before.find("[INFO] modem < +CMTI: \"SM\",1\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("AT+CMGD"), std::string::npos) << before;

  ASSERT_TRUE(m_daemon.StartAndWait());
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem > AT+CMGD=1\n") != std::string::npos; })) << Broker();
  // The restarted daemon was handed it (nobody waits for port 5000, so it
  // goes no further).
  EXPECT_TRUE(m_daemon.WaitForDebugOutput("[INFO][SmsEvent]received from " + kOwnNumber + " to port 5000, 1 part"))
      << m_daemon.DebugOutput();
}

TEST_F(ModemE2eTest, AMessageHandedToADaemonKilledBeforeItAnsweredArrivesAfterItsRestart) {
  // The daemon is held still, so the broker's hand-over waits unread in its
  // socket; then it is killed before it could answer.
  ASSERT_EQ(::kill(m_daemon.Pid(), SIGSTOP), 0);
  const RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", kYoTpdu});
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem: message 1 TPDU " + kYoTpdu) != std::string::npos; }))
      << Broker();
  EXPECT_EQ(Broker().find("waits for a RIL handle"), std::string::npos) << Broker();
  ASSERT_EQ(::kill(m_daemon.Pid(), SIGKILL), 0);
  EXPECT_EQ(m_daemon.WaitExit().signal, SIGKILL);
  EXPECT_EQ(Broker().find("AT+CNMA"), std::string::npos) << Broker();

  ASSERT_TRUE(m_daemon.StartAndWait());
  EXPECT_TRUE(m_daemon.WaitForDebugOutput("[INFO][SmsEvent]received from " + kOwnNumber + " to port 5000, 1 part"))
      << m_daemon.DebugOutput();
  ASSERT_TRUE(Eventually([&] { return Broker().find("[INFO] modem > AT+CNMA\n") != std::string::npos; })) << Broker();
  EXPECT_EQ(CountOf(Broker(), "[INFO] modem > AT+CNMA"), 1u) << Broker();
}

// Part `sequence` of `count` (reference 7) of a message from the own number
// to port 5000, its text `digits` in GSM 7-bit.
std::string PartTpdu(std::uint8_t sequence, std::uint8_t count, const std::string& digits) {
  tpdu::Deliver deliver;
  deliver.originatingAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  deliver.originatingAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  deliver.originatingAddress.digits = kOwnNumber.substr(1);
  deliver.serviceCentreTimeStamp = *tpdu::TimestampFromUnixSeconds(1700000000);
  udh::Header header;
  header.ports = udh::Ports{5000, 0};
  header.concatenation = udh::Concatenation{7, 8, count, sequence};
  deliver.userData.header = udh::Build(header);
  // Digits are their own GSM 7-bit codes.
  const std::vector<std::uint8_t> septets(digits.begin(), digits.end());
  deliver.userData.bodyLength = septets.size();
  deliver.userData.body = tpdu::PackSeptets(septets);
  return tpdu::FormatHex(*tpdu::EncodeDeliver(deliver));
}

// A habit of real modems: the simulator's quirks (the modem started up again
// with them when `replug`), then either a text the test kit sends to the own
// number or SMS-DELIVER TPDUs the modem is handed; what the waiting test kit
// gets, and lines the broker's log has in this order and strings it must
// not have.
struct Habit {
  const char* name;
  std::vector<std::vector<std::string>> quirks;
  bool replug = false;
  std::string send;               // sent with `ostrid vm send`, when not empty
  std::vector<std::string> pdus;  // else handed with `ostrid modem deliver`
  std::string expected;
  std::vector<std::string> logged;
  std::vector<std::string> notLogged;
};

std::ostream& operator<<(std::ostream& out, const Habit& habit) { return out << habit.name; }

class ModemHabitE2eTest : public ModemE2eTest, public ::testing::WithParamInterface<Habit> {};

TEST_P(ModemHabitE2eTest, IsWeatheredThroughTheBrokerToTheDaemon) {
  const Habit& habit = GetParam();
  for (const std::vector<std::string>& quirk : habit.quirks) {
    std::vector<std::string> args{"modem", "quirk", "--link", m_link};
    args.insert(args.end(), quirk.begin(), quirk.end());
    const RunResult set = RunTool(args);
    ASSERT_EQ(set.exitStatus, 0) << set.err;
  }
  if (habit.replug) {
    ASSERT_EQ(RunTool({"modem", "unplug", "--link", m_link}).exitStatus, 0);
    ASSERT_TRUE(Eventually([&] { return CountOf(Broker(), "[INFO] modem: ready on " + m_link) == 2; })) << Broker();
  }
  std::unique_ptr<TcpClient> waiter = WaitFor5000();
  ASSERT_TRUE(waiter);
  if (!habit.send.empty()) {
    const RunResult sent = RunTool({"vm", "send", "sms://" + kOwnNumber + ":5000", "--text", habit.send});
    EXPECT_EQ(sent.exitStatus, 0) << sent.err;
    EXPECT_EQ(sent.out, "00\n");
  } else {
    std::vector<std::string> args{"modem", "deliver", "--link", m_link};
    for (const std::string& pdu : habit.pdus) {
      args.push_back("--pdu");
      args.push_back(pdu);
    }
    const RunResult delivered = RunTool(args);
    ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  }
  ExpectMessage(waiter.get(), habit.expected);
  // The lines in their order, the last perhaps still to come.
  ASSERT_FALSE(habit.logged.empty());
  ASSERT_TRUE(Eventually([&] { return Broker().find(habit.logged.back()) != std::string::npos; })) << Broker();
  std::size_t at = 0;
  for (const std::string& line : habit.logged) {
    at = Broker().find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order in:\n" << Broker();
  }
  for (const std::string& text : habit.notLogged) EXPECT_EQ(Broker().find(text), std::string::npos) << text;
}

// From the own number to port 5000: "Hi" after the port header.
const std::string kHiTpdu = "41000B915155550501F000110A06050413880000C834";

INSTANTIATE_TEST_SUITE_P(
    Habits, ModemHabitE2eTest,
    ::testing::Values(
        // The prompt comes 1.5 s late: the PDU waits for it.
        Habit{"SlowPrompt",
              {{"slow-prompt", "1500"}},
              false,
              "Hi",
              {},
              "Hi",
              {"[INFO] modem > AT+CMGS=22\n[INFO] modem < > \n[INFO] modem > 00" + kHiTpdu + "<Ctrl-Z>\n",
               "[INFO] modem < +CMGS: 0\n", "[INFO] modem > AT+CNMA\n"},
              {"<ESC>"}},
        // No AT+CSMS=1 nor AT+CNMA: new messages are stored, read and deleted
        // once the daemon took them.
        Habit{"NoCnma",
              {{"no-cnma"}},
              true,
              "Hi",
              {},
              "Hi",
              {"(new messages as +CMTI)", "[INFO] modem < +CMTI: \"SM\",1\n", "[INFO] modem > AT+CMGR=1\n",
               "[INFO] modem > AT+CMGD=1\n"},
              {"AT+CNMA"}},
        // Three parts as the third, the first, the second: the daemon joins them.
        Habit{"PartsOutOfOrder",
              {},
              false,
              "",
              {PartTpdu(3, 3, "333"), PartTpdu(1, 3, "111"), PartTpdu(2, 3, "222")},
              "111222333",
              {"[INFO] modem < 07915155550500F0" + PartTpdu(3, 3, "333") + "\n", "[INFO] modem > AT+CNMA\n",
               "[INFO] modem < 07915155550500F0" + PartTpdu(1, 3, "111") + "\n", "[INFO] modem > AT+CNMA\n",
               "[INFO] modem < 07915155550500F0" + PartTpdu(2, 3, "222") + "\n", "[INFO] modem > AT+CNMA\n"},
              {"AT+CNMA=2"}}),
    [](const ::testing::TestParamInfo<Habit>& info) { return std::string(info.param.name); });

}  // namespace
