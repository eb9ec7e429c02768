// The simulated network's logic driven directly, without sockets: the fault
// grammar and the faults table, registrations, the message reference
// counter, the outbox's exact lines and reading them back, loopback routing,
// and deliveries handed to several handles with the reply waiting for all.
// ctest-label: concurrent
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/Outbox.h"
#include "network/SimNetwork.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using simnet::Fault;
using simnet::FaultKind;
using simnet::FaultTable;
using simnet::HandleId;

// 2024-06-01T12:00:00Z.
constexpr std::int64_t kNow = 1717243200;
constexpr std::uint32_t kNoClasses = 0;

Bytes Hex(std::string_view text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  if (!bytes) ADD_FAILURE() << "bad hex in the test: " << bytes.error().Message();
  return bytes ? std::move(bytes).value() : Bytes();
}

// The codec's refusal of an SMS-DELIVER (or, with bSubmit, an SMS-SUBMIT),
// which must name `field`: the reason itself is the codec's business.
std::string CodecRefusal(std::string_view hex, const char* field, bool bSubmit = false) {
  const Bytes bytes = Hex(hex);
  std::string message = "(decoded)";
  if (bSubmit) {
    tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(bytes);
    if (!submit) message = submit.error().Message();
  } else {
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(bytes);
    if (!deliver) message = deliver.error().Message();
  }
  EXPECT_EQ(message.rfind(std::string(field) + ": ", 0), 0u) << message;
  return message;
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// "Hi" to +15555550100, TP-MR 0 as the device sends it.
const char kHiToOwnNumber[] = "01000B915155550501F0000002C834";
// The same number written national: still the device's own by its digits.
const char kHiToOwnNumberNational[] = "01000BA15155550501F0000002C834";
// "Hi" to +4471234567.
const char kHiToOther[] = "01000A914417325476000002C834";
// "Hi" from +15555550100 at 2024-06-01T12:00:00Z, as loopback hands it back.
const char kHiLoopedBack[] = "040B915155550501F000004260102100000002C834";

// A handle's side: each frame the network sent it, as a line that is easy to
// compare, and the ids of the deliveries it was handed.
class FakeSink : public simnet::FrameSink {
 public:
  void Send(Bytes frame) override {
    radio::FrameHeader header;
    ASSERT_TRUE(radio::DecodeHeader(frame, &header));
    const coding::ByteView payload(frame.data() + radio::kFrameHeaderSize, header.payloadSize);
    std::string line = "unexpected frame";
    std::optional<std::uint32_t> deliveryId;
    switch (header.kind) {
      case radio::Kind::kRegistered: {
        radio::StatusFrame f;
        if (radio::Decode(payload, &f)) line = "registered " + Hex32(static_cast<std::uint32_t>(f.hr));
        break;
      }
      case radio::Kind::kSubmitAck: {
        radio::SubmitAckFrame f;
        if (radio::Decode(payload, &f)) {
          line = "ack " + std::to_string(f.commandId) + " " + Hex32(static_cast<std::uint32_t>(f.hr));
        }
        break;
      }
      case radio::Kind::kSendResult: {
        radio::SendResultFrame f;
        if (radio::Decode(payload, &f)) {
          line = "result " + std::to_string(f.commandId) + " " + std::to_string(f.code) + " " + Hex32(f.word);
        }
        break;
      }
      case radio::Kind::kDeliver: {
        radio::DeliverFrame f;
        if (radio::Decode(payload, &f)) {
          line = "deliver " + tpdu::FormatHex(f.tpdu);
          deliveryId = f.deliveryId;
        }
        break;
      }
      default: break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
    if (deliveryId) m_deliveryIds.push_back(*deliveryId);
    m_changed.notify_all();
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  // Waits (at most 20 s) until `count` deliveries arrived; their ids.
  std::vector<std::uint32_t> WaitForDeliveries(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_deliveryIds.size() >= count; })) {
      ADD_FAILURE() << "no delivery " << count << " arrived";
    }
    return m_deliveryIds;
  }
  // Waits (at most 20 s) until `count` frames arrived.
  void WaitForLines(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_lines.size() >= count; })) {
      ADD_FAILURE() << "frame " << count << " did not arrive";
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<std::uint32_t> m_deliveryIds;
};

simnet::SimNetwork::Options FixedClock(bool bLoopback = true) {
  simnet::SimNetwork::Options options;
  options.loopback = bLoopback;
  options.clock = [] { return kNow; };
  return options;
}

class SimNetworkTest : public ::testing::Test {
 protected:
  explicit SimNetworkTest(simnet::SimNetwork::Options options = FixedClock())
      : m_network(std::move(options)),
        m_subscriber(m_network.AddSubscriber(*simnet::ParseNumber("+15555550100"), OutboxPath())) {}

  std::string OutboxPath() const { return m_device.Root() + "/outbox.jsonl"; }

  // A handle registered (and answered S_OK) with these classes.
  std::shared_ptr<FakeSink> Register(std::uint32_t classes, HandleId* pId) {
    auto sink = std::make_shared<FakeSink>();
    EXPECT_EQ(m_subscriber->Register(sink, radio::RegisterFrame{1, classes}, pId), S_OK);
    EXPECT_EQ(sink->Lines(), std::vector<std::string>{"registered 0x00000001"});
    return sink;
  }

  void Submit(HandleId id, std::uint32_t commandId, std::string_view hex) {
    m_subscriber->Submit(id, radio::SubmitFrame{commandId, Hex(hex)});
  }

  simnet::ControlReplyFrame InjectFault(const std::string& spec) {
    return m_subscriber->InjectFault(simnet::ControlFaultFrame{spec});
  }

  std::vector<std::string> OutboxLines() const {
    std::vector<std::string> lines;
    std::string text = testsupport::ReadFileBytes(OutboxPath());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  testsupport::TempDevice m_device;
  simnet::SimNetwork m_network;
  simnet::Subscriber* const m_subscriber;
};

// ---- the fault grammar and table --------------------------------------------------

TEST(FaultGrammar, BadSpecsAreRefusedWithOneLine) {
  const struct {
    const char* spec;
    const char* problem;
  } cases[] = {
      {"", "missing fault (one of: refuse-registrations, refuse-sends, fail-sends, delay-results, silent, clear)"},
      {"explode",
       "unknown fault 'explode' (one of: refuse-registrations, refuse-sends, fail-sends, delay-results, "
       "silent, clear)"},
      {"refuse-sends", "refuse-sends needs a count N"},
      {"refuse-sends 0", "bad count '0' for refuse-sends (a whole number from 1 to 1000000)"},
      {"refuse-registrations 2x", "bad count '2x' for refuse-registrations (a whole number from 1 to 1000000)"},
      {"refuse-sends 1 --code", "--code needs a failure HRESULT in hex, such as 0x81000704"},
      {"refuse-sends 1 --code 0x00000001", "bad --code '0x00000001' (a failure HRESULT in hex, such as 0x81000704)"},
      {"refuse-registrations 1 --code 181000704",
       "bad --code '181000704' (a failure HRESULT in hex, such as 0x81000704)"},
      {"refuse-sends 1 --word 1", "unexpected argument '--word' for refuse-sends"},
      {"fail-sends 2", "fail-sends needs --word HEX (the radio's error word, such as 0x81000448)"},
      {"fail-sends 2 --skip 1", "fail-sends needs --word HEX (the radio's error word, such as 0x81000448)"},
      {"fail-sends 2 --word zz", "bad --word 'zz' (1 to 8 hex digits, such as 0x81000448)"},
      {"fail-sends 2 --word 1 --skip -1", "bad --skip '-1' (a whole number from 0 to 1000000)"},
      {"fail-sends 2 --word 1 --skip", "--skip needs a number of good sends"},
      {"delay-results", "delay-results needs a number of milliseconds"},
      {"delay-results 600001", "bad delay '600001' for delay-results (milliseconds from 0 to 600000)"},
      {"silent now", "unexpected argument 'now' for silent"},
      {"clear all", "unexpected argument 'all' for clear"},
  };
  for (const auto& c : cases) {
    Fault fault;
    std::string problem;
    EXPECT_FALSE(simnet::ParseFault(c.spec, &fault, &problem)) << c.spec;
    EXPECT_EQ(problem, c.problem) << c.spec;
  }
}

TEST(FaultGrammar, GoodSpecsGiveTheirFault) {
  const struct {
    const char* spec;
    FaultKind kind;
    std::uint32_t count, code, word, skip, delay;
  } cases[] = {
      {"refuse-registrations 2", FaultKind::kRefuseRegistrations, 2, 0x81000704u, 0, 0, 0},
      {"refuse-sends 3 --code 80004005", FaultKind::kRefuseSends, 3, 0x80004005u, 0, 0, 0},
      {"fail-sends 1 --word 0x81000448", FaultKind::kFailSends, 1, 0x81000704u, 0x81000448u, 0, 0},
      {"fail-sends 4 --skip 2 --word 5", FaultKind::kFailSends, 4, 0x81000704u, 5, 2, 0},
      {"delay-results 250", FaultKind::kDelayResults, 0, 0x81000704u, 0, 0, 250},
      {"  silent ", FaultKind::kSilent, 0, 0x81000704u, 0, 0, 0},
      {"clear", FaultKind::kClear, 0, 0x81000704u, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Fault fault;
    std::string problem;
    ASSERT_TRUE(simnet::ParseFault(c.spec, &fault, &problem)) << c.spec << ": " << problem;
    EXPECT_EQ(fault.kind, c.kind) << c.spec;
    EXPECT_EQ(fault.count, c.count) << c.spec;
    EXPECT_EQ(static_cast<std::uint32_t>(fault.code), c.code) << c.spec;
    EXPECT_EQ(fault.word, c.word) << c.spec;
    EXPECT_EQ(fault.skip, c.skip) << c.spec;
    EXPECT_EQ(fault.delayMilliseconds, c.delay) << c.spec;
  }
}

// What a sequence of sends meets, as one word each: good, good+<delay>,
// refuse <code>, fail <word>, silent.
std::vector<std::string> Sends(FaultTable* table, int count) {
  std::vector<std::string> outcomes;
  for (int i = 0; i < count; ++i) {
    const FaultTable::SendOutcome o = table->NextSend();
    using What = FaultTable::SendOutcome::What;
    std::string delay;  // appended piece by piece: GCC 12 -O3 warns falsely on "+" + string
    if (o.delayMilliseconds) {
      delay.push_back('+');
      delay += std::to_string(o.delayMilliseconds);
    }
    switch (o.what) {
      case What::kGood: outcomes.push_back("good" + delay); break;
      case What::kRefuse: outcomes.push_back("refuse " + Hex32(static_cast<std::uint32_t>(o.code))); break;
      case What::kFail: outcomes.push_back("fail " + Hex32(o.word) + delay); break;
      case What::kSilent: outcomes.push_back("silent"); break;
    }
  }
  return outcomes;
}

FaultTable WithFaults(const std::vector<std::string>& specs) {
  FaultTable table;
  for (const std::string& spec : specs) {
    Fault fault;
    std::string problem;
    EXPECT_TRUE(simnet::ParseFault(spec, &fault, &problem)) << spec << ": " << problem;
    table.Apply(fault);
  }
  return table;
}

TEST(FaultTable, EachFaultLastsUntilUsedUpOrCleared) {
  const struct {
    std::vector<std::string> faults;
    std::vector<std::string> sends;
  } cases[] = {
      {{}, {"good", "good"}},
      {{"refuse-sends 2"}, {"refuse 0x81000704", "refuse 0x81000704", "good"}},
      {{"refuse-sends 5", "refuse-sends 1 --code 0x81000448"}, {"refuse 0x81000448", "good"}},
      {{"fail-sends 2 --word 0x81000448 --skip 1"}, {"good", "fail 0x81000448", "fail 0x81000448", "good"}},
      {{"silent"}, {"silent", "silent", "silent"}},
      {{"silent", "clear"}, {"good"}},
      {{"delay-results 40", "fail-sends 1 --word 7"}, {"fail 0x00000007+40", "good+40"}},
      {{"delay-results 40", "delay-results 0"}, {"good"}},
      {{"refuse-sends 1", "silent", "fail-sends 1 --word 7"}, {"refuse 0x81000704", "silent", "silent"}},
      {{"refuse-sends 1", "fail-sends 1 --word 7", "delay-results 9", "clear"}, {"good", "good"}},
  };
  for (const auto& c : cases) {
    FaultTable table = WithFaults(c.faults);
    EXPECT_EQ(Sends(&table, static_cast<int>(c.sends.size())), c.sends) << ::testing::PrintToString(c.faults);
  }
}

TEST(FaultTable, RefusedRegistrationsAreCountedAndDoNotTouchSends) {
  FaultTable table = WithFaults({"refuse-registrations 2 --code 0x81000447"});
  EXPECT_EQ(table.NextRegistration(), RIL_E_NETWKOUTOFORDER);
  EXPECT_EQ(Sends(&table, 1), std::vector<std::string>{"good"});
  EXPECT_EQ(table.NextRegistration(), RIL_E_NETWKOUTOFORDER);
  EXPECT_EQ(table.NextRegistration(), S_OK);
}

// ---- registrations and sends ---------------------------------------------------------

TEST_F(SimNetworkTest, RegistrationIsRefusedForABadIndexAndByTheFault) {
  auto sink = std::make_shared<FakeSink>();
  HandleId id = 0;
  EXPECT_EQ(m_subscriber->Register(sink, radio::RegisterFrame{0, RIL_NCLASS_MESSAGE}, &id), E_INVALIDARG);
  EXPECT_EQ(m_subscriber->Register(sink, radio::RegisterFrame{16, RIL_NCLASS_MESSAGE}, &id), E_INVALIDARG);
  EXPECT_EQ(InjectFault("refuse-registrations 1").status, 0);
  EXPECT_EQ(m_subscriber->Register(sink, radio::RegisterFrame{15, RIL_NCLASS_MESSAGE}, &id), RIL_E_OPNOTALLOWED);
  EXPECT_EQ(m_subscriber->Register(sink, radio::RegisterFrame{15, RIL_NCLASS_MESSAGE}, &id), S_OK);
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"registered 0x80070057", "registered 0x80070057",
                                                     "registered 0x81000704", "registered 0x00000001"}));
}

TEST_F(SimNetworkTest, GoodSendIsAcknowledgedNumberedStoredAndAnswered) {
  HandleId id = 0;
  auto sink = Register(kNoClasses, &id);
  Submit(id, 7, kHiToOther);
  Submit(id, 8, kHiToOther);
  Submit(id, 9, "01000A9144173254760000");  // no TP-UDL
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", "ack 7 0x00000000", "result 7 1 0x00000000",
                                      "ack 8 0x00000000", "result 8 1 0x00000001", "ack 9 0x80070057"}));
  EXPECT_EQ(
      OutboxLines(),
      (std::vector<std::string>{
          R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"+4471234567","type":"international","pid":0,)"
          R"("dcs":0,"alphabet":"gsm7","udh":"","text":"Hi","pdu":"01000A914417325476000002C834","result":"ok"})",
          R"({"time":"2024-06-01T12:00:00Z","mr":1,"to":"+4471234567","type":"international","pid":0,)"
          R"("dcs":0,"alphabet":"gsm7","udh":"","text":"Hi","pdu":"01010A914417325476000002C834","result":"ok"})"}));
}

TEST_F(SimNetworkTest, MessageReferenceWrapsAfter255) {
  HandleId id = 0;
  auto sink = Register(kNoClasses, &id);
  for (std::uint32_t command = 1; command <= 257; ++command) Submit(id, command, kHiToOther);
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u + 2 * 257);
  EXPECT_EQ(lines[2 * 256], "result 256 1 0x000000FF");
  EXPECT_EQ(lines[2 * 257], "result 257 1 0x00000000");
}

TEST_F(SimNetworkTest, FaultsShapeTheAnswersAndEveryAttemptIsRecorded) {
  HandleId id = 0;
  auto sink = Register(kNoClasses, &id);
  ASSERT_EQ(InjectFault("refuse-sends 1 --code 0x81000448").status, 0);
  Submit(id, 1, kHiToOther);
  ASSERT_EQ(InjectFault("fail-sends 1 --word 0x81000447").status, 0);
  Submit(id, 2, kHiToOther);
  ASSERT_EQ(InjectFault("silent").status, 0);
  Submit(id, 3, kHiToOther);
  ASSERT_EQ(InjectFault("clear").status, 0);
  Submit(id, 4, kHiToOther);
  EXPECT_EQ(sink->Lines(), (std::vector<std::string>{"registered 0x00000001", "ack 1 0x81000448", "ack 2 0x00000000",
                                                     "result 2 3 0x81000447", "ack 3 0x00000000", "ack 4 0x00000000",
                                                     "result 4 1 0x00000000"}));
  // Only the send taken is numbered; the others keep the device's TP-MR 0.
  const std::string head = R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"+4471234567","type":"international","pid":0,)"
                           R"("dcs":0,"alphabet":"gsm7","udh":"","text":"Hi","pdu":"01000A914417325476000002C834",)";
  EXPECT_EQ(OutboxLines(), (std::vector<std::string>{head + R"("result":"refused","code":"0x81000448"})",
                                                     head + R"("result":"failed","error":"0x81000447"})",
                                                     head + R"("result":"unanswered"})", head + R"("result":"ok"})"}));
}

TEST_F(SimNetworkTest, StateCountsHandlesAndThoseForMessages) {
  EXPECT_EQ(m_subscriber->State(), (simnet::ControlStateFrame{0, 0}));
  HandleId quiet = 0, messages = 0;
  auto quietSink = Register(kNoClasses, &quiet);
  EXPECT_EQ(m_subscriber->State(), (simnet::ControlStateFrame{1, 0}));
  auto messageSink = Register(RIL_NCLASS_MESSAGE, &messages);
  EXPECT_EQ(m_subscriber->State(), (simnet::ControlStateFrame{2, 1}));
  m_subscriber->Unregister(messages);
  EXPECT_EQ(m_subscriber->State(), (simnet::ControlStateFrame{1, 0}));
}

TEST_F(SimNetworkTest, DelayedResultFollowsItsAcknowledgement) {
  HandleId id = 0;
  auto sink = Register(kNoClasses, &id);
  ASSERT_EQ(InjectFault("delay-results 1").status, 0);
  Submit(id, 5, kHiToOther);
  sink->WaitForLines(3);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", "ack 5 0x00000000", "result 5 1 0x00000000"}));
}

TEST_F(SimNetworkTest, BadFaultIsRefusedWithItsLine) {
  const simnet::ControlReplyFrame reply = InjectFault("refuse-sends many");
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.text, "bad count 'many' for refuse-sends (a whole number from 1 to 1000000)");
}

// ---- the outbox's records ------------------------------------------------------------

TEST(Outbox, RecordsAndSummariesAreExactAndReadBack) {
  const struct {
    const char* pdu;
    const char* line;
    const char* summary;
  } cases[] = {
      {kHiToOwnNumber,
       R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"+15555550100","type":"international","pid":0,"dcs":0,)"
       R"("alphabet":"gsm7","udh":"","text":"Hi","pdu":"01000B915155550501F0000002C834","result":"ok"})",
       R"(2024-06-01T12:00:00Z mr=0 to=+15555550100 gsm7 text="Hi")"},
      // UCS-2 with a quote and a line feed, to a national number.
      {"01030AA1441732547600080600E90022000A",
       R"({"time":"2024-06-01T12:00:00Z","mr":3,"to":"4471234567","type":"national","pid":0,"dcs":8,)"
       R"("alphabet":"ucs2","udh":"","text":"é\"\n","pdu":"01030AA1441732547600080600E90022000A","result":"ok"})",
       R"(2024-06-01T12:00:00Z mr=3 to=4471234567 ucs2 text="é\"\n")"},
      // 8-bit data with a port header, TP-PID 0x41.
      {"41000A91441732547641040906050413880FA00102",
       R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"+4471234567","type":"international","pid":65,"dcs":4,)"
       R"("alphabet":"8bit","udh":"050413880FA0","data":"0102","pdu":"41000A91441732547641040906050413880FA00102","result":"ok"})",
       "2024-06-01T12:00:00Z mr=0 to=+4471234567 8bit udh=050413880FA0 data=0102"},
      // 7-bit text after a header, with a carriage return; unknown type of number.
      {"41000A81441732547600000A060504138813880D19",
       R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"4471234567","type":"unknown","pid":0,"dcs":0,)"
       R"("alphabet":"gsm7","udh":"050413881388","text":"\r2","pdu":"41000A81441732547600000A060504138813880D19","result":"ok"})",
       R"(2024-06-01T12:00:00Z mr=0 to=4471234567 gsm7 udh=050413881388 text="\r2")"},
  };
  for (const auto& c : cases) {
    const Bytes pdu = Hex(c.pdu);
    tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(pdu);
    ASSERT_TRUE(submit) << c.pdu << ": " << submit.error().Message();
    EXPECT_EQ(simnet::FormatOutboxLine(*submit, pdu, kNow), c.line);
    std::string problem;
    std::optional<simnet::OutboxEntry> entry = simnet::ParseOutboxLine(c.line, &problem);
    ASSERT_TRUE(entry) << c.line << ": " << problem;
    EXPECT_EQ(entry->time, "2024-06-01T12:00:00Z");
    EXPECT_EQ(entry->submit, *submit);
    EXPECT_EQ(simnet::SummaryLine(entry->submit, entry->time), c.summary);
  }
}

TEST(Outbox, ResultsAreWrittenReadBackAndSummarised) {
  const Bytes pdu = Hex("01000A914417325476000002C834");
  tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(pdu);
  ASSERT_TRUE(submit);
  const std::string head = R"({"time":"2024-06-01T12:00:00Z","mr":0,"to":"+4471234567","type":"international","pid":0,)"
                           R"("dcs":0,"alphabet":"gsm7","udh":"","text":"Hi","pdu":"01000A914417325476000002C834")";
  const std::string summary = R"(2024-06-01T12:00:00Z mr=0 to=+4471234567 gsm7 text="Hi")";
  using What = simnet::SendResult::What;
  const struct {
    simnet::SendResult result;
    std::string tail;
    std::string mark;
  } cases[] = {
      {{What::kOk}, R"(,"result":"ok"})", ""},
      {{What::kFailed, 0x81000447}, R"(,"result":"failed","error":"0x81000447"})", " FAILED error=0x81000447"},
      {{What::kRefused, 0x81000704}, R"(,"result":"refused","code":"0x81000704"})", " REFUSED code=0x81000704"},
      {{What::kUnanswered}, R"(,"result":"unanswered"})", " UNANSWERED"},
  };
  for (const auto& c : cases) {
    const std::string line = simnet::FormatOutboxLine(*submit, pdu, kNow, c.result);
    EXPECT_EQ(line, head + c.tail);
    std::string problem;
    std::optional<simnet::OutboxEntry> entry = simnet::ParseOutboxLine(line, &problem);
    ASSERT_TRUE(entry) << line << ": " << problem;
    EXPECT_EQ(entry->result, c.result) << line;
    EXPECT_EQ(entry->result.Taken(), c.result.what == What::kOk);
    EXPECT_EQ(simnet::SummaryLine(entry->submit, entry->time, entry->result), summary + c.mark);
  }
  // A record of an older network, without "result", was taken.
  std::string problem;
  std::optional<simnet::OutboxEntry> old = simnet::ParseOutboxLine(head + "}", &problem);
  ASSERT_TRUE(old) << problem;
  EXPECT_TRUE(old->result.Taken());
}

TEST(Outbox, UnreadableLinesAreRefused) {
  const struct {
    const char* line;
    std::string problem;
  } cases[] = {
      {"", "not a JSON object"},
      {R"({"time":"x","pdu":"01000A914417325476000002C834")", "not a JSON object"},
      {R"({"time":"x","pdu":"01000A914417325476000002C834"} x)", "not a JSON object"},
      {R"({"time":"x","pdu":["01"]})", "not a JSON object"},
      {R"({"time":"x"})", "no \"time\" or no \"pdu\""},
      {R"({"time":"x","pdu":"0G"})", "PDU: character 2 is not a hex digit"},
      {R"({"time":"x","pdu":"01000A9144173254760000"})", CodecRefusal("01000A9144173254760000", "TP-UDL", true)},
      {R"({"time":"x","pdu":"01000A914417325476000002C834","result":"lost"})", "unknown \"result\" 'lost'"},
      {R"({"time":"x","pdu":"01000A914417325476000002C834","result":"failed"})",
       "a \"failed\" record needs \"error\":\"0x...\""},
      {R"({"time":"x","pdu":"01000A914417325476000002C834","result":"refused","code":"704"})",
       "a \"refused\" record needs \"code\":\"0x...\""},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_FALSE(simnet::ParseOutboxLine(c.line, &problem)) << c.line;
    EXPECT_EQ(problem, c.problem) << c.line;
  }
}

TEST(Outbox, UnknownMembersAndEscapesAreRead) {
  std::string problem;
  std::optional<simnet::OutboxEntry> entry = simnet::ParseOutboxLine(
      R"( { "later" : true, "n": -1.5e3, "time" : "T\u00e9\ud83d\ude00\/", "pdu":"01000A914417325476000002C834" } )",
      &problem);
  ASSERT_TRUE(entry) << problem;
  EXPECT_EQ(entry->time, "T\xC3\xA9\xF0\x9F\x98\x80/");
}

// ---- routing -----------------------------------------------------------------------

TEST_F(SimNetworkTest, SendToTheOwnNumberComesBackToEveryMessageHandle) {
  HandleId sender = 0, other = 0, quiet = 0;
  auto senderSink = Register(RIL_NCLASS_MESSAGE, &sender);
  auto otherSink = Register(RIL_NCLASS_MESSAGE, &other);
  auto quietSink = Register(kNoClasses, &quiet);
  Submit(sender, 1, kHiToOwnNumberNational);
  const std::string looped = std::string("deliver ") + kHiLoopedBack;
  EXPECT_EQ(senderSink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", "ack 1 0x00000000", "result 1 1 0x00000000", looped}));
  EXPECT_EQ(otherSink->Lines(), (std::vector<std::string>{"registered 0x00000001", looped}));
  EXPECT_EQ(quietSink->Lines(), std::vector<std::string>{"registered 0x00000001"});
}

// Two equal messages from one sender within a second get time stamps a
// second apart, so that a device that takes a message delivered again once
// (same sender, time stamp and content) keeps both; another text keeps the
// network's time.
TEST_F(SimNetworkTest, EqualMessagesWithinASecondGetTheirOwnTimeStamps) {
  HandleId sender = 0;
  auto sink = Register(RIL_NCLASS_MESSAGE, &sender);
  Submit(sender, 1, kHiToOwnNumber);
  Submit(sender, 2, kHiToOwnNumber);
  Submit(sender, 3, "01000B915155550501F0000002C837");  // "Ho"
  for (std::uint32_t id : sink->WaitForDeliveries(3)) {
    m_subscriber->Delivered(sender, radio::DeliveredFrame{id, S_OK, ""});
  }
  std::vector<std::string> deliveries;
  for (const std::string& line : sink->Lines()) {
    if (line.rfind("deliver ", 0) == 0) deliveries.push_back(line.substr(8));
  }
  EXPECT_EQ(deliveries, (std::vector<std::string>{"040B915155550501F000004260102100000002C834",
                                                  "040B915155550501F000004260102100100002C834",
                                                  "040B915155550501F000004260102100000002C837"}));
}

TEST_F(SimNetworkTest, SendToAnotherNumberIsOnlyStored) {
  HandleId id = 0;
  auto sink = Register(RIL_NCLASS_MESSAGE, &id);
  Submit(id, 1, kHiToOther);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", "ack 1 0x00000000", "result 1 1 0x00000000"}));
  EXPECT_EQ(OutboxLines().size(), 1u);
}

class NoLoopbackTest : public SimNetworkTest {
 protected:
  NoLoopbackTest() : SimNetworkTest(FixedClock(false)) {}
};

TEST_F(NoLoopbackTest, SendToTheOwnNumberIsOnlyStored) {
  HandleId id = 0;
  auto sink = Register(RIL_NCLASS_MESSAGE, &id);
  Submit(id, 1, kHiToOwnNumber);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", "ack 1 0x00000000", "result 1 1 0x00000000"}));
  EXPECT_EQ(OutboxLines().size(), 1u);
}

// ---- deliveries ------------------------------------------------------------------------

simnet::ControlDeliverFrame Parts(const std::vector<const char*>& hex) {
  simnet::ControlDeliverFrame frame;
  for (const char* part : hex) frame.tpdus.push_back(Hex(part));
  return frame;
}

// Every message handle gets the parts under ids of its own; an answer counts
// only from the handle an id was given to, and the delivery is done once one
// handle took every part, whatever the others do.
TEST_F(SimNetworkTest, DeliveryGoesToEveryMessageHandleAndEndsWhenOneTookEveryPart) {
  HandleId first = 0, second = 0, quiet = 0;
  auto firstSink = Register(RIL_NCLASS_MESSAGE, &first);
  auto secondSink = Register(RIL_NCLASS_MESSAGE | 0x1, &second);
  auto quietSink = Register(kNoClasses, &quiet);
  std::future<simnet::ControlReplyFrame> reply = std::async(std::launch::async, [&] {
    return m_subscriber->Deliver(Parts({kHiLoopedBack, "040B915155550501F00000426010210000000148"}));
  });
  const std::vector<std::uint32_t> firstIds = firstSink->WaitForDeliveries(2);
  const std::vector<std::uint32_t> secondIds = secondSink->WaitForDeliveries(2);
  EXPECT_EQ(firstSink->Lines(),
            (std::vector<std::string>{"registered 0x00000001", std::string("deliver ") + kHiLoopedBack,
                                      "deliver 040B915155550501F00000426010210000000148"}));
  for (std::uint32_t id : firstIds) EXPECT_EQ(std::count(secondIds.begin(), secondIds.end(), id), 0);
  // The second handle answers for the first one's ids: not its own, no effect.
  for (std::uint32_t id : firstIds) m_subscriber->Delivered(second, radio::DeliveredFrame{id, E_INVALIDARG, "forged"});
  m_subscriber->Delivered(first, radio::DeliveredFrame{firstIds[0], S_OK, ""});
  m_subscriber->Delivered(first, radio::DeliveredFrame{firstIds[0], S_OK, ""});  // answered twice: no effect
  EXPECT_NE(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  m_subscriber->Delivered(first, radio::DeliveredFrame{firstIds[1], S_OK, ""});
  const simnet::ControlReplyFrame done = reply.get();  // the second handle never answered
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.text, "");
  EXPECT_EQ(quietSink->Lines(), std::vector<std::string>{"registered 0x00000001"});
}

TEST_F(SimNetworkTest, RefusalAndDepartureEndTheDeliveryWithTheirLine) {
  HandleId refuser = 0, leaver = 0;
  auto refuserSink = Register(RIL_NCLASS_MESSAGE, &refuser);
  auto leaverSink = Register(RIL_NCLASS_MESSAGE, &leaver);
  std::future<simnet::ControlReplyFrame> reply = std::async(std::launch::async, [&] {
    return m_subscriber->Deliver(Parts({kHiLoopedBack}));
  });
  const std::uint32_t id = refuserSink->WaitForDeliveries(1)[0];
  leaverSink->WaitForDeliveries(1);
  m_subscriber->Delivered(refuser, radio::DeliveredFrame{id, E_INVALIDARG, "TP-UD: a bad header"});
  m_subscriber->Unregister(leaver);
  const simnet::ControlReplyFrame refused = reply.get();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.text, "the device refused the SMS: TP-UD: a bad header (0x80070057)");

  reply = std::async(std::launch::async, [&] { return m_subscriber->Deliver(Parts({kHiLoopedBack})); });
  refuserSink->WaitForDeliveries(2);
  m_subscriber->Unregister(refuser);
  const simnet::ControlReplyFrame gone = reply.get();
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.text, "a device closed its connection before it took the SMS");
}

TEST_F(SimNetworkTest, DeliveryThatCannotBeHandedOverIsRefusedAtOnce) {
  HandleId quiet = 0;
  auto quietSink = Register(kNoClasses, &quiet);
  const struct {
    std::vector<const char*> parts;
    std::string text;
  } cases[] = {
      {{}, "nothing to deliver"},
      {{kHiToOther}, CodecRefusal(kHiToOther, "TP-MTI") + " (check the PDU)"},
      {{kHiLoopedBack, "040B915155550501F0000042601021000000"},
       "part 2: " + CodecRefusal("040B915155550501F0000042601021000000", "TP-UDL") + " (check the PDU)"},
      {{kHiLoopedBack}, "no device is registered with the radio (is the daemon running?)"},
  };
  for (const auto& c : cases) {
    const simnet::ControlReplyFrame reply = m_subscriber->Deliver(Parts(c.parts));
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.text, c.text);
  }
  EXPECT_EQ(quietSink->Lines(), std::vector<std::string>{"registered 0x00000001"});
}

TEST_F(SimNetworkTest, UndecodableDeliveryNeverReachesAHandle) {
  HandleId id = 0;
  auto sink = Register(RIL_NCLASS_MESSAGE, &id);
  const simnet::ControlReplyFrame reply = m_subscriber->Deliver(Parts({kHiLoopedBack, "04"}));
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.text, "part 2: " + CodecRefusal("04", "TP-OA") + " (check the PDU)");
  EXPECT_EQ(sink->Lines(), std::vector<std::string>{"registered 0x00000001"});
}

TEST_F(SimNetworkTest, StoppingEndsAWaitingDelivery) {
  HandleId id = 0;
  auto sink = Register(RIL_NCLASS_MESSAGE, &id);
  std::future<simnet::ControlReplyFrame> reply = std::async(std::launch::async, [&] {
    return m_subscriber->Deliver(Parts({kHiLoopedBack}));
  });
  sink->WaitForDeliveries(1);
  m_network.Stop();
  const simnet::ControlReplyFrame stopped = reply.get();
  EXPECT_EQ(stopped.status, 1);
  EXPECT_EQ(stopped.text, "the radio stopped before the device took the SMS");
}

TEST(SimNetworkTimeout, UnansweredDeliveryEndsAfterTheTimeout) {
  testsupport::TempDevice device;
  simnet::SimNetwork::Options options = FixedClock();
  options.deliverTimeout = std::chrono::milliseconds(5);
  simnet::SimNetwork network(options);
  simnet::Subscriber* subscriber = network.AddSubscriber(*simnet::ParseNumber("+1555"), device.Root() + "/o");
  auto sink = std::make_shared<FakeSink>();
  HandleId id = 0;
  ASSERT_EQ(subscriber->Register(sink, radio::RegisterFrame{1, RIL_NCLASS_MESSAGE}, &id), S_OK);
  const simnet::ControlReplyFrame reply = subscriber->Deliver(Parts({kHiLoopedBack}));
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.text, "the device did not take the SMS within 0.005 s");
}

TEST(Numbers, ParsedByTheirDigits) {
  EXPECT_EQ(simnet::ParseNumber("+15555550100")->Text(), "+15555550100");
  EXPECT_EQ(simnet::ParseNumber("4471234567")->Text(), "4471234567");
  for (const char* bad : {"", "+", "12a", "+-1", "123456789012345678901"}) {
    EXPECT_FALSE(simnet::ParseNumber(bad)) << bad;
  }
}

}  // namespace
