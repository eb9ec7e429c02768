// A radio socket no local process can hold: `ostrid radio serve` with raw
// clients. Connections that never speak are closed after the first-frame
// deadline, so they cannot fill the connection cap; a handle that never
// answers, or answers for ids it was not given, delays and fails no
// delivery another handle takes; a flood of deliveries past a handle's queue
// is refused batch by batch while the handle's link stays open.
#include <poll.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/ControlProtocol.h"
#include "network/RadioLink.h"
#include "platform/radio_protocol.h"
#include "platform/ril.h"
#include "platform/tpdu.h"
#include "tests/support/RawRil.h"
#include "tests/support/TestSupport.h"

namespace {

using coding::Bytes;
using testsupport::RawRil;

const char kDeliverHex[] = "040B915155550501F00000426010210000000148";

class RadioHardeningTest : public ::testing::Test {
 protected:
  RadioHardeningTest() {
    m_log = m_device.Root() + "/serve.log";
    m_serve = std::make_unique<testsupport::BackgroundProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "OSTRID_DEVICE=\"$1\" exec \"$0\" radio serve 2>&1", testsupport::ToolPath(),
                                 m_device.Root()},
        m_log);
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return testsupport::ReadFileBytes(m_log).find("radio: serving") != std::string::npos; }));
  }

  std::string Socket() const { return m_device.Root() + "/run/radio.sock"; }

  // `ostrid radio deliver --pdu kDeliverHex`, on a thread of its own.
  std::future<testsupport::RunResult> DeliverInBackground() {
    return std::async(std::launch::async, [this] {
      return testsupport::RunTool({"radio", "deliver", "--pdu", kDeliverHex}, {{"OSTRID_DEVICE", m_device.Root()}}, 25);
    });
  }

  testsupport::TempDevice m_device;
  std::string m_log;
  std::unique_ptr<testsupport::BackgroundProcess> m_serve;
};

TEST_F(RadioHardeningTest, ConnectionsThatNeverSpeakAreClosedAndFreeTheirSlots) {
  std::vector<std::unique_ptr<RawRil>> idle;
  for (std::size_t i = 0; i < simnet::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<RawRil>(Socket(), 0, false));
  }
  for (auto& connection : idle) EXPECT_TRUE(connection->Closed());
  RawRil device(Socket(), RIL_NCLASS_MESSAGE);  // registers: a slot was free
  radio::SendResultFrame result;
  EXPECT_EQ(device.Submit(*tpdu::ParseHex("0100048121430000016F"), &result), 0);
}

TEST_F(RadioHardeningTest, AHandleThatNeverAnswersOrForgesAnswersFailsNoDelivery) {
  RawRil device(Socket(), RIL_NCLASS_MESSAGE);
  RawRil stranger(Socket(), RIL_NCLASS_MESSAGE);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::future<testsupport::RunResult> delivery = DeliverInBackground();
    const radio::DeliverFrame mine = device.Delivered();
    const radio::DeliverFrame theirs = stranger.Delivered();
    EXPECT_EQ(mine.tpdu, *tpdu::ParseHex(kDeliverHex));
    // The stranger refuses its own id and those around it, where the
    // device's would be, and never takes the message.
    for (std::uint32_t id = theirs.deliveryId > 4 ? theirs.deliveryId - 4 : 1; id <= theirs.deliveryId + 4; ++id) {
      stranger.Send(radio::Encode(radio::DeliveredFrame{id, E_INVALIDARG, "forged"}));
    }
    device.Send(radio::Encode(radio::DeliveredFrame{mine.deliveryId, S_OK, ""}));
    const testsupport::RunResult result = delivery.get();
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// An SMS-DELIVER of 140 octets of data: the largest frame a part makes.
Bytes LargeDeliver() {
  tpdu::Deliver deliver;
  deliver.originatingAddress.typeOfNumber = tpdu::TypeOfNumber::kInternational;
  deliver.originatingAddress.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
  deliver.originatingAddress.digits = "15555550100";
  deliver.dataCodingScheme = 0x04;
  deliver.userData.body = Bytes(140, 0x5A);
  deliver.userData.bodyLength = 140;
  deliver.serviceCentreTimeStamp = *tpdu::TimestampFromUnixSeconds(1714564800, 0);
  return *tpdu::EncodeDeliver(deliver);
}

TEST_F(RadioHardeningTest, AFloodOfDeliveriesIsShedWhileTheDevicesLinkStays) {
  RawRil device(Socket(), RIL_NCLASS_MESSAGE);  // reads nothing until the flood is over
  simnet::ControlDeliverFrame batch;
  batch.tpdus.assign(simnet::kMaxControlParts, LargeDeliver());
  const Bytes request = simnet::Encode(batch);
  constexpr int kBatches = 60;  // each about 44 KB: far past the queue and the socket's buffers
  std::vector<std::unique_ptr<RawRil>> controls;
  for (int i = 0; i < kBatches; ++i) {
    controls.push_back(std::make_unique<RawRil>(Socket(), 0, false));
    controls.back()->Send(request);
  }
  // Those that do not fit are refused at once (the rest wait for the
  // device, which has 30 s to take them).
  int shed = 0;
  std::vector<bool> answered(kBatches, false);
  for (int i = 0; i < kBatches; ++i) {
    std::optional<radio::FrameReader::Frame> frame = controls[i]->Read(i == 0 ? 1000 : 50);
    if (!frame) continue;
    simnet::ControlReplyFrame reply;
    ASSERT_TRUE(frame->kind == simnet::kControlReply && simnet::Decode(frame->payload, &reply));
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.text,
              "the device has not yet read the SMS it was given before (its queue is full); try again once it has "
              "taken them");
    answered[i] = true;
    ++shed;
  }
  EXPECT_GT(shed, 0);
  // The device's link is still open: it takes everything it was handed, and
  // every batch that was not shed is done.
  std::size_t taken = 0;
  const std::size_t expected = static_cast<std::size_t>(kBatches - shed) * simnet::kMaxControlParts;
  while (taken < expected) {
    std::optional<radio::FrameReader::Frame> frame = device.Read();
    radio::DeliverFrame deliver;
    ASSERT_TRUE(frame && frame->kind == radio::Kind::kDeliver && radio::Decode(frame->payload, &deliver))
        << "after " << taken << " of " << expected;
    device.Send(radio::Encode(radio::DeliveredFrame{deliver.deliveryId, S_OK, ""}));
    ++taken;
  }
  for (int i = 0; i < kBatches; ++i) {
    if (answered[i]) continue;
    std::optional<radio::FrameReader::Frame> frame = controls[i]->Read();
    simnet::ControlReplyFrame reply;
    ASSERT_TRUE(frame && frame->kind == simnet::kControlReply && simnet::Decode(frame->payload, &reply)) << i;
    EXPECT_EQ(reply.status, 0) << reply.text;
  }
}

}  // namespace
