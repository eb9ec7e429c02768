// `ostrid network` as processes: one `ostrid network serve`, devices joined
// with `ostrid network join`, and raw RIL clients at each member's
// run/radio.sock. A message is routed by number (international or national
// form) as an exact SMS-DELIVER from the sender's number, the parts of a
// concatenated message with TP-MMS while more follow; unknown numbers and
// members without handles have their messages waiting (shown by status and
// messages, kept across a restart); a full queue fails the send; a hostile member's bad frame
// ends its own connection only, with one line; faults per member; the
// member list survives a restart, and a member leaves without disturbing
// the others; a burst answered as it arrives is handed over once per message.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/ControlProtocol.h"
#include "network/RadioLink.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::Eventually;
using testsupport::ReadFileBytes;
using testsupport::RunTool;

constexpr int kWait = 20000;

// A RIL handle of one member, speaking raw frames.
class Handle {
 public:
  Handle(const std::string& root, std::uint32_t classes) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/run/radio.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    Send(radio::Encode(radio::RegisterFrame{1, classes}));
    std::optional<radio::FrameReader::Frame> frame = Read();
    EXPECT_TRUE(frame && frame->kind == radio::Kind::kRegistered);
  }
  ~Handle() { ::close(m_fd); }
  void Send(const Bytes& bytes) { EXPECT_TRUE(simnet::SendFrame(m_fd, bytes)); }
  // The next frame (at most `timeout` ms, 20 s unless told); std::nullopt at
  // the end of the connection.
  std::optional<radio::FrameReader::Frame> Read(int timeout = kWait) {
    for (;;) {
      if (std::optional<radio::FrameReader::Frame> frame = m_reader.Next()) return frame;
      pollfd pfd{m_fd, POLLIN, 0};
      std::uint8_t piece[4096];
      if (::poll(&pfd, 1, timeout) <= 0) return std::nullopt;
      const ssize_t n = ::recv(m_fd, piece, sizeof piece, 0);
      if (n <= 0) return std::nullopt;
      m_reader.Feed(coding::ByteView(piece, static_cast<std::size_t>(n)));
    }
  }
  // Submits a TPDU; the result's word, after an acknowledgement S_OK.
  std::uint32_t Submit(const Bytes& tpdu) {
    Send(radio::Encode(radio::SubmitFrame{++m_command, tpdu}));
    std::optional<radio::FrameReader::Frame> ack = Read();
    radio::SubmitAckFrame acked;
    EXPECT_TRUE(ack && ack->kind == radio::Kind::kSubmitAck && radio::Decode(ack->payload, &acked));
    EXPECT_EQ(acked.hr, S_OK);
    if (acked.hr != S_OK) return 0xFFFFFFFFu;
    std::optional<radio::FrameReader::Frame> result = Read();
    radio::SendResultFrame decoded;
    EXPECT_TRUE(result && result->kind == radio::Kind::kSendResult && radio::Decode(result->payload, &decoded));
    EXPECT_EQ(decoded.code, static_cast<std::uint32_t>(RIL_RESULT_OK));
    return decoded.word;
  }
  // The next SMS-DELIVER handed to it.
  Bytes Delivered() {
    std::optional<radio::FrameReader::Frame> frame = Read();
    radio::DeliverFrame deliver;
    EXPECT_TRUE(frame && frame->kind == radio::Kind::kDeliver && radio::Decode(frame->payload, &deliver));
    return deliver.tpdu;
  }
  // True when the network closed the connection.
  bool Closed() {
    char byte;
    return ::recv(m_fd, &byte, 1, 0) == 0;
  }

 private:
  int m_fd = -1;
  std::uint32_t m_command = 0;
  radio::FrameReader m_reader;
};

Bytes Submit(const std::string& to, bool bInternational, std::uint8_t dcs, std::optional<Bytes> header,
             std::size_t length, Bytes body) {
  tpdu::Submit submit;
  submit.destinationAddress.typeOfNumber = bInternational ? tpdu::TypeOfNumber::kInternational
                                                          : tpdu::TypeOfNumber::kNational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = to;
  submit.protocolIdentifier = 0;
  submit.dataCodingScheme = dcs;
  submit.userData.header = std::move(header);
  submit.userData.bodyLength = length;
  submit.userData.body = std::move(body);
  tpdu::Result<Bytes> bytes = tpdu::EncodeSubmit(submit);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// The SMS-DELIVER the network must hand over for `submitted` from `from`,
// with the time stamp and TP-MMS it gave.
Bytes ExpectedDeliver(const Bytes& submitted, const std::string& from, bool bMore, const Bytes& received) {
  tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(submitted);
  tpdu::Result<tpdu::Deliver> got = tpdu::DecodeDeliver(received);
  EXPECT_TRUE(submit.has_value() && got.has_value());
  if (!submit || !got) return {};
  tpdu::Deliver deliver;
  deliver.moreMessagesToSend = bMore;
  deliver.originatingAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  deliver.originatingAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  deliver.originatingAddress.digits = from;
  deliver.protocolIdentifier = submit->protocolIdentifier;
  deliver.dataCodingScheme = submit->dataCodingScheme;
  deliver.userData = submit->userData;
  deliver.serviceCentreTimeStamp = got->serviceCentreTimeStamp;
  tpdu::Result<Bytes> bytes = tpdu::EncodeDeliver(deliver);
  return bytes ? *bytes : Bytes{};
}

class NetworkCommandTest : public ::testing::Test {
 protected:
  NetworkCommandTest() {
    m_netDir = m_base.Root() + "/net";
    for (const char* name : {"a", "b", "c"}) {
      const std::string root = m_base.Root() + "/" + name;
      ::mkdir(root.c_str(), 0700);
      m_roots.push_back(root);
    }
    Start();
  }

  void Start() {
    m_log = m_base.Root() + "/serve" + std::to_string(++m_starts) + ".log";
    m_serve = std::make_unique<testsupport::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" network serve --dir \"$1\" $2 2>&1", testsupport::ToolPath(),
                                 m_netDir, Joined(m_serveArgs)},
        m_log);
    EXPECT_TRUE(Eventually([&] { return ReadFileBytes(m_log).find("network: serving") != std::string::npos; }));
  }

  void Stop() {
    m_serve->Kill();
    m_serve.reset();
  }

  testsupport::RunResult Tool(std::size_t device, std::vector<std::string> args) {
    args.push_back("--dir");
    args.push_back(m_netDir);
    return RunTool(args, {{"OSTRID_DEVICE", m_roots[device]}});
  }

  std::string Log() const { return ReadFileBytes(m_log); }

  static std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  testsupport::TempDevice m_base;  // a folder of the test's own
  std::string m_netDir;
  std::vector<std::string> m_roots;
  std::string m_log;
  int m_starts = 0;
  std::unique_ptr<testsupport::BackgroundProcess> m_serve;
  std::vector<std::string> m_serveArgs;  // more options of serve (plain words)
};

TEST_F(NetworkCommandTest, JoinGivesFreeNumbersAndAddressesKeptInTheDevice) {
  EXPECT_EQ(Tool(0, {"network", "join"}).out, "joined as +15555550101 at 127.0.0.2\n");
  EXPECT_EQ(Tool(1, {"network", "join"}).out, "joined as +15555550102 at 127.0.0.3\n");
  EXPECT_EQ(Tool(2, {"network", "join", "--number", "+4471234567"}).out, "joined as +4471234567 at 127.0.0.4\n");
  EXPECT_EQ(ReadFileBytes(m_roots[0] + "/radio/number"), "+15555550101\n");
  EXPECT_EQ(ReadFileBytes(m_roots[0] + "/radio/address"), "127.0.0.2\n");
  // Taken numbers are refused; a re-join keeps what the device has.
  testsupport::RunResult taken = Tool(0, {"network", "join", "--number", "+15555550102"});
  EXPECT_EQ(taken.exitStatus, 1);
  EXPECT_EQ(taken.err, "ostrid: the number +15555550102 is another member's (choose another with --number)\n");
  EXPECT_EQ(Tool(0, {"network", "join"}).out, "joined as +15555550101 at 127.0.0.2\n");
  EXPECT_EQ(ReadFileBytes(m_netDir + "/members"), "+15555550101 127.0.0.2 " + m_roots[0] + "\n+15555550102 127.0.0.3 " +
                                                      m_roots[1] + "\n+4471234567 127.0.0.4 " + m_roots[2] + "\n");
  // Leaving keeps the number, not the address; joining again keeps the number.
  EXPECT_EQ(Tool(1, {"network", "leave"}).exitStatus, 0);
  EXPECT_FALSE((::access((m_roots[1] + "/radio/address").c_str(), F_OK) == 0));
  EXPECT_EQ(ReadFileBytes(m_roots[1] + "/radio/number"), "+15555550102\n");
  EXPECT_EQ(Tool(1, {"network", "join"}).out, "joined as +15555550102 at 127.0.0.3\n");
}

TEST_F(NetworkCommandTest, MessagesAreRoutedByNumberAsExactDelivers) {
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  Handle a(m_roots[0], 0);
  Handle b(m_roots[1], RIL_NCLASS_MESSAGE);
  // A three-part text to B's national form: TP-MMS on the first two.
  for (std::uint8_t seq = 1; seq <= 3; ++seq) {
    SCOPED_TRACE(seq);
    const Bytes part = Submit("5555550102", false, 0x00, Bytes{0x00, 0x03, 0x2A, 0x03, seq}, 2, {0xE8, 0x34});
    EXPECT_EQ(a.Submit(part), seq - 1u);  // the network's references
    const Bytes got = b.Delivered();
    EXPECT_EQ(got, ExpectedDeliver(part, "15555550101", seq < 3, got));
  }
  // Binary data to a port, to the international form.
  const Bytes binary = Submit("15555550102", true, 0x04, Bytes{0x05, 0x04, 0x13, 0x88, 0x13, 0x88}, 3,
                              {0x01, 0x02, 0xFF});
  a.Submit(binary);
  const Bytes got = b.Delivered();
  EXPECT_EQ(got, ExpectedDeliver(binary, "15555550101", false, got));
  // Each sender keeps its outbox in its own device.
  EXPECT_NE(ReadFileBytes(m_roots[0] + "/radio/outbox.jsonl"), "");
  EXPECT_FALSE((::access((m_roots[1] + "/radio/outbox.jsonl").c_str(), F_OK) == 0));

  // No member has the number: undeliverable; a member without handles: the
  // message waits for it.
  a.Submit(Submit("4471234567", true, 0x04, std::nullopt, 1, {0x01}));
  ASSERT_EQ(Tool(2, {"network", "join"}).exitStatus, 0);
  a.Submit(Submit("15555550103", true, 0x04, std::nullopt, 1, {0x01}));
  EXPECT_TRUE(Eventually([&] {
    return Log().find("network: +15555550101 -> +4471234567 mr=4 undeliverable: no member has this number\n") !=
               std::string::npos &&
           Log().find("network: +15555550101 -> +15555550103 mr=5 waiting: the member is not registered\n") !=
               std::string::npos;
  }));
}

TEST_F(NetworkCommandTest, FaultsPerMember) {
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  EXPECT_EQ(RunTool({"network", "fault", "--dir", m_netDir, "+15555550102", "drop", "1"}).exitStatus, 0);
  testsupport::RunResult bad = RunTool({"network", "fault", "--dir", m_netDir, "+15555550102", "wobble"});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_NE(bad.err.find("unknown fault 'wobble'"), std::string::npos) << bad.err;
  Handle a(m_roots[0], 0);
  Handle b(m_roots[1], RIL_NCLASS_MESSAGE);
  a.Submit(Submit("15555550102", true, 0x04, std::nullopt, 1, {0x01}));
  const Bytes second = Submit("15555550102", true, 0x04, std::nullopt, 1, {0x02});
  a.Submit(second);
  const Bytes got = b.Delivered();  // the first was dropped
  EXPECT_EQ(got, ExpectedDeliver(second, "15555550101", false, got));
  // Refusing A's sends leaves B's alone.
  EXPECT_EQ(RunTool({"network", "fault", "--dir", m_netDir, "+15555550101", "refuse-sends", "1"}).exitStatus, 0);
  Handle b2(m_roots[1], 0);
  b2.Submit(Submit("15555550101", true, 0x04, std::nullopt, 1, {0x03}));
}

TEST_F(NetworkCommandTest, AHostileMembersBadFrameEndsItsOwnConnectionOnly) {
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  Handle a(m_roots[0], RIL_NCLASS_MESSAGE);
  Handle b(m_roots[1], RIL_NCLASS_MESSAGE);
  Bytes oversized = {0xFF, 0xFF, 0xFF, 0x7F, 2};
  b.Send(oversized);
  EXPECT_TRUE(b.Closed());
  EXPECT_TRUE(Eventually([&] {
    return testsupport::LinesHolding(Log(), "closed a connection") ==
           "network: closed a connection of +15555550102: a frame longer than 65536 bytes\n";
  }));
  // B's own number is all it can send as: a message from B's socket comes
  // from B, and A is served as before.
  Handle b2(m_roots[1], 0);
  const Bytes text = Submit("15555550101", true, 0x04, std::nullopt, 1, {0x07});
  b2.Submit(text);
  const Bytes got = a.Delivered();
  EXPECT_EQ(got, ExpectedDeliver(text, "15555550102", false, got));
}

// Members are served again after arestart and one leaving disturbs no other.
TEST_F(NetworkCommandTest, MembersServedAfterRestartLeaveDisturbsNone) {
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(2, {"network", "join"}).exitStatus, 0);
  Stop();
  Start();
  Handle a(m_roots[0], 0);
  auto b = std::make_unique<Handle>(m_roots[1], RIL_NCLASS_MESSAGE);
  Handle c(m_roots[2], RIL_NCLASS_MESSAGE);
  const Bytes text = Submit("15555550102", true, 0x04, std::nullopt, 1, {0x09});
  a.Submit(text);
  Bytes got = b->Delivered();
  EXPECT_EQ(got, ExpectedDeliver(text, "15555550101", false, got));
  // B leaves: its socket goes, its connection ends; C is served as before.
  const testsupport::RunResult left = Tool(1, {"network", "leave"});
  EXPECT_EQ(left.exitStatus, 0) << left.err;
  EXPECT_TRUE(b->Closed());
  EXPECT_FALSE((::access((m_roots[1] + "/run/radio.sock").c_str(), F_OK) == 0));
  const Bytes toC = Submit("15555550103", true, 0x04, std::nullopt, 1, {0x0A});
  a.Submit(toC);
  got = c.Delivered();
  EXPECT_EQ(got, ExpectedDeliver(toC, "15555550101", false, got));
}

TEST_F(NetworkCommandTest, StatusAndRecordsShowWhatWaitsAndARestartKeepsIt) {
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  Handle a(m_roots[0], 0);
  a.Submit(Submit("15555550102", true, 0x04, std::nullopt, 1, {0x01}));
  a.Submit(Submit("15555550102", true, 0x04, std::nullopt, 1, {0x02}));
  const testsupport::RunResult status = RunTool({"network", "status", "--dir", m_netDir});
  EXPECT_EQ(status.exitStatus, 0) << status.err;
  EXPECT_EQ(status.out, "network: serving " + m_netDir + " (at most 1000 messages wait for a member)\n" +
                            "+15555550101 at 127.0.0.2: served, daemon not running, 1 handle (0 for messages), 0 "
                            "waiting; " +
                            m_roots[0] +
                            "\n+15555550102 at 127.0.0.3: served, daemon not running, 0 "
                            "handles (0 for messages), 2 waiting; " +
                            m_roots[1] + "\n");
  const testsupport::RunResult json = RunTool({"network", "status", "--dir", m_netDir, "--json"});
  EXPECT_NE(json.out.find("{\"number\":\"+15555550102\",\"address\":\"127.0.0.3\",\"root\":\"" + m_roots[1] +
                          "\",\"served\":true,\"daemonRunning\":false,\"handles\":0,\"messageHandles\":0,"
                          "\"waiting\":2,\"outstanding\":0}"),
            std::string::npos)
      << json.out;
  auto messages = [&] { return RunTool({"network", "messages", "--dir", m_netDir}).out; };
  EXPECT_EQ(testsupport::CountOf(messages(), " +15555550101 -> +15555550102 mr="), 2u) << messages();
  EXPECT_EQ(testsupport::CountOf(messages(), " waiting for +15555550102 until "), 2u) << messages();
  EXPECT_NE(Log().find("network: +15555550101 -> +15555550102 mr=0 waiting: the member is not registered\n"),
            std::string::npos)
      << Log();

  // A restart keeps both; B takes the first and closes before it answers
  // the second, which comes again to its next handle.
  Stop();
  Start();
  auto b = std::make_unique<Handle>(m_roots[1], RIL_NCLASS_MESSAGE);
  std::optional<radio::FrameReader::Frame> frame = b->Read();
  radio::DeliverFrame first;
  ASSERT_TRUE(frame && frame->kind == radio::Kind::kDeliver && radio::Decode(frame->payload, &first));
  b->Send(radio::Encode(radio::DeliveredFrame{first.deliveryId, S_OK, ""}));
  const Bytes second = b->Delivered();
  EXPECT_TRUE(Eventually([&] { return testsupport::CountOf(messages(), " delivered to +15555550102 at ") == 1u; }))
      << messages();
  b.reset();
  Handle b2(m_roots[1], RIL_NCLASS_MESSAGE);
  EXPECT_EQ(b2.Delivered(), second);

  // Bad options and a folder without a network.
  testsupport::RunResult bad = RunTool({"network", "serve", "--dir", m_netDir, "--queue-limit", "0"});
  EXPECT_EQ(bad.exitStatus, 1) << bad.err;
  EXPECT_NE(bad.err.find("--queue-limit needs a number of messages from 1 to 1000000"), std::string::npos) << bad.err;
  const std::string empty = m_base.Root() + "/none";
  bad = RunTool({"network", "messages", "--dir", empty});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err,
            "ostrid: no messages at " + empty + " (has a network run there? start one with: ostrid network serve)\n");
  bad = RunTool({"network", "status", "--dir", empty});
  EXPECT_EQ(bad.err, "ostrid: no network is running at " + empty + " (start it with: ostrid network serve)\n");
}

TEST_F(NetworkCommandTest, AFullQueueFailsTheSendAsACongestedNetwork) {
  Stop();
  m_serveArgs = {"--queue-limit", "1"};
  Start();
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  Handle a(m_roots[0], 0);
  a.Submit(Submit("15555550102", true, 0x04, std::nullopt, 1, {0x01}));
  a.Send(radio::Encode(radio::SubmitFrame{99, Submit("15555550102", true, 0x04, std::nullopt, 1, {0x02})}));
  std::optional<radio::FrameReader::Frame> ack = a.Read();
  std::optional<radio::FrameReader::Frame> result = a.Read();
  radio::SendResultFrame failed;
  ASSERT_TRUE(ack && ack->kind == radio::Kind::kSubmitAck);
  ASSERT_TRUE(result && result->kind == radio::Kind::kSendResult && radio::Decode(result->payload, &failed));
  EXPECT_EQ(failed.code, static_cast<std::uint32_t>(RIL_RESULT_ERROR));
  EXPECT_EQ(failed.word, 0x81000448u);
  EXPECT_TRUE(Eventually([&] {
    return Log().find("network: +15555550101 -> +15555550102 mr=0 refused: the member's queue is full\n") !=
           std::string::npos;
  })) << Log();
}

// A burst sent without waiting, each message answered as soon as it arrives:
// every message the network took reaches B once. An answer and the next
// pump of B's queue race; a message answered but not yet marked delivered
// in the records must not be handed again.
TEST_F(NetworkCommandTest, ABurstAnsweredAsItArrivesIsHandedOverOncePerMessage) {
  Stop();
  m_serveArgs = {"--queue-limit", "5000"};
  Start();
  ASSERT_EQ(Tool(0, {"network", "join"}).exitStatus, 0);
  ASSERT_EQ(Tool(1, {"network", "join"}).exitStatus, 0);
  Handle a(m_roots[0], 0);
  Handle b(m_roots[1], RIL_NCLASS_MESSAGE);
  constexpr std::uint32_t kMessages = 2000;
  // B answers each delivery as it arrives, until nothing came for a second
  // after the last message.
  std::map<std::uint32_t, int> handed;
  std::thread receiver([&] {
    for (;;) {
      std::optional<radio::FrameReader::Frame> frame = b.Read(handed.size() < kMessages ? kWait : 1000);
      if (!frame) return;
      radio::DeliverFrame deliver;
      if (frame->kind != radio::Kind::kDeliver || !radio::Decode(frame->payload, &deliver)) continue;
      b.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, S_OK, ""}));
      tpdu::Result<tpdu::Deliver> got = tpdu::DecodeDeliver(deliver.tpdu);
      if (got && got->userData.body.size() == 2) {
        ++handed[(std::uint32_t{got->userData.body[0]} << 8) | got->userData.body[1]];
      }
    }
  });
  std::uint32_t taken = 0;
  std::thread results([&] {
    for (std::uint32_t i = 0; i < 2 * kMessages; ++i) {
      std::optional<radio::FrameReader::Frame> frame = a.Read();
      if (!frame) return;
      radio::SendResultFrame result;
      if (frame->kind == radio::Kind::kSendResult && radio::Decode(frame->payload, &result) &&
          result.code == static_cast<std::uint32_t>(RIL_RESULT_OK)) {
        ++taken;
      }
    }
  });
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    const Bytes mark{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    a.Send(radio::Encode(radio::SubmitFrame{i + 1, Submit("15555550102", true, 0x04, std::nullopt, 2, mark)}));
  }
  results.join();
  receiver.join();
  EXPECT_EQ(taken, kMessages);
  EXPECT_EQ(handed.size(), kMessages);
  for (const auto& [mark, times] : handed) EXPECT_EQ(times, 1) << "message " << mark << " handed over more than once";
}

}  // namespace
