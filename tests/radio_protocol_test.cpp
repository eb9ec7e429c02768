// The radio link's frames: exact bytes of one frame, every frame kind
// round-tripped, every truncation and trailing byte refused, and the stream
// reader fed byte by byte and refusing an oversized length.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/ControlProtocol.h"
#include "platform/radio_protocol.h"

namespace {

using coding::Bytes;
using coding::ByteView;

// Splits an encoded frame into kind and payload, checking the header.
radio::FrameReader::Frame Split(const Bytes& frame) {
  radio::FrameHeader header;
  EXPECT_TRUE(radio::DecodeHeader(frame, &header));
  EXPECT_EQ(header.payloadSize + radio::kFrameHeaderSize, frame.size());
  return {header.kind, Bytes(frame.begin() + radio::kFrameHeaderSize, frame.end())};
}

// Every cut short of the whole payload, and one byte more, must be refused.
template <class F>
void ExpectStrict(const Bytes& payload) {
  for (std::size_t n = 0; n < payload.size(); ++n) {
    Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));  // exact size
    F frame;
    EXPECT_FALSE(Decode(ByteView(cut), &frame)) << "cut at " << n;
  }
  Bytes longer = payload;
  longer.push_back(0);
  F frame;
  EXPECT_FALSE(Decode(ByteView(longer), &frame)) << "a trailing byte";
}

// The memory notice is a bare header; the success bit that says a radio
// takes it is a success to every RIL.
TEST(RadioProtocol, MemoryAvailableFrameBytes) {
  EXPECT_EQ(radio::Encode(radio::MemoryAvailableFrame{}), (Bytes{0, 0, 0, 0, 4}));
  radio::MemoryAvailableFrame f;
  EXPECT_TRUE(radio::Decode(ByteView(), &f));
  const Bytes extra{0};
  EXPECT_FALSE(radio::Decode(ByteView(extra), &f));
  EXPECT_TRUE(radio::Takes(radio::kTakesMemoryAvailable, radio::kTakesMemoryAvailable));
  EXPECT_FALSE(radio::Takes(0, radio::kTakesMemoryAvailable));
  EXPECT_FALSE(radio::Takes(-1, radio::kTakesMemoryAvailable));
}

TEST(RadioProtocol, SubmitFrameBytes) {
  Bytes frame = radio::Encode(radio::SubmitFrame{7, {0x01, 0x02}});
  EXPECT_EQ(frame, (Bytes{10, 0, 0, 0, 2, 7, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x02}));
}

// The control frames keep the kinds and layout `ostrid radio` has always sent.
TEST(RadioProtocol, ControlFrameBytes) {
  EXPECT_EQ(simnet::Encode(simnet::ControlFaultFrame{"silent"}),
            (Bytes{10, 0, 0, 0, 33, 6, 0, 0, 0, 's', 'i', 'l', 'e', 'n', 't'}));
  EXPECT_EQ(simnet::Encode(simnet::ControlDeliverFrame{{{0xAB}}}),
            (Bytes{9, 0, 0, 0, 32, 1, 0, 0, 0, 1, 0, 0, 0, 0xAB}));
  EXPECT_EQ(simnet::Encode(simnet::ControlReplyFrame{1, "x"}), (Bytes{9, 0, 0, 0, 48, 1, 0, 0, 0, 1, 0, 0, 0, 'x'}));
  EXPECT_EQ(simnet::EncodeControlQuery(), (Bytes{0, 0, 0, 0, 34}));
  EXPECT_EQ(simnet::Encode(simnet::ControlStateFrame{2, 1}), (Bytes{8, 0, 0, 0, 49, 2, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(RadioProtocol, EveryKindRoundTripsAndIsStrict) {
  {
    auto [kind, payload] = Split(radio::Encode(radio::RegisterFrame{15, 0x00020000}));
    EXPECT_EQ(kind, radio::Kind::kRegister);
    radio::RegisterFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.index, 15u);
    EXPECT_EQ(f.notificationClasses, 0x00020000u);
    ExpectStrict<radio::RegisterFrame>(payload);
  }
  {
    auto [kind, payload] = Split(radio::Encode(radio::Kind::kRegistered, radio::StatusFrame{-2130704636}));
    EXPECT_EQ(kind, radio::Kind::kRegistered);
    radio::StatusFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.hr, -2130704636);
    ExpectStrict<radio::StatusFrame>(payload);
  }
  {
    auto [kind, payload] = Split(radio::Encode(radio::SubmitAckFrame{9, -1}));
    EXPECT_EQ(kind, radio::Kind::kSubmitAck);
    radio::SubmitAckFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.commandId, 9u);
    EXPECT_EQ(f.hr, -1);
    ExpectStrict<radio::SubmitAckFrame>(payload);
  }
  {
    auto [kind, payload] = Split(radio::Encode(radio::SendResultFrame{9, 3, 0x81000448u}));
    EXPECT_EQ(kind, radio::Kind::kSendResult);
    radio::SendResultFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.code, 3u);
    EXPECT_EQ(f.word, 0x81000448u);
    ExpectStrict<radio::SendResultFrame>(payload);
  }
  {
    auto [kind, payload] = Split(radio::Encode(radio::DeliverFrame{4, Bytes(176, 0xAB)}));
    EXPECT_EQ(kind, radio::Kind::kDeliver);
    radio::DeliverFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.deliveryId, 4u);
    EXPECT_EQ(f.tpdu, Bytes(176, 0xAB));
    ExpectStrict<radio::DeliverFrame>(payload);
  }
  {
    auto [kind, payload] = Split(radio::Encode(radio::DeliveredFrame{4, -5, "TP-UDL: too long"}));
    EXPECT_EQ(kind, radio::Kind::kDelivered);
    radio::DeliveredFrame f;
    ASSERT_TRUE(radio::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.hr, -5);
    EXPECT_EQ(f.reason, "TP-UDL: too long");
    ExpectStrict<radio::DeliveredFrame>(payload);
  }
  {
    auto [kind, payload] = Split(simnet::Encode(simnet::ControlDeliverFrame{{{1}, {}, {2, 3}}}));
    EXPECT_EQ(kind, simnet::kControlDeliver);
    simnet::ControlDeliverFrame f;
    ASSERT_TRUE(simnet::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.tpdus, (std::vector<Bytes>{{1}, {}, {2, 3}}));
    ExpectStrict<simnet::ControlDeliverFrame>(payload);
  }
  {
    auto [kind, payload] = Split(simnet::Encode(simnet::ControlFaultFrame{"refuse-registrations 3"}));
    EXPECT_EQ(kind, simnet::kControlFault);
    simnet::ControlFaultFrame f;
    ASSERT_TRUE(simnet::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.spec, "refuse-registrations 3");
    ExpectStrict<simnet::ControlFaultFrame>(payload);
  }
  {
    auto [kind, payload] = Split(simnet::Encode(simnet::ControlReplyFrame{1, "no handle is registered"}));
    EXPECT_EQ(kind, simnet::kControlReply);
    simnet::ControlReplyFrame f;
    ASSERT_TRUE(simnet::Decode(ByteView(payload), &f));
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.text, "no handle is registered");
    ExpectStrict<simnet::ControlReplyFrame>(payload);
  }
  {
    auto [kind, payload] = Split(simnet::Encode(simnet::ControlStateFrame{3, 2}));
    EXPECT_EQ(kind, simnet::kControlState);
    simnet::ControlStateFrame f;
    ASSERT_TRUE(simnet::Decode(ByteView(payload), &f));
    EXPECT_EQ(f, (simnet::ControlStateFrame{3, 2}));
    ExpectStrict<simnet::ControlStateFrame>(payload);
  }
}

TEST(RadioProtocol, ALengthPastThePayloadIsRefused) {
  // A blob claiming 2^32-1 bytes inside a small payload.
  Bytes payload = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  radio::DeliverFrame f;
  EXPECT_FALSE(radio::Decode(ByteView(payload), &f));
  // A control deliver claiming more parts than allowed.
  Bytes parts = {0, 1, 0, 0};
  simnet::ControlDeliverFrame c;
  EXPECT_FALSE(simnet::Decode(ByteView(parts), &c));
}

TEST(RadioProtocol, ReaderAssemblesFramesFedByteByByte) {
  Bytes stream = radio::Encode(radio::RegisterFrame{1, 0x20000});
  Bytes second = radio::Encode(radio::SubmitFrame{2, {9, 9, 9}});
  stream.insert(stream.end(), second.begin(), second.end());
  radio::FrameReader reader;
  std::vector<radio::FrameReader::Frame> frames;
  for (std::uint8_t byte : stream) {
    reader.Feed(ByteView(&byte, 1));
    while (auto frame = reader.Next()) frames.push_back(std::move(*frame));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, radio::Kind::kRegister);
  EXPECT_EQ(frames[1].kind, radio::Kind::kSubmit);
  radio::SubmitFrame submit;
  ASSERT_TRUE(radio::Decode(ByteView(frames[1].payload), &submit));
  EXPECT_EQ(submit.tpdu, (Bytes{9, 9, 9}));
  EXPECT_FALSE(reader.Failed());
}

TEST(RadioProtocol, ReaderRefusesAnOversizedLengthForGood) {
  radio::FrameReader reader;
  std::uint8_t header[5];
  coding::EncodeFixed32LE(header, radio::kMaxPayload + 1);
  header[4] = 1;
  reader.Feed(ByteView(header, 5));
  EXPECT_FALSE(reader.Next().has_value());
  EXPECT_TRUE(reader.Failed());
  Bytes good = radio::Encode(radio::RegisterFrame{1, 0});
  reader.Feed(good);
  EXPECT_FALSE(reader.Next().has_value());
}

}  // namespace
