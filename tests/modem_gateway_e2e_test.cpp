// A GSM modem as the network's gateway, as processes: `ostrid network
// serve` with one member (a raw RIL handle), the modem simulator
// (`ostrid modem simulate`, looping nothing back to the member's numbers)
// and `ostrid network gateway modem` on its pseudo-terminal. What the member
// sends to a number no member has goes out as AT+CMGS with the exact TPDU,
// and the modem's answer is the member's result; what the modem receives
// reaches the member byte for byte and is acknowledged to the modem only
// after the member's device took it.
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

Bytes SubmitTo(const std::string& digits, Bytes body) {
  tpdu::Submit submit;
  submit.destinationAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = digits;
  submit.dataCodingScheme = 0x04;
  submit.userData.header = Bytes{0x05, 0x04, 0x13, 0x88, 0x13, 0x88};
  submit.userData.bodyLength = body.size();
  submit.userData.body = std::move(body);
  return *tpdu::EncodeSubmit(submit);
}

// Runs `args` of ostrid with standard error beside standard output in `log`.
std::unique_ptr<BackgroundProcess> StartTool(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> shell{"-c", "exec \"$@\" 2>&1", "sh", testsupport::ToolPath()};
  shell.insert(shell.end(), args.begin(), args.end());
  return std::make_unique<BackgroundProcess>("/bin/sh", shell, log);
}

class ModemGatewayE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_netDir = m_base.Root() + "/net";
    m_root = m_base.Root() + "/a";
    ::mkdir(m_root.c_str(), 0700);
    const std::string serveLog = m_base.Root() + "/serve.log";
    m_serve = StartTool({"network", "serve", "--dir", m_netDir}, serveLog);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(serveLog).find("network: serving") != std::string::npos; }));
    ASSERT_EQ(RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", m_root}}).exitStatus, 0);

    m_link = m_outside.Path() + "/modem";
    const std::string simLog = m_base.Root() + "/simulate.log";
    m_simulator = StartTool({"modem", "simulate", "--link", m_link}, simLog);
    ASSERT_TRUE(Eventually([&] { return ReadFileBytes(simLog).rfind("modem: simulating", 0) == 0; }));
    m_gatewayLog = m_base.Root() + "/gateway.log";
    // No --to: the network's only member gets what the modem receives.
    m_gateway = StartTool({"network", "gateway", "modem", "at:" + m_link, "--dir", m_netDir}, m_gatewayLog);
    ASSERT_TRUE(Eventually([&] { return Gateway().find("[INFO] modem: ready on " + m_link) != std::string::npos; }))
        << Gateway();
    EXPECT_NE(Gateway().find("[INFO] gateway: registered at " + m_netDir +
                             "/network.sock (the modem's messages go to +15555550101)\n"),
              std::string::npos)
        << Gateway();
  }

  std::string Gateway() const { return ReadFileBytes(m_gatewayLog); }
  std::string Member() const { return m_root + "/run/radio.sock"; }

  testsupport::TempDevice m_base;
  testsupport::OutsideDir m_outside;
  std::string m_netDir;
  std::string m_root;
  std::string m_link;
  std::string m_gatewayLog;
  std::unique_ptr<BackgroundProcess> m_serve;
  std::unique_ptr<BackgroundProcess> m_simulator;
  std::unique_ptr<BackgroundProcess> m_gateway;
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
