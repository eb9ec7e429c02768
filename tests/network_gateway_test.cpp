// The network's gateway and SMS from outside, as processes: `ostrid network
// serve`, members' raw RIL handles, `ostrid network gateway exec` running a
// shell script (given as argv, never through a shell of the gateway's own),
// a raw gateway speaking the network's frames, and `ostrid network send`.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/ControlProtocol.h"
#include "network/NetworkServer.h"
#include "network/Outbox.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::Eventually;
using testsupport::RawRil;
using testsupport::ReadFileBytes;
using testsupport::RunTool;

// To ports 5000 from 5000.
Bytes SubmitTo(const std::string& digits, Bytes body) {
  // Numbers are passed as bare digits; the same number appears with a leading plus in the
  // network's log and in the gateway's frames.
  return testsupport::SubmitTo(digits, std::move(body), testsupport::kPorts5000Header);
}

// Truncates, so a second write replaces the content. The temporary stream closes at the end of the
// statement, which puts the whole text on disk before a program is next asked to read it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `json` with the value of "time" replaced by T.
std::string WithoutTime(std::string json) {
  // Finds the first "time" key only, so this suits a single record.
  const std::size_t at = json.find("\"time\":\"");
  // Text without a time comes back unchanged, so a comparison against an empty or partial file
  // fails showing what was really read.
  if (at == std::string::npos) return json;
  // Cut and joined rather than replaced in place: GCC 12 at -O3 warns
  // falsely (-Wrestrict) on the replace.
  std::string out = json.substr(0, at + 8);
  out += 'T';
  // The clamp matters for a line cut short: append throws when its start position lies beyond the
  // end of the source string.
  out.append(json, std::min(json.size(), at + 28), std::string::npos);
  return out;
}

// Fixture with a served network and two joined members, addressed by index: 0 is +15555550101 and
// 1 is +15555550102. No member daemon is started; tests open the members' radio sockets
// themselves. A gateway exists only in tests that start one.
class NetworkGatewayTest : public ::testing::Test {
 protected:
  NetworkGatewayTest() {
    m_netDir = m_base.Root() + "/net";
    for (const char* name : {"a", "b"}) {
      const std::string root = m_base.Root() + "/" + name;
      ::mkdir(root.c_str(), 0700);
      m_roots.push_back(root);
    }
    m_log = m_base.Root() + "/serve.log";
    // The tool's path and the directory arrive as $0 and $1, so neither needs quoting inside the
    // script. The exec replaces the shell, so the process held here is the tool itself, and 2>&1
    // puts its errors in the same log the tests search.
    m_serve = std::make_unique<testsupport::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" network serve --dir \"$1\" 2>&1", testsupport::ToolPath(),
                                 m_netDir},
        m_log);
    // Joining waits for the serving line. The checks here are EXPECT because googletest's fatal
    // assertions return from the function and cannot be used in a constructor.
    EXPECT_TRUE(Eventually([&] { return ReadFileBytes(m_log).find("network: serving") != std::string::npos; }));
    // Join order decides the numbers the tests hard-code: root a first, then root b.
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
      EXPECT_EQ(RunTool({"network", "join", "--dir", m_netDir}, {{"OSTRID_DEVICE", m_roots[i]}}).exitStatus, 0);
    }
  }

  // Starts `ostrid network gateway exec` with `args` after "--" and waits
  // until it registered.
  void StartGateway(const std::vector<std::string>& options, const std::vector<std::string>& program) {
    // The counter is raised first, giving gateway1.log and so on. A fresh name per start keeps an
    // earlier gateway's registered line from ending the wait below too soon.
    m_gatewayLog = m_base.Root() + "/gateway" + std::to_string(++m_gateways) + ".log";
    // The word sh fills $0, so "$@" expands to the tool and its arguments with each word kept
    // intact, spaces and all.
    std::vector<std::string> args{"-c",      "exec \"$@\" 2>&1", "sh",   testsupport::ToolPath(),
                                  "network", "gateway",          "exec", "--dir",
                                  m_netDir};
    // Options must precede the "--" and the program follow it; otherwise a program's own words,
    // such as -c, could be read as options of the gateway command.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    m_gateway = std::make_unique<testsupport::BackgroundProcess>("/bin/sh", args, m_gatewayLog);
    EXPECT_TRUE(
        Eventually([&] { return ReadFileBytes(m_gatewayLog).find("gateway: registered at") != std::string::npos; }));
  }

  std::string Socket(std::size_t member) const { return m_roots[member] + "/run/radio.sock"; }
  std::string Log() const { return ReadFileBytes(m_log); }

  // Declared first and therefore destroyed last, after the handles of both processes that work
  // inside its root.
  testsupport::TempDevice m_base;
  std::string m_netDir;
  std::vector<std::string> m_roots;
  std::string m_log;
  std::string m_gatewayLog;
  int m_gateways = 0;
  std::unique_ptr<testsupport::BackgroundProcess> m_serve;
  std::unique_ptr<testsupport::BackgroundProcess> m_gateway;
};

TEST_F(NetworkGatewayTest, WithoutAGatewayAnUnknownNumberIsUndeliverableAtOnce) {
  RawRil a(Socket(0));
  radio::SendResultFrame result;
  // Two outcomes are checked apart: the return value of the submit call, and the network's verdict
  // in the result frame. An undeliverable message still gives the sender OK, so the log is what
  // tells the difference.
  ASSERT_EQ(a.Submit(SubmitTo("447700900123", {0x01}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  EXPECT_TRUE(Eventually([&] {
    return Log().find("network: +15555550101 -> +447700900123 mr=0 undeliverable: no member has this number\n") !=
           std::string::npos;
  }));
}

TEST_F(NetworkGatewayTest, TheProgramGetsTheExactMessageAndItsExitStatusIsTheResult) {
  const std::string out = m_base.Root() + "/handed.jsonl";
  const std::string code = m_base.Root() + "/code";
  // The handler reads this file on each run, so the test changes the exit status later without
  // restarting the gateway.
  WriteText(code, "0");
  // The script's words are arguments: nothing passes through a shell of the gateway's.
  StartGateway({}, {"/bin/sh", "-c", "cat >> \"$1\"; echo ran; exit $(cat \"$2\")", "handler", out, code});
  RawRil a(Socket(0));
  RawRil b(Socket(1), RIL_NCLASS_MESSAGE);
  const Bytes sent = SubmitTo("447700900123", {0xCA, 0xFE});
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(sent, &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  EXPECT_EQ(result.word, 0u);  // the reference the network gave
  Bytes stored = sent;
  // The second octet of a submit TPDU is its message reference. The network puts its own there, 0
  // for this sender's first message, so the expected bytes must carry that and not what the sender
  // wrote.
  stored[1] = 0;
  const std::string expected = "{\"from\":\"+15555550101\"," +
                               simnet::FormatOutboxLine(*tpdu::DecodeSubmit(stored), stored, 0).substr(1) + "\n";
  EXPECT_EQ(WithoutTime(ReadFileBytes(out)), WithoutTime(expected));
  EXPECT_NE(ReadFileBytes(out).find("\"pdu\":\"" + tpdu::FormatHex(stored) + "\""), std::string::npos);
  // The program's output reappears in the gateway's log with a "gateway: " prefix, ahead of the
  // line giving its exit status.
  EXPECT_TRUE(Eventually([&] {
    return ReadFileBytes(m_gatewayLog).find("gateway: ran\ngateway: +15555550101 -> +447700900123: exit 0\n") !=
           std::string::npos;
  }));
  EXPECT_NE(Log().find("network: +15555550101 -> +447700900123 mr=0 handed to the gateway\n"), std::string::npos);

  // A failing program: the sender's result is the error word for "try again later".
  WriteText(code, "3");
  ASSERT_EQ(a.Submit(SubmitTo("447700900123", {0x02}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_ERROR));
  EXPECT_EQ(result.word, static_cast<std::uint32_t>(RIL_E_NETWKTEMPFAILURE));

  // A member's number is routed to the member, not the gateway.
  ASSERT_EQ(a.Submit(SubmitTo("15555550102", {0x03}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  // The body is the last part of the TPDU, so its final byte identifies the message. B never
  // acknowledges it here, and A's OK above did not depend on that.
  EXPECT_EQ(b.Delivered().tpdu.back(), 0x03);

  // A second gateway is refused while the first lives.
  const testsupport::RunResult second = RunTool({"network", "gateway", "exec", "--dir", m_netDir, "--", "true"});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.err, "ostrid: a gateway is already registered with this network (stop it first)\n");

  // Once it has gone, unknown numbers are undeliverable again.
  m_gateway->Kill();
  // Waiting for this line is necessary: a send made before the network notices the loss could
  // still be routed to the dead gateway.
  EXPECT_TRUE(Eventually([&] { return Log().find("network: the gateway left\n") != std::string::npos; }));
  ASSERT_EQ(a.Submit(SubmitTo("447700900123", {0x04}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
  EXPECT_TRUE(Eventually([&] {
    // The reference is 3 because this is A's fourth submit. The handed over, failed and
    // member-bound messages took 0, 1 and 2, so the count advances whatever the route or outcome.
    return Log().find("-> +447700900123 mr=3 undeliverable: no member has this number\n") != std::string::npos;
  }));
}

TEST_F(NetworkGatewayTest, AProgramPastItsTimeoutIsKilledAndFailsTheSend) {
  // Left to finish, sleep would exit with 0 and the send would succeed, so an error within the
  // test can come only from the timeout.
  StartGateway({"--timeout", "0.2"}, {"sleep", "30"});
  RawRil a(Socket(0));
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(SubmitTo("447700900123", {0x01}), &result), 0);
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_ERROR));
  // A different word from the one a non-zero exit gives, so a sender can tell a timeout from a
  // program that reported failure.
  EXPECT_EQ(result.word, static_cast<std::uint32_t>(RIL_E_NETWKOUTOFORDER));
  EXPECT_TRUE(Eventually([&] {
    return ReadFileBytes(m_gatewayLog).find("gateway: +15555550101 -> +447700900123: killed after the timeout\n") !=
           std::string::npos;
  }));
}

TEST_F(NetworkGatewayTest, ARawGatewayAnswersInAnyOrderAndInjectsForAMember) {
  // RawRil serves here as a plain frame client, connected to the network's own socket and not to a
  // member's radio socket.
  RawRil gateway(m_netDir + "/" + simnet::kNetworkSocketName, 0, false);
  gateway.Send(simnet::EncodeGatewayRegister());
  std::optional<radio::FrameReader::Frame> frame = gateway.Read();
  simnet::ControlReplyFrame registered;
  ASSERT_TRUE(frame && frame->kind == simnet::kControlReply && simnet::Decode(frame->payload, &registered));
  EXPECT_EQ(registered.status, 0);

  RawRil a(Socket(0));
  RawRil b(Socket(1), RIL_NCLASS_MESSAGE);
  // Two sends in flight; the gateway answers the second first.
  std::future<radio::SendResultFrame> first = std::async(std::launch::async, [&] {
    radio::SendResultFrame result;
    a.Submit(SubmitTo("4930123456", {0x01}), &result);
    return result;
  });
  frame = gateway.Read();
  simnet::GatewaySubmitFrame handed;
  ASSERT_TRUE(frame && frame->kind == simnet::kGatewaySubmit && simnet::Decode(frame->payload, &handed));
  EXPECT_EQ(handed.from, "+15555550101");
  EXPECT_EQ(handed.to, "+4930123456");
  Bytes expected = SubmitTo("4930123456", {0x01});
  expected[1] = 0;
  EXPECT_EQ(handed.tpdu, expected);
  // An answer for an id it was never given changes nothing; the real one is
  // the sender's result, word and all.
  gateway.Send(simnet::Encode(simnet::GatewayResultFrame{handed.id + 100, RIL_RESULT_OK, 9}));
  gateway.Send(simnet::Encode(
      simnet::GatewayResultFrame{handed.id, RIL_RESULT_ERROR, static_cast<std::uint32_t>(RIL_E_OPNOTALLOWED)}));
  const radio::SendResultFrame result = first.get();
  EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_ERROR));
  EXPECT_EQ(result.word, static_cast<std::uint32_t>(RIL_E_OPNOTALLOWED));

  // It injects an SMS for B from any number; the reply comes once B took it.
  const Bytes incoming = *tpdu::ParseHex("040C91449707092143000024105021000000020102");
  gateway.Send(simnet::Encode(simnet::NetworkSendFrame{"+15555550102", {incoming}}));
  const radio::DeliverFrame got = b.Delivered();
  EXPECT_EQ(got.tpdu, incoming);
  // The acknowledgement must name the delivery id and be sent before the gateway's read below,
  // because the network withholds its reply to the injection until B has answered.
  b.Send(radio::Encode(radio::DeliveredFrame{got.deliveryId, S_OK, ""}));
  frame = gateway.Read();
  simnet::ControlReplyFrame injected;
  ASSERT_TRUE(frame && frame->kind == simnet::kControlReply && simnet::Decode(frame->payload, &injected));
  EXPECT_EQ(injected.status, 0) << injected.text;
}

TEST_F(NetworkGatewayTest, SendHandsAMemberAnSmsFromOutside) {
  RawRil b(Socket(1), RIL_NCLASS_MESSAGE);
  // The command waits for B's acknowledgement, so it runs on its own thread while this one plays
  // B; calling it directly would leave nobody to answer.
  std::future<testsupport::RunResult> sending = std::async(std::launch::async, [&] {
    return RunTool({"network", "send", "--dir", m_netDir, "--from", "+447700900123", "--to", "+15555550102", "--hex",
                    "0102", "--port", "5000"});
  });
  const radio::DeliverFrame got = b.Delivered();
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(got.tpdu);
  ASSERT_TRUE(deliver.has_value());
  EXPECT_EQ(simnet::AddressText(deliver->originatingAddress), "+447700900123");
  // A 16-bit port element: identifier 05, length 04, then destination and source. 0x1388 is 5000,
  // so --port sets both ports.
  EXPECT_EQ(deliver->userData.header, (Bytes{0x05, 0x04, 0x13, 0x88, 0x13, 0x88}));
  EXPECT_EQ(deliver->userData.body, (Bytes{0x01, 0x02}));
  b.Send(radio::Encode(radio::DeliveredFrame{got.deliveryId, S_OK, ""}));
  const testsupport::RunResult sent = sending.get();
  EXPECT_EQ(sent.exitStatus, 0) << sent.err;

  // Requests the tool must turn down: an unknown recipient, two kinds of content at once, and a
  // --from that contradicts the sender inside the PDU. The whole error text is compared, so a
  // change of wording in the tool has to be repeated here.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--from", "+1", "--to", "+15555550199", "--text", "Hi"},
       "ostrid: no member has the number +15555550199 (see NETDIR/members)\n"},
      {{"--from", "+1", "--to", "+15555550102", "--text", "Hi", "--hex", "01"},
       "ostrid: send needs one of --text T, --hex H or --pdu HEX (see ostrid network --help)\n"},
      {{"--from", "+1", "--to", "+15555550102", "--pdu", "040C91449707092143000024105021000000020102"},
       "ostrid: the PDU is from +447970901234, not --from +1 (leave --from out or make them agree) (see ostrid "
       "network --help)\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"network", "send", "--dir", m_netDir};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::RunResult run = RunTool(args);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
