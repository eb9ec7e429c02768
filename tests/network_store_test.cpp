// Store and forward, driven without sockets: a network with its database in
// a folder of the test's own, two members and fake handles. A message for a
// member without a handle waits and is handed, in order, when one
// registers; a device's memory-full refusal and a delivery nobody answered
// keep the message for another try; other refusals, expiry and unknown
// numbers make it undeliverable; a full queue refuses the submit; a restart
// keeps what waits; the records carry what a status report would say and
// the gateway's answer.
// ctest-label: concurrent
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "network/MessageStore.h"
#include "network/SimNetwork.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using simnet::HandleId;
using simnet::MessageRecord;

// 2024-06-01T12:00:00Z.
constexpr std::int64_t kNow = 1717243200;
constexpr const char* kA = "+15555550101";
constexpr const char* kB = "+15555550102";

// What a handle was sent: deliveries (their ids and TPDUs) and results.
class Sink : public simnet::FrameSink {
 public:
  void Send(Bytes frame) override {
    radio::FrameHeader header;
    ASSERT_TRUE(radio::DecodeHeader(frame, &header));
    const coding::ByteView payload(frame.data() + radio::kFrameHeaderSize, header.payloadSize);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (radio::DeliverFrame d; header.kind == radio::Kind::kDeliver && radio::Decode(payload, &d)) {
      m_deliveries.push_back(d);
    } else if (radio::SendResultFrame r; header.kind == radio::Kind::kSendResult && radio::Decode(payload, &r)) {
      if (m_onResult) m_onResult();
      m_results.push_back(r);
    }
    m_changed.notify_all();
  }
  // Called as each result arrives, before it is counted.
  void OnResult(std::function<void()> onResult) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onResult = std::move(onResult);
  }
  // Waits (at most 20 s) for the n-th delivery (from 1).
  radio::DeliverFrame Delivery(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_deliveries.size() >= n; })) {
      ADD_FAILURE() << "delivery " << n << " did not come";
      return {};
    }
    return m_deliveries[n - 1];
  }
  std::size_t Deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries.size();
  }
  std::vector<radio::SendResultFrame> Results() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_results;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<radio::DeliverFrame> m_deliveries;
  std::vector<radio::SendResultFrame> m_results;
  std::function<void()> m_onResult;
};

// An SMS-SUBMIT of 8-bit data `body` to `to` (international digits).
Bytes Submit(const std::string& to, Bytes body, tpdu::ValidityPeriod validity = {}, bool bReport = false) {
  tpdu::Submit submit;
  submit.destinationAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  submit.destinationAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  submit.destinationAddress.digits = to;
  submit.dataCodingScheme = 0x04;
  submit.validityPeriod = validity;
  submit.statusReportRequest = bReport;
  submit.userData.bodyLength = body.size();
  submit.userData.body = std::move(body);
  tpdu::Result<Bytes> bytes = tpdu::EncodeSubmit(submit);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// The user data of a delivered TPDU.
Bytes BodyOf(const radio::DeliverFrame& frame) {
  tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(frame.tpdu);
  EXPECT_TRUE(deliver.has_value());
  return deliver ? deliver->userData.body : Bytes{};
}

class NetworkStoreTest : public ::testing::Test {
 protected:
  NetworkStoreTest() { Start(); }
  ~NetworkStoreTest() override { Stop(); }

  void Start(std::size_t queueLimit = 1000, std::chrono::milliseconds retryDelay = std::chrono::milliseconds(1000)) {
    std::string problem;
    m_store = simnet::MessageStore::Open(m_dir.Root() + "/network.db", true, &problem);
    ASSERT_TRUE(m_store) << problem;
    simnet::SimNetwork::Options options;
    options.clock = [this] { return m_clock.load(); };
    options.store = m_store.get();
    options.queueLimit = queueLimit;
    options.retryDelay = retryDelay;
    m_network = std::make_unique<simnet::SimNetwork>(std::move(options));
    m_a = m_network->AddSubscriber(*simnet::ParseNumber(kA), m_dir.Root() + "/a-outbox.jsonl");
    m_b = m_network->AddSubscriber(*simnet::ParseNumber(kB), m_dir.Root() + "/b-outbox.jsonl");
    m_aSink = std::make_shared<Sink>();
    ASSERT_EQ(m_a->Register(m_aSink, radio::RegisterFrame{1, 0}, &m_aHandle), S_OK);
  }

  void Stop() {
    m_network.reset();
    m_store.reset();
  }

  // A sends; the result's code and word.
  radio::SendResultFrame Send(const Bytes& tpdu) {
    m_a->Submit(m_aHandle, radio::SubmitFrame{++m_command, tpdu});
    const std::vector<radio::SendResultFrame> results = m_aSink->Results();
    EXPECT_FALSE(results.empty());
    return results.empty() ? radio::SendResultFrame{} : results.back();
  }

  // A handle of B for messages.
  std::shared_ptr<Sink> RegisterB(HandleId* pId) {
    auto sink = std::make_shared<Sink>();
    EXPECT_EQ(m_b->Register(sink, radio::RegisterFrame{1, RIL_NCLASS_MESSAGE}, pId), S_OK);
    return sink;
  }

  void Answer(HandleId id, const radio::DeliverFrame& delivery, HRESULT hr, std::string reason = "") {
    m_b->Delivered(id, radio::DeliveredFrame{delivery.deliveryId, hr, std::move(reason)});
  }

  // Every record, in the order taken.
  std::vector<MessageRecord> Records() {
    std::vector<MessageRecord> records = m_store->ChangedAfter(0, 100000);
    std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return records;
  }
  std::size_t WaitingForB() { return m_store->WaitingFor(simnet::ParseNumber(kB)->digits); }

  testsupport::TempDevice m_dir;
  std::atomic<std::int64_t> m_clock{kNow};
  std::unique_ptr<simnet::MessageStore> m_store;
  std::unique_ptr<simnet::SimNetwork> m_network;
  simnet::Subscriber* m_a = nullptr;
  simnet::Subscriber* m_b = nullptr;
  std::shared_ptr<Sink> m_aSink;
  HandleId m_aHandle = 0;
  std::uint32_t m_command = 0;
};

TEST(ValidityPeriod, EachFormatGivesItsExpiry) {
  const std::int64_t kDay = 24 * 3600;
  auto relative = [](std::uint8_t octet) {
    tpdu::ValidityPeriod v;
    v.format = tpdu::ValidityPeriodFormat::kRelative;
    v.relative = octet;
    return v;
  };
  auto enhanced = [](std::array<std::uint8_t, 7> octets) {
    tpdu::ValidityPeriod v;
    v.format = tpdu::ValidityPeriodFormat::kEnhanced;
    v.enhanced = octets;
    return v;
  };
  tpdu::ValidityPeriod absolute;
  absolute.format = tpdu::ValidityPeriodFormat::kAbsolute;
  absolute.absolute = tpdu::Timestamp{2024, 6, 1, 14, 30, 0, 8};  // 14:30 at UTC+2 is 12:30 UTC
  const struct {
    const char* what;
    tpdu::ValidityPeriod validity;
    std::int64_t expires;
  } cases[] = {
      {"none: the network's default", tpdu::ValidityPeriod{}, kNow + 3 * kDay},
      {"relative 0: five minutes", relative(0), kNow + 300},
      {"relative 143: twelve hours", relative(143), kNow + 12 * 3600},
      {"relative 144: half an hour more", relative(144), kNow + 12 * 3600 + 1800},
      {"relative 167: a day", relative(167), kNow + kDay},
      {"relative 168: two days", relative(168), kNow + 2 * kDay},
      {"relative 196: thirty days", relative(196), kNow + 30 * kDay},
      {"relative 197: five weeks", relative(197), kNow + 35 * kDay},
      {"relative 255: 63 weeks", relative(255), kNow + 63 * 7 * kDay},
      {"absolute, in its zone", absolute, kNow + 1800},
      {"enhanced, no period", enhanced({0x00, 0, 0, 0, 0, 0, 0}), kNow + 3 * kDay},
      {"enhanced, relative octet", enhanced({0x01, 0, 0, 0, 0, 0, 0}), kNow + 300},
      {"enhanced, seconds", enhanced({0x02, 90, 0, 0, 0, 0, 0}), kNow + 90},
      {"enhanced, hh:mm:ss in semi-octets", enhanced({0x03, 0x10, 0x23, 0x54, 0, 0, 0}), kNow + 3600 + 32 * 60 + 45},
      {"enhanced, a reserved format", enhanced({0x05, 9, 9, 9, 0, 0, 0}), kNow + 3 * kDay},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simnet::ExpiryOf(c.validity, kNow, simnet::kDefaultValiditySeconds), c.expires) << c.what;
  }
}

TEST_F(NetworkStoreTest, MessagesWaitForAnAbsentMemberAndComeInOrderWhenItRegisters) {
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(Send(Submit("15555550102", {n})).code, RIL_RESULT_OK);
  EXPECT_EQ(WaitingForB(), 3u);
  // Handed with the time stamp of when the network took them.
  m_clock += 600;
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    const radio::DeliverFrame delivery = sink->Delivery(n);
    EXPECT_EQ(BodyOf(delivery), Bytes{n});
    tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(delivery.tpdu);
    ASSERT_TRUE(deliver.has_value());
    EXPECT_EQ(tpdu::ToUnixSeconds(deliver->serviceCentreTimeStamp), kNow);
    EXPECT_EQ(deliver->originatingAddress.digits, "15555550101");
    Answer(b, delivery, S_OK);
  }
  const std::vector<MessageRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  for (const MessageRecord& r : records) {
    EXPECT_EQ(r.state, "delivered");
    EXPECT_EQ(r.sender, kA);
    EXPECT_EQ(r.destination, kB);
    EXPECT_EQ(r.device, kB);
    EXPECT_EQ(r.deliveredAt, kNow + 600);
    EXPECT_EQ(r.answer, 0);
  }
  EXPECT_EQ(WaitingForB(), 0u);
}

// A memory full refusal keeps the message for the next registration and the back off.
TEST_F(NetworkStoreTest, MemoryFullRefusalKeepsTheMessage) {
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  Send(Submit("15555550102", {0x07}));
  const radio::DeliverFrame first = sink->Delivery(1);
  Answer(b, first, RIL_E_MEMORYCAPACITYEXCEEDED);
  std::vector<MessageRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "waiting");
  EXPECT_EQ(records[0].attempts, 1);
  EXPECT_EQ(records[0].answer, RIL_E_MEMORYCAPACITYEXCEEDED);
  // A new registration tries it at once, with the same TPDU.
  HandleId b2 = 0;
  std::shared_ptr<Sink> sink2 = RegisterB(&b2);
  const radio::DeliverFrame again = sink2->Delivery(1);
  EXPECT_EQ(again.tpdu, first.tpdu);
  // Refused again: tried after the back-off without any registration.
  Answer(b, sink->Delivery(2), RIL_E_MEMORYCAPACITYEXCEEDED);
  Answer(b2, again, RIL_E_MEMORYCAPACITYEXCEEDED);
  m_clock += 3600;
  const radio::DeliverFrame third = sink2->Delivery(2);
  EXPECT_EQ(third.tpdu, first.tpdu);
  Answer(b, sink->Delivery(3), S_OK);
  Answer(b2, third, RIL_E_MEMORYCAPACITYEXCEEDED);
  records = Records();
  EXPECT_EQ(records[0].state, "delivered");
  EXPECT_EQ(records[0].answer, 0);
}

// A device that refused for memory and then says it has room gets what
// waits at once, also the messages behind the refused one; the back-off is
// long and the network's clock stands still, so nothing else would hand
// them. The notice counts only from a handle for messages.
TEST_F(NetworkStoreTest, TheMemoryAvailableNoticeHandsWhatWaitsAtOnce) {
  Stop();
  Start(1000, std::chrono::minutes(30));
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  HandleId quiet = 0;
  ASSERT_EQ(m_b->Register(std::make_shared<Sink>(), radio::RegisterFrame{2, 0}, &quiet), S_OK);
  Send(Submit("15555550102", {0x01}));
  Answer(b, sink->Delivery(1), RIL_E_MEMORYCAPACITYEXCEEDED);
  Send(Submit("15555550102", {0x02}));
  Send(Submit("15555550102", {0x03}));
  EXPECT_EQ(sink->Deliveries(), 1u);  // in order: the others wait behind the refused one
  m_b->MemoryAvailable(quiet);
  EXPECT_EQ(sink->Deliveries(), 1u);
  m_b->MemoryAvailable(b);
  for (std::size_t n = 2; n <= 4; ++n) Answer(b, sink->Delivery(n), S_OK);
  EXPECT_EQ(BodyOf(sink->Delivery(2)), Bytes{0x01});
  EXPECT_EQ(BodyOf(sink->Delivery(3)), Bytes{0x02});
  EXPECT_EQ(BodyOf(sink->Delivery(4)), Bytes{0x03});
  EXPECT_EQ(WaitingForB(), 0u);
  EXPECT_EQ(Records()[0].attempts, 1);
}

// A message the network cannot record is refused to its sender (who tries
// again) and handed to nobody; once the database takes it again so does the
// network.
TEST_F(NetworkStoreTest, AMessageThatCannotBeRecordedIsRefusedToItsSender) {
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((m_dir.Root() + "/network.db").c_str(), &db), SQLITE_OK);
  auto exec = [db](const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const radio::SendResultFrame refused = Send(Submit("15555550102", {0x01}));
  EXPECT_EQ(refused.code, RIL_RESULT_ERROR);
  EXPECT_EQ(refused.word, static_cast<std::uint32_t>(RIL_E_NETWKTEMPFAILURE));
  EXPECT_EQ(sink->Deliveries(), 0u);
  EXPECT_TRUE(Records().empty());
  exec("DROP TRIGGER refuse");
  sqlite3_close(db);
  EXPECT_EQ(Send(Submit("15555550102", {0x01})).code, RIL_RESULT_OK);
  EXPECT_EQ(BodyOf(sink->Delivery(1)), Bytes{0x01});
  // The outbox says what the sender heard: refused first, then taken.
  const std::string outbox = testsupport::ReadFileBytes(m_dir.Root() + "/a-outbox.jsonl");
  EXPECT_NE(outbox.find("\"result\":\"failed\""), std::string::npos) << outbox;
  EXPECT_NE(outbox.find("\"result\":\"ok\""), std::string::npos) << outbox;
}

TEST_F(NetworkStoreTest, ADeliveryWhoseAnswerNeverCameIsHandedAgain) {
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  Send(Submit("15555550102", {0x01}));
  Send(Submit("15555550102", {0x02}));
  Answer(b, sink->Delivery(1), S_OK);
  const radio::DeliverFrame lost = sink->Delivery(2);
  m_b->Unregister(b);  // the daemon died before it answered
  EXPECT_EQ(WaitingForB(), 1u);
  HandleId b2 = 0;
  std::shared_ptr<Sink> sink2 = RegisterB(&b2);
  EXPECT_EQ(sink2->Delivery(1).tpdu, lost.tpdu);
  EXPECT_EQ(sink2->Deliveries(), 1u);
}

TEST_F(NetworkStoreTest, OutcomesThatEndAMessageAreRecordedWithTheirReason) {
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  tpdu::ValidityPeriod fiveMinutes;
  fiveMinutes.format = tpdu::ValidityPeriodFormat::kRelative;
  fiveMinutes.relative = 0;
  Send(Submit("15555550102", {0x01}, {}, true));  // delivered, with a report
  Send(Submit("15555550102", {0x02}));            // refused by the device
  Send(Submit("4471234567", {0x03}, {}, true));   // nobody has the number
  m_b->Unregister(b);
  Answer(b, sink->Delivery(1), S_OK);                      // too late: the handle has gone
  Send(Submit("15555550102", {0x04}, fiveMinutes, true));  // expires while B is away
  m_clock += 301;
  HandleId b2 = 0;
  std::shared_ptr<Sink> sink2 = RegisterB(&b2);
  Answer(b2, sink2->Delivery(1), S_OK);
  Answer(b2, sink2->Delivery(2), static_cast<HRESULT>(0x80004005), "TP-UD: too long");
  const std::vector<MessageRecord> records = Records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].state, "delivered");
  EXPECT_EQ(records[0].status, "TP-ST 0x00 received by the recipient");
  EXPECT_EQ(records[1].state, "undeliverable");
  EXPECT_EQ(records[1].reason, "the device refused the SMS: TP-UD: too long (0x80004005)");
  EXPECT_EQ(records[1].status, "");  // no report asked for
  EXPECT_EQ(records[2].state, "undeliverable");
  EXPECT_EQ(records[2].reason, "no member has this number");
  EXPECT_EQ(records[2].member, "");
  EXPECT_EQ(records[2].status, "TP-ST 0x43 not obtainable");
  EXPECT_EQ(records[3].state, "undeliverable");
  EXPECT_EQ(records[3].reason, "its validity period ended");
  EXPECT_EQ(records[3].status, "TP-ST 0x46 validity period expired");
  EXPECT_EQ(sink2->Deliveries(), 2u);
}

TEST_F(NetworkStoreTest, AFullQueueRefusesTheSubmitAsACongestedNetwork) {
  Stop();
  Start(2);
  EXPECT_EQ(Send(Submit("15555550102", {0x01})).code, RIL_RESULT_OK);
  EXPECT_EQ(Send(Submit("15555550102", {0x02})).code, RIL_RESULT_OK);
  const radio::SendResultFrame refused = Send(Submit("15555550102", {0x03}));
  EXPECT_EQ(refused.code, RIL_RESULT_ERROR);
  EXPECT_EQ(refused.word, static_cast<std::uint32_t>(RIL_E_NETWKTEMPFAILURE));
  EXPECT_EQ(Records().size(), 2u);
  // Another member's queue is not this one's.
  EXPECT_EQ(Send(Submit("15555550101", {0x04})).code, RIL_RESULT_OK);
}

// A sender told its message was taken must find it recorded: a network
// killed between its answer and its record would lose what it acknowledged.
TEST_F(NetworkStoreTest, TheSenderHearsOfATakenMessageOnlyOnceItIsRecorded) {
  std::vector<std::size_t> recordedAtResult;
  m_aSink->OnResult([&] { recordedAtResult.push_back(Records().size()); });
  Send(Submit("15555550102", {0x01}));
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  Send(Submit("15555550102", {0x02}));
  EXPECT_EQ(recordedAtResult, (std::vector<std::size_t>{1, 2}));
}

// The submit as a sender makes it again after it heard no answer: TP-RD set
// (reject duplicates) and the same TP-MR.
Bytes WithReference(const Bytes& tpdu, std::uint8_t reference, bool bRejectDuplicates) {
  tpdu::Result<tpdu::Submit> decoded = tpdu::DecodeSubmit(tpdu);
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return {};
  tpdu::Submit submit = *decoded;
  submit.messageReference = reference;
  submit.rejectDuplicates = bRejectDuplicates;
  tpdu::Result<Bytes> bytes = tpdu::EncodeSubmit(submit);
  return bytes ? *bytes : Bytes{};
}

// A network killed after it recorded a message and before the sender heard
// so is asked for it again: with TP-RD it takes it once and answers the
// second submit as the first, also after a restart; anything else that
// differs is a message of its own.
TEST_F(NetworkStoreTest, ASubmitMadeAgainWithRejectDuplicatesIsTakenOnce) {
  const Bytes first = WithReference(Submit("15555550102", {0x01}), 7, true);
  const struct {
    const char* what;
    Bytes again;
    std::int64_t later;  // seconds between the two
    std::size_t records;
  } cases[] = {
      {"the same submit with TP-RD", first, 0, 1},
      {"the same submit with TP-RD, near the end of the window", first, simnet::kDuplicateWindowSeconds, 1},
      {"the same submit with TP-RD, past the window", first, simnet::kDuplicateWindowSeconds + 1, 2},
      {"the same bytes without TP-RD", WithReference(first, 7, false), 0, 2},
      {"another TP-MR", WithReference(first, 8, true), 0, 2},
      {"another body", WithReference(Submit("15555550102", {0x02}), 7, true), 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stop();
    for (const char* file : {"/network.db", "/network.db-wal", "/network.db-shm"}) {
      std::filesystem::remove(m_dir.Root() + file);
    }
    m_clock = kNow;
    Start();
    const radio::SendResultFrame taken = Send(first);
    ASSERT_EQ(taken.code, RIL_RESULT_OK);
    // The network is gone before A heard the answer, and back.
    Stop();
    Start();
    m_clock += c.later;
    const radio::SendResultFrame again = Send(c.again);
    EXPECT_EQ(again.code, RIL_RESULT_OK);
    EXPECT_EQ(Records().size(), c.records);
    EXPECT_EQ(WaitingForB(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(again.word, taken.word);
    }
  }
}

TEST_F(NetworkStoreTest, ARestartKeepsWhatWaitsAndADetachedMemberGetsItWhenCleared) {
  Send(Submit("15555550102", {0x01}));
  Send(Submit("15555550102", {0x02}));
  Stop();
  Start();
  ASSERT_EQ(m_b->InjectMemberFault(simnet::ControlFaultFrame{"detach"}).status, 0);
  HandleId b = 0;
  std::shared_ptr<Sink> sink = RegisterB(&b);
  Send(Submit("15555550102", {0x03}));
  EXPECT_EQ(sink->Deliveries(), 0u);
  EXPECT_EQ(WaitingForB(), 3u);
  ASSERT_EQ(m_b->InjectMemberFault(simnet::ControlFaultFrame{"clear"}).status, 0);
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_EQ(BodyOf(sink->Delivery(n)), Bytes{n});
}

// A gateway that answers each message with the next of its results.
class ScriptedGateway : public simnet::GatewayPort {
 public:
  void Forward(simnet::GatewaySubmitFrame, Done done) override {
    const bool bOk = m_next++ == 0;
    done(bOk ? RIL_RESULT_OK : RIL_RESULT_ERROR, bOk ? 5u : 0x81000448u);
  }

 private:
  int m_next = 0;
};

TEST_F(NetworkStoreTest, MessagesHandedToTheGatewayAreRecordedWithItsAnswer) {
  m_network->SetGateway(std::make_shared<ScriptedGateway>());
  EXPECT_EQ(Send(Submit("4471234567", {0x01}, {}, true)).code, RIL_RESULT_OK);
  EXPECT_EQ(Send(Submit("4471234567", {0x02})).code, RIL_RESULT_ERROR);
  const std::vector<MessageRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].state, "gateway");
  EXPECT_EQ(records[0].reason, "the gateway took it (reference 5)");
  EXPECT_EQ(records[0].status, "TP-ST 0x01 forwarded, delivery not confirmed");
  EXPECT_EQ(records[1].state, "undeliverable");
  EXPECT_EQ(records[1].reason, "the gateway refused it (0x81000448)");
  EXPECT_EQ(records[1].destination, "+4471234567");
}

}  // namespace
