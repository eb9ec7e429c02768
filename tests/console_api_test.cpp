// The network's console over HTTP, against a real `ostrid network serve
// --http`: the members; a message sent through POST reaches a device's RIL
// handle with exactly the bytes `ostrid network send` would build and is
// listed with its state and decoded; a member's own send is listed and
// streamed; a stream that reconnects with Last-Event-ID gets what it
// missed; a stream that stops reading holds up neither the network nor
// another stream; streams past the cap get 503; bad requests get their
// error and status; wrong Host, a foreign
// Origin, a missing token and an oversized body are refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "network/DeliverBuilder.h"
#include "network/MessageLog.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/fuzz/console_api_fuzz_body.h"
#include "tests/support/ConsoleFixture.h"
#include "tests/support/RawRil.h"

namespace {

using Json = nlohmann::json;
using testsupport::Eventually;

class ConsoleApiTest : public ::testing::Test {
 protected:
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", m_net.Port());
    client.set_read_timeout(std::chrono::seconds(40));
    client.set_default_headers({{"X-Ostrid-Token", m_net.Token()}});
    return client;
  }
  Json Get(const std::string& path) {
    httplib::Result res = Client().Get(path);
    EXPECT_TRUE(res && res->status == 200) << path << (res ? res->body : "");
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }
  httplib::Result Post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
    return Client().Post(path, headers, body, "application/json");
  }

  testsupport::ConsoleNetwork m_net;
};

// Bytes of one event stream read over a plain socket.
class RawStream {
 public:
  // A `receiveBuffer` above 0 is set before connecting (a client that stops
  // reading fills a small one soon).
  RawStream(int port, const std::string& request, int receiveBuffer = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~RawStream() { ::close(m_fd); }
  // Reads until `needle` has come (true) or `seconds` passed.
  bool ReadUntil(const std::string& needle, int seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (m_text.find(needle) == std::string::npos) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&pfd, 1, 200) < 0) return false;
      if (pfd.revents == 0) continue;
      char piece[4096];
      const ssize_t n = ::recv(m_fd, piece, sizeof piece, 0);
      if (n <= 0) return false;
      m_text.append(piece, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& Text() const { return m_text; }

 private:
  int m_fd = -1;
  std::string m_text;
};

// Answers S_OK to the next `count` deliveries of `ril` on a thread of its
// own (a send through the console waits for the device), keeping the TPDUs.
class Answerer {
 public:
  Answerer(testsupport::RawRil& ril, int count)
      : m_thread([this, &ril, count] {
          for (int i = 0; i < count; ++i) {
            radio::DeliverFrame deliver = ril.Delivered();
            tpdus.push_back(deliver.tpdu);
            ril.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, 0, ""}));
          }
        }) {}
  ~Answerer() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  std::vector<coding::Bytes> tpdus;

 private:
  std::thread m_thread;
};

std::string StreamRequest(const testsupport::ConsoleNetwork& net, const std::string& extra = "") {
  return "GET /api/events HTTP/1.1\r\nHost: " + net.Host() + "\r\nX-Ostrid-Token: " + net.Token() + "\r\n" + extra +
         "\r\n";
}

TEST_F(ConsoleApiTest, MembersAreListed) {
  Json members = Get("/api/members");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["number"], "+15555550101");
  EXPECT_EQ(members[1]["number"], "+15555550102");
  EXPECT_EQ(members[1]["address"], "127.0.0.3");
  EXPECT_EQ(members[2]["root"], m_net.Root(2));
  EXPECT_EQ(members[0]["daemon"], false);
  EXPECT_EQ(members[0]["listeners"], Json::array());
}

TEST_F(ConsoleApiTest, APostedMessageReachesTheDeviceExactlyAndIsListedDecoded) {
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  Answerer answerer(b, 2);
  httplib::Result res = Post("/api/messages", R"({"from":"+4471234567","to":"+15555550102","text":"Hello there, B",)"
                                              R"("port":5000,"parts":2})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body), Json::parse(R"({"sent":2,"to":"+15555550102"})"));
  answerer.Join();
  const std::vector<coding::Bytes> got = answerer.tpdus;
  ASSERT_EQ(got.size(), 2u);
  // The bytes `ostrid network send` builds for the same request, with the
  // time stamp the console gave.
  tpdu::Result<tpdu::Deliver> first = tpdu::DecodeDeliver(got[0]);
  ASSERT_TRUE(first.has_value());
  simnet::DeliverRequest request;
  std::string problem;
  ASSERT_TRUE(simnet::ParseSender("+4471234567", &request.sender, &problem));
  request.text = "Hello there, B";
  request.port = 5000;
  request.sourcePort = 5000;
  request.parts = 2;
  request.time = first->serviceCentreTimeStamp;
  std::vector<coding::Bytes> expected;
  ASSERT_TRUE(simnet::BuildDeliveries(request, &expected, &problem));
  EXPECT_EQ(got, expected);

  ASSERT_TRUE(Eventually([&] { return Get("/api/messages").size() == 2; }));
  Json list = Get("/api/messages?after=0&limit=10");
  EXPECT_EQ(list[0]["state"], "delivered");
  EXPECT_EQ(list[0]["from"], "+4471234567");
  EXPECT_EQ(list[0]["ports"], Json::parse(R"({"destination":5000,"source":5000})"));
  EXPECT_EQ(list[1]["parts"]["sequence"], 2);
  EXPECT_EQ(list[1]["parts"]["count"], 2);
  EXPECT_EQ(Get("/api/messages?after=1").size(), 1u);
  Json detail = Get("/api/messages/1");
  EXPECT_EQ(detail["tpdu"], tpdu::FormatHex(got[0]));
  EXPECT_EQ(detail["decoded"]["type"], "SMS-DELIVER");
  EXPECT_EQ(detail["decoded"]["address"]["type"], "international");
  EXPECT_EQ(detail["decoded"]["dcs"]["alphabet"], "gsm7");
  EXPECT_EQ(detail["decoded"]["elements"][0]["name"], "application ports, 16-bit");
  EXPECT_EQ(detail["decoded"]["elements"][1]["iei"], "0x00");
  EXPECT_EQ(detail["decoded"]["text"].get<std::string>() + Get("/api/messages/2")["decoded"]["text"].get<std::string>(),
            "Hello there, B");
}

TEST_F(ConsoleApiTest, AMembersSendIsListedAndStreamedAndAReconnectMissesNothing) {
  testsupport::RawRil a(m_net.RadioSocket(0), 0);
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  RawStream stream(m_net.Port(), StreamRequest(m_net));
  ASSERT_TRUE(stream.ReadUntil(": connected"));
  EXPECT_NE(stream.Text().find("Content-Type: text/event-stream"), std::string::npos);
  tpdu::Submit submit;
  submit.destinationAddress = {tpdu::TypeOfNumber::kInternational,
                               tpdu::NumberingPlan::kIsdnTelephone,
                               "15555550102",
                               {}};
  submit.dataCodingScheme = 0x04;
  submit.userData.body = {0x01, 0x02, 0xFF};
  submit.userData.bodyLength = 3;
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  b.Delivered();
  ASSERT_TRUE(stream.ReadUntil("\"from\":\"+15555550101\""));
  EXPECT_NE(stream.Text().find("event: message\n"), std::string::npos);
  // B's answer reaches the records, and the console, a moment after B has
  // the message.
  Json detail;
  EXPECT_TRUE(Eventually([&] {
    detail = Get("/api/messages/1");
    return detail["state"] == "delivered";
  })) << detail.dump();
  EXPECT_EQ(detail["kind"], "submit");
  EXPECT_EQ(detail["decoded"]["type"], "SMS-SUBMIT");
  EXPECT_EQ(detail["decoded"]["data"], "0102FF");

  // Two more while no stream is open, one to a member without a handle.
  submit.destinationAddress.digits = "15555550103";
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  {
    Answerer answerer(b, 1);
    ASSERT_EQ(Post("/api/messages", R"({"from":"x","to":"+15555550102","hex":"CAFE"})")->status, 200);
  }
  RawStream again(m_net.Port(), StreamRequest(m_net, "Last-Event-ID: 1\r\n"));
  ASSERT_TRUE(again.ReadUntil("id: 3\n"));
  ASSERT_TRUE(again.ReadUntil("id: 4\n"));
  EXPECT_EQ(again.Text().find("id: 1\n"), std::string::npos);
  EXPECT_NE(again.Text().find("\"reason\":\"the member is not registered\",\"state\":\"waiting\""), std::string::npos);
  EXPECT_NE(again.Text().find("\"from\":\"x\""), std::string::npos);
}

// A client that stops reading: its socket fills, the console's writes to it
// wait, and meanwhile every message is still routed and another stream still
// gets each event; the console still answers.
TEST_F(ConsoleApiTest, AStreamThatStopsReadingHoldsUpNeitherTheNetworkNorAnotherStream) {
  testsupport::RawRil a(m_net.RadioSocket(0), 0);
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  RawStream stuck(m_net.Port(), StreamRequest(m_net), 4096);  // never read
  RawStream reading(m_net.Port(), StreamRequest(m_net));
  ASSERT_TRUE(reading.ReadUntil(": connected"));
  constexpr int kMessages = 3000;  // about a megabyte of events, past what the stuck client takes
  bool bRead = false;
  std::thread reader([&] { bRead = reading.ReadUntil("\"id\":" + std::to_string(kMessages) + ",", 300); });
  std::atomic<bool> bAnswering{true};
  std::thread answers([&] {
    while (bAnswering) {
      std::optional<radio::FrameReader::Frame> frame = b.Read(100);
      radio::DeliverFrame deliver;
      if (!frame || frame->kind != radio::Kind::kDeliver || !radio::Decode(frame->payload, &deliver)) continue;
      b.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, 0, ""}));
    }
  });
  tpdu::Submit submit;
  submit.destinationAddress = {tpdu::TypeOfNumber::kInternational,
                               tpdu::NumberingPlan::kIsdnTelephone,
                               "15555550102",
                               {}};
  submit.dataCodingScheme = 0x04;
  submit.userData.body = coding::Bytes(140, 0x5A);
  submit.userData.bodyLength = 140;
  const coding::Bytes tpdu = *tpdu::EncodeSubmit(submit);
  for (int i = 0; i < kMessages; ++i) {
    radio::SendResultFrame result;
    const std::int32_t acked = a.Submit(tpdu, &result);
    EXPECT_EQ(acked, 0) << i;
    EXPECT_EQ(result.code, static_cast<std::uint32_t>(RIL_RESULT_OK)) << i;
    if (acked != 0 || result.code != RIL_RESULT_OK) break;  // the threads below end on their own
  }
  reader.join();
  EXPECT_TRUE(bRead) << "the reading stream did not get the last message's event";
  EXPECT_TRUE(Eventually([&] { return Get("/api/messages/" + std::to_string(kMessages))["state"] == "delivered"; }));
  bAnswering = false;
  answers.join();
}

// Streams past the cap are refused at once with 503; the others stay open.
TEST_F(ConsoleApiTest, StreamsPastTheCapAreRefused) {
  std::vector<std::unique_ptr<RawStream>> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(std::make_unique<RawStream>(m_net.Port(), StreamRequest(m_net)));
    ASSERT_TRUE(open.back()->ReadUntil(": connected")) << i;
  }
  RawStream refused(m_net.Port(), StreamRequest(m_net));
  ASSERT_TRUE(refused.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(refused.Text().rfind("HTTP/1.1 503", 0), 0u) << refused.Text();
  EXPECT_EQ(Get("/api/members").size(), 3u);
}

TEST_F(ConsoleApiTest, AWaitingMessageIsShownDeliveredOnceItsMemberRegistersAndTakesIt) {
  testsupport::RawRil a(m_net.RadioSocket(0), 0);
  RawStream stream(m_net.Port(), StreamRequest(m_net));
  ASSERT_TRUE(stream.ReadUntil(": connected"));
  tpdu::Submit submit;
  submit.destinationAddress = {tpdu::TypeOfNumber::kInternational,
                               tpdu::NumberingPlan::kIsdnTelephone,
                               "15555550103",
                               {}};
  submit.dataCodingScheme = 0x04;
  submit.userData.body = {0xC0, 0xFF, 0xEE};
  submit.userData.bodyLength = 3;
  radio::SendResultFrame result;
  ASSERT_EQ(a.Submit(*tpdu::EncodeSubmit(submit), &result), 0);
  ASSERT_TRUE(stream.ReadUntil("\"state\":\"waiting\""));
  EXPECT_EQ(Get("/api/messages/1")["state"], "waiting");
  Json members = Get("/api/members");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["handles"], 1);
  EXPECT_EQ(members[0]["messageHandles"], 0);
  EXPECT_EQ(members[0]["served"], true);
  EXPECT_EQ(members[2]["handles"], 0);
  EXPECT_EQ(members[2]["waiting"], 1);

  testsupport::RawRil c(m_net.RadioSocket(2), RIL_NCLASS_MESSAGE);
  radio::DeliverFrame deliver = c.Delivered();
  EXPECT_EQ(tpdu::DecodeDeliver(deliver.tpdu)->userData.body, submit.userData.body);
  c.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, 0, ""}));
  // The change comes as an event of its own, with the message's new state.
  ASSERT_TRUE(stream.ReadUntil("\"state\":\"delivered\""));
  const std::string& text = stream.Text();
  const std::string change = text.substr(text.rfind("id: ", text.find("\"state\":\"delivered\"")));
  EXPECT_EQ(change.find("event: message\ndata: {"), change.find('\n') + 1) << change;
  EXPECT_NE(change.find("\"id\":1,"), std::string::npos) << change;
  EXPECT_NE(change.find("\"reason\":\"\",\"state\":\"delivered\""), std::string::npos) << change;
  EXPECT_NE(text.find("\"reason\":\"the member is not registered\",\"state\":\"waiting\""), std::string::npos);
  Json message = Get("/api/messages/1");
  EXPECT_EQ(message["state"], "delivered");
  EXPECT_EQ(message["reason"], "");
  EXPECT_EQ(Get("/api/messages").size(), 1u);
  members = Get("/api/members");
  EXPECT_EQ(members[2]["handles"], 1);
  EXPECT_EQ(members[2]["messageHandles"], 1);
  EXPECT_EQ(members[2]["waiting"], 0);
}

struct BadRequest {
  const char* method;
  const char* path;
  const char* body;
  int status;
  const char* error;
};

TEST_F(ConsoleApiTest, BadRequestsGetTheirError) {
  const BadRequest cases[] = {
      {"POST", "/api/messages", "not json", 400,
       "the body must be a JSON object (with Content-Type: application/json)"},
      {"POST", "/api/messages", R"({"from":"+1","text":"x"})", 400,
       "\"to\" is missing (a member's number, such as +15555550101)"},
      {"POST", "/api/messages", R"({"to":"+15555550102","from":"+1"})", 400,
       "give one of \"text\", \"hex\" or \"pdu\""},
      {"POST", "/api/messages", R"({"to":"+15555550102","from":"+1","text":"x","port":70000})", 400,
       "\"port\" must be a whole number from 1 to 65535"},
      {"POST", "/api/messages", R"({"to":"+15555550102","from":"+1","hex":"ABC"})", 400, nullptr},
      {"POST", "/api/messages", R"({"to":"+15555550102","pdu":"00"})", 400, nullptr},
      {"POST", "/api/messages", R"({"to":"+19999999999","from":"+1","text":"x"})", 422,
       "no member has the number +19999999999 (see NETDIR/members)"},
      {"POST", "/api/members/+15555550102/faults", R"({"fault":"explode"})", 400, nullptr},
      {"POST", "/api/members/+19999999999/faults", R"({"fault":"detach"})", 404, nullptr},
      {"POST", "/api/members/nonsense/faults", R"({"fault":"detach"})", 404, nullptr},
      {"GET", "/api/messages?after=x", "", 400, "after must be a message id (a whole number from 0)"},
      {"GET", "/api/messages?limit=0", "", 400, "limit must be a whole number from 1 to 1000"},
      {"GET", "/api/messages/0", "", 400, "a message id is a whole number from 1"},
      {"GET", "/api/messages/99", "", 404, "no message 99 is kept (see /api/messages)"},
      {"GET", "/api/nothing", "", 404, "no such page or API (see /api/members, /api/messages)"},
  };
  for (const BadRequest& bad : cases) {
    SCOPED_TRACE(std::string(bad.method) + " " + bad.path + " " + bad.body);
    httplib::Result res = std::string(bad.method) == "GET" ? Client().Get(bad.path) : Post(bad.path, bad.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, bad.status);
    Json json = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(json.is_object() && json["error"].is_string()) << res->body;
    if (bad.error != nullptr) {
      EXPECT_EQ(json["error"], bad.error);
    }
  }
  // A good fault is in force.
  httplib::Result fault = Post("/api/members/+15555550102/faults", R"({"fault":"drop 1"})");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 200);
  EXPECT_EQ(Json::parse(fault->body), Json::parse(R"({"number":"+15555550102","fault":"drop 1"})"));
}

TEST_F(ConsoleApiTest, WrongHostForeignOriginNoTokenAndLargeBodiesAreRefused) {
  testsupport::RawRil b(m_net.RadioSocket(1), RIL_NCLASS_MESSAGE);
  const std::string send = R"({"from":"+1","to":"+15555550102","text":"x"})";
  struct Refusal {
    httplib::Headers headers;
    bool bToken;
    int status;
  };
  const Refusal refusals[] = {
      {{{"Host", "evil.example:" + std::to_string(m_net.Port())}}, true, 403},
      {{{"Host", "127.0.0.1:1"}}, true, 403},
      {{{"Origin", "http://evil.example"}}, true, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, true, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, true, 403},
      {{}, false, 401},
      {{{"X-Ostrid-Token", "0123"}}, false, 401},
  };
  for (const Refusal& refusal : refusals) {
    httplib::Client client("127.0.0.1", m_net.Port());
    httplib::Headers headers = refusal.headers;
    if (refusal.bToken) headers.emplace("X-Ostrid-Token", m_net.Token());
    httplib::Result res = client.Post("/api/messages", headers, send, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, refusal.status) << res->body;
    EXPECT_TRUE(Json::parse(res->body, nullptr, false).contains("error"));
  }
  // Nothing of those reached the device.
  EXPECT_EQ(Get("/api/messages").size(), 0u);
  // The same origin, and localhost, are served.
  {
    Answerer answerer(b, 1);
    httplib::Result same = Post("/api/messages", send, {{"Origin", "http://" + m_net.Host()}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 200) << same->body;
  }
  httplib::Client client("127.0.0.1", m_net.Port());
  httplib::Result local = client.Get("/api/members?token=" + m_net.Token(),
                                     {{"Host", "localhost:" + std::to_string(m_net.Port())}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  httplib::Result large = Post("/api/messages", std::string(70 * 1024, ' '));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(Json::parse(large->body)["error"], "the request is larger than 64 KiB (send less)");
}

// A routed message logged with its record, and the record's later states.
simnet::RouteReport Report(simnet::RouteReport::What what, std::int64_t recordId) {
  simnet::RouteReport report;
  report.what = what;
  report.from = "+15555550101";
  report.to = "+15555550103";
  report.recordId = recordId;
  report.why = "the member is not registered";
  return report;
}

TEST(ConsoleMessageLog, ARecordsChangeBecomesTheMessagesStateAndOneEvent) {
  struct Case {
    const char* name;
    simnet::RouteReport::What what;
    bool bChangeFirst;  // the record changes before the report logs it
    const char* change;
    const char* state;  // the message's state afterwards
    std::int64_t events;
  };
  using What = simnet::RouteReport::What;
  const Case cases[] = {
      {"waiting, then delivered", What::kWaiting, false, "delivered", "delivered", 2},
      {"waiting, then undeliverable", What::kWaiting, false, "undeliverable", "undeliverable", 2},
      {"delivered already", What::kDelivered, false, "delivered", "delivered", 1},
      {"dropped stays dropped", What::kDropped, false, "delivered", "dropped", 1},
      {"finished before it was logged", What::kWaiting, true, "delivered", "delivered", 1},
      {"waiting before it was logged", What::kDelivered, true, "waiting", "delivered", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simnet::MessageLog log([] { return std::int64_t{1700000000}; });
    std::vector<std::int64_t> told;
    log.Subscribe([&told](const simnet::LoggedEvent& event) { told.push_back(event.messageId); });
    if (c.bChangeFirst) log.RecordChanged(7, c.change, "why");
    log.Routed(Report(c.what, 7));
    if (!c.bChangeFirst) log.RecordChanged(7, c.change, "why");
    log.RecordChanged(8, "delivered", "");  // a record of no logged message
    std::optional<simnet::LoggedMessage> message = log.Message(1);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->state, c.state);
    EXPECT_EQ(log.LastEventId(), c.events);
    EXPECT_EQ(told, std::vector<std::int64_t>(static_cast<std::size_t>(c.events), 1));
    EXPECT_FALSE(log.Message(2));
  }
}

// The fuzz target's seeds, and fixed mutations of them, through its body.
TEST(ConsoleApiParsing, SeedsAndMutationsHoldTheFuzzProperty) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(OSTRID_SOURCE_DIR) /
                                                               "tests/fuzz/corpus/console_api")) {
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  ASSERT_FALSE(paths.empty());
  std::mt19937 random(21);
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> seed{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(consolefuzz::ParseOne(seed.data(), seed.size()), "") << path;
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> input = seed;
      for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && input.size() > 1; --edits) {
        const std::size_t at = 1 + random() % (input.size() - 1);
        switch (random() % 3) {
          case 0: input[at] = static_cast<std::uint8_t>(random()); break;
          case 1: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
        }
      }
      EXPECT_EQ(consolefuzz::ParseOne(input.data(), input.size()), "") << path << " round " << round;
    }
  }
}

}  // namespace
