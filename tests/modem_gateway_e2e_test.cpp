// A GSM modem as the network's gateway, as processes: `ostrid network
// serve` with one member (a raw RIL handle), the modem simulator
// (`ostrid modem simulate`, looping nothing back to the member's numbers)
// and `ostrid network gateway modem` on its pseudo-terminal. What the member
// sends to a number no member has goes out as AT+CMGS with the exact TPDU,
// and the modem's answer is the member's result; what the modem receives
// reaches the member byte for byte and is acknowledged to the modem only
// after the member's device took it. With two members and ports mapped, each
// message reaches the member its port names; one with no member is refused
// to the modem, and a stored one the network did not take is offered again
// and deleted only once a member's device took it.
// ctest-label: modem
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/AtModem.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "platform/udh.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::BackgroundProcess;
using testsupport::CountOf;
using testsupport::Eventually;
using testsupport::RawRil;
using testsupport::ReadFileBytes;
using testsupport::RunTool;

// To ports 5000 from 5000.
Bytes SubmitTo(const std::string& digits, Bytes body) {
  return testsupport::SubmitTo(digits, std::move(body), testsupport::kPorts5000Header);
}

// Runs `args` of ostrid with standard error beside standard output in `log`.
std::unique_ptr<BackgroundProcess> StartTool(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> shell{"-c", "exec \"$@\" 2>&1", "sh", testsupport::ToolPath()};
  shell.insert(shell.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>("/bin/sh", shell, log);
}

// An SMS-DELIVER from +447970901234 to `port` with 8-bit `body`.
std::string DeliverToPort(std::uint16_t port, Bytes body) {
  tpdu::Deliver deliver;
  deliver.originatingAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  deliver.originatingAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  deliver.originatingAddress.digits = "447970901234";
  deliver.dataCodingScheme = 0x04;
  deliver.serviceCentreTimeStamp = *tpdu::TimestampFromUnixSeconds(1700000000);
  Bytes header;
  udh::AppendApplicationPorts16(header, udh::Ports{port, port});
  deliver.userData.header = header;
  deliver.userData.bodyLength = body.size();
  deliver.userData.body = std::move(body);
  return tpdu::FormatHex(*tpdu::EncodeDeliver(deliver));
}

// The network (`members` devices joined: +15555550101, +15555550102, ...),
// the simulator (with `simulatorArgs`) and the gateway on it (with
// `gatewayArgs`), started anew for each test.
class GatewayFixture : public ::testing::Test {
 protected:
  void Start(int members, const std::vector<std::string>& simulatorArgs, const std::vector<std::string>& gatewayArgs) {
    m_netDir = m_base.Root() + "/net";
    const std::string serveLog = m_base.Root() + "/serve.log";
    m_serve = StartTool({"network", "serve", "--dir", m_netDir}, serveLog);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(serveLog).find("network: serving") != std::string::npos; }));
    for (int i = 0; i < members; ++i) {
      m_roots.push_back(m_base.Root() + "/" + static_cast<char>('a' + i));
      ::mkdir(m_roots.back().c_str(), 0700);
      ASSERT_EQ(RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", m_roots.back()}}).exitStatus, 0);
    }

    m_link = m_outside.Path() + "/modem";
    const std::string simLog = m_base.Root() + "/simulate.log";
    std::vector<std::string> simulate{"modem", "simulate", "--link", m_link};
    simulate.insert(simulate.end(), simulatorArgs.begin(), simulatorArgs.end());
    m_simulator = StartTool(simulate, simLog);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(simLog).rfind("modem: simulating", 0) == 0; }));
    m_gatewayLog = m_base.Root() + "/gateway.log";
    std::vector<std::string> gateway{"network", "gateway", "modem", "at:" + m_link, "--dir", m_netDir};
    gateway.insert(gateway.end(), gatewayArgs.begin(), gatewayArgs.end());
    m_gateway = StartTool(gateway, m_gatewayLog);
    ASSERT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem: ready on " + m_link) != std::string::npos; }))
        << Gateway();
  }

  std::string Gateway() const { return ReadFileBytes(m_gatewayLog); }
  std::string Member(std::size_t i = 0) const { return m_roots.at(i) + "/run/radio.sock"; }
  std::string Registered() const { return "[INFO] gateway: registered at " + m_netDir + "/network.sock ("; }
  void Deliver(const std::string& tpdu) {
    const testsupport::RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", tpdu});
    ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  }

  testsupport::TempDevice m_base;
  testsupport::OutsideDir m_outside;
  std::string m_netDir;
  std::vector<std::string> m_roots;
  std::string m_link;
  std::string m_gatewayLog;
  std::unique_ptr<BackgroundProcess> m_serve;
  std::unique_ptr<BackgroundProcess> m_simulator;
  std::unique_ptr<BackgroundProcess> m_gateway;
};

class ModemGatewayE2eTest : public GatewayFixture {
 protected:
  void SetUp() override {
    // No --to: the network's only member gets what the modem receives.
    Start(1, {}, {});
    EXPECT_NE(Gateway().find(Registered() + "the modem's messages go to +15555550101)\n"), std::string::npos)
        << Gateway();
  }
};

TEST_F(ModemGatewayE2eTest, ASendToAnUnknownNumberGoesOutAsCmgsAndTheModemsAnswerIsTheResult) {
  RawRil member(Member());
  const Bytes sent = SubmitTo("447700900123", {0xCA, 0xFE});
  radio::SendResultFrame result;
  ASSERT_EQ(member.Submit(sent, &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  EXPECT_EQ(result.word, 0u);  // the simulator's first +CMGS reference
  // The TPDU with the reference the network gave, after the empty SMSC
  // prefix; AT+CMGS counts the TPDU alone.
  Bytes expected = sent;
  expected[1] = 0;
  const std::string hex = tpdu::FormatHex(expected);
  const testsupport::RunResult out = RunTool({"modem", "sent", "--link", m_link});
  EXPECT_EQ(out.out, hex + "\n");
  const std::string log = Gateway();
  EXPECT_EQ(CountOf(log, "[INFO] modem > AT+CMGS=" + std::to_string(expected.size()) + "\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[INFO] modem > 00" + hex + "<Ctrl-Z>\n"), 1u) << log;

  // A +CMS ERROR is the member's failure, with the broker's word for it.
  ASSERT_EQ(RunTool({"modem", "quirk", "--link", m_link, "cms-error", "1"}).exitStatus, 0);
  ASSERT_EQ(member.Submit(SubmitTo("447700900123", {0x01}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_ERROR));
  EXPECT_EQ(result.word, modem::CmsErrorWord(500));
  EXPECT_NE(Gateway().find("[INFO] modem < +CMS ERROR: 500\n"), std::string::npos);
}

TEST_F(ModemGatewayE2eTest, WhatTheModemReceivesReachesTheMemberAndIsAcknowledgedAfterItTookIt) {
  RawRil member(Member(), RIL_NCLASS_MESSAGE);
  // From +447970901234, two octets of 8-bit data.
  const std::string tpdu = "040C91449707092143000024105021000000020102";
  const testsupport::RunResult delivered = RunTool({"modem", "deliver", "--link", m_link, "--pdu", tpdu});
  ASSERT_EQ(delivered.exitStatus, 0) << delivered.err;
  const radio::DeliverFrame got = member.Delivered();
  EXPECT_EQ(tpdu::FormatHex(got.tpdu), tpdu);
  EXPECT_NE(Gateway().find("[INFO] modem < +CMT: ,"), std::string::npos) << Gateway();
  EXPECT_EQ(Gateway().find("AT+CNMA"), std::string::npos) << Gateway();
  member.Send(radio::Encode(radio::DeliveredFrame{got.deliveryId, S_OK, ""}));
  EXPECT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem > AT+CNMA\n") != std::string::npos; })) << Gateway();
}

TEST_F(ModemGatewayE2eTest, AMessageTheDeviceRefusedIsRefusedToTheModem) {
  RawRil member(Member(), RIL_NCLASS_MESSAGE);
  const std::string tpdu = "040C91449707092143000024105021000000020102";
  ASSERT_EQ(RunTool({"modem", "deliver", "--link", m_link, "--pdu", tpdu}).exitStatus, 0);
  const radio::DeliverFrame got = member.Delivered();
  member.Send(radio::Encode(radio::DeliveredFrame{got.deliveryId, RIL_E_MEMORYCAPACITYEXCEEDED, "full"}));
  EXPECT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem > AT+CNMA=2\n") != std::string::npos; }))
      << Gateway();
}

}  // namespace

namespace {

// Two members, port 5000 mapped to the first and 5001 to the second, no
// --to: a message for any other port has no member.
class ModemGatewayPortsE2eTest : public GatewayFixture {
 protected:
  void Map(const std::vector<std::string>& simulatorArgs) {
    Start(2, simulatorArgs,
          {"--port-member", "5000=+15555550101", "--port-member", "5001=+15555550102", "--retry", "1"});
    EXPECT_NE(Gateway().find(Registered() +
                             "the modem's messages for port 5000 go to +15555550101, port 5001 go to +15555550102, "
                             "other messages are refused)\n"),
              std::string::npos)
        << Gateway();
  }
};

TEST_F(ModemGatewayPortsE2eTest, EachMessageReachesTheMemberItsPortNames) {
  Map({});
  RawRil first(Member(0), RIL_NCLASS_MESSAGE);
  RawRil second(Member(1), RIL_NCLASS_MESSAGE);
  const std::string toSecond = DeliverToPort(5001, {0x02});
  const std::string toFirst = DeliverToPort(5000, {0x01});
  Deliver(toSecond);
  const radio::DeliverFrame got2 = second.Delivered();
  EXPECT_EQ(tpdu::FormatHex(got2.tpdu), toSecond);
  second.Send(radio::Encode(radio::DeliveredFrame{got2.deliveryId, S_OK, ""}));
  ASSERT_TRUE(Eventually([&] { return CountOf(Gateway(), "[INFO] modem > AT+CNMA\n") == 1; })) << Gateway();
  Deliver(toFirst);
  const radio::DeliverFrame got1 = first.Delivered();
  EXPECT_EQ(tpdu::FormatHex(got1.tpdu), toFirst);
  first.Send(radio::Encode(radio::DeliveredFrame{got1.deliveryId, S_OK, ""}));
  ASSERT_TRUE(Eventually([&] { return CountOf(Gateway(), "[INFO] modem > AT+CNMA\n") == 2; })) << Gateway();
  const std::string log = Gateway();
  EXPECT_EQ(CountOf(log, "[INFO] gateway: message 1 taken by +15555550102\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "[INFO] gateway: message 2 taken by +15555550101\n"), 1u) << log;
  // Each went to its member alone.
  EXPECT_FALSE(first.Read(300).has_value());
  EXPECT_FALSE(second.Read(300).has_value());
}

TEST_F(ModemGatewayPortsE2eTest, AMessageWithNoMemberToGoToIsRefusedToTheModem) {
  Map({});
  RawRil first(Member(0), RIL_NCLASS_MESSAGE);
  Deliver(DeliverToPort(5002, {0x03}));
  ASSERT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem > AT+CNMA=2\n") != std::string::npos; }))
      << Gateway();
  EXPECT_EQ(CountOf(Gateway(),
                    "[INFO] gateway: message 1 for port 5002 has no member to go to: refused to the modem (map its "
                    "port with --port-member 5002=NUMBER, or give --to NUMBER)\n"),
            1u)
      << Gateway();
  EXPECT_FALSE(first.Read(300).has_value());
}

TEST_F(ModemGatewayPortsE2eTest, AStoredMessageTheNetworkDidNotTakeIsOfferedAgainUntilTaken) {
  // Messages stored and indicated as +CMTI; the second member is not there.
  Map({"--quirk", "cmti-only"});
  ASSERT_NE(Gateway().find("(new messages as +CMTI)"), std::string::npos) << Gateway();
  const std::string tpdu = DeliverToPort(5001, {0x0B, 0x0C});
  Deliver(tpdu);
  ASSERT_TRUE(Eventually([&] {
    return Gateway().find(
               "[INFO] modem: message 1 stays in the modem's storage (not taken: the network did not "
               "take it); it is offered again in 1 s\n") != std::string::npos;
  })) << Gateway();
  EXPECT_NE(Gateway().find("[INFO] gateway: message 1 not taken by +15555550102: "), std::string::npos) << Gateway();
  // Offered again while nobody takes it, and never deleted.
  ASSERT_TRUE(Eventually([&] {
    return CountOf(Gateway(), "[INFO] modem: offering again what stays in the modem's storage\n") >= 1 &&
           Gateway().find("[INFO] modem: message 2 stays in the modem's storage") != std::string::npos;
  })) << Gateway();
  EXPECT_EQ(Gateway().find("AT+CMGD"), std::string::npos) << Gateway();

  // Its member comes; a later sweep hands it over, and it is deleted once taken.
  RawRil second(Member(1), RIL_NCLASS_MESSAGE);
  const radio::DeliverFrame got = second.Delivered();
  EXPECT_EQ(tpdu::FormatHex(got.tpdu), tpdu);
  EXPECT_EQ(Gateway().find("AT+CMGD"), std::string::npos) << Gateway();
  second.Send(radio::Encode(radio::DeliveredFrame{got.deliveryId, S_OK, ""}));
  EXPECT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem > AT+CMGD=1\n") != std::string::npos; }))
      << Gateway();
}

}  // namespace
