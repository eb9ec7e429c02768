// The IPC protocol unit: the ReadSmsMsg reply against known bytes, a table of
// replies through the encoder and back, every cut and every overlong input
// refused (each in storage of exactly its size, so that a read past the end
// shows under the sanitizers), the steps a stream reader takes, a bounded run
// of damaged replies, the MsgNotify wParam against known values, and the
// SMS command requests against known bytes, through the encoder and back and
// cut, and the test kit's requests and WaitForSmsMsg reply (big-endian) in
// the same ways, and the steps a stream reader takes through a request.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "daemon/IpcProtocol.h"
#include "tests/support/DaemonProcess.h"

namespace {

using coding::Bytes;
using ipc::DecodeStatus;
using ipc::ReadSmsMsgReply;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

ReadSmsMsgReply Delivered(const std::string& strAddress, bool bIsBinary, std::int64_t llTimestamp, Bytes payload) {
  ReadSmsMsgReply reply;
  reply.m_msg = {strAddress, bIsBinary, llTimestamp, std::move(payload)};
  return reply;
}

ReadSmsMsgReply Failed(HRESULT hr) {
  ReadSmsMsgReply reply;
  reply.m_hr = hr;
  return reply;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Pattern(std::size_t nSize) {
  Bytes bytes(nSize);
  for (std::size_t i = 0; i < nSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return bytes;
}

// The first n bytes in storage of their own, exactly n long.
Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// The lengths a stream reader asks for, one after the other, until the reply
// is complete; the last is the reply's length.
std::vector<std::size_t> ReaderSteps(const Bytes& stream) {
  std::vector<std::size_t> steps;
  Bytes have;
  for (;;) {
    std::size_t nEnd = ipc::ReadSmsMsgReplyNextFieldEnd(have);
    steps.push_back(nEnd);
    if (nEnd <= have.size() || nEnd > stream.size()) return steps;
    have = Prefix(stream, nEnd);
  }
}

struct ExactCase {
  const char* name;
  ReadSmsMsgReply reply;
  const char* hex;
};

const ExactCase kExactCases[] = {
    {"text message", Delivered("sms://+4471234567", false, 1243814400000LL, {0x48, 0x69}),
     "00 00 00 00  11 00 00 00  73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37  00  "
     "00 90 1D 99 21 01 00 00  02 00 00 00  48 69"},
    {"binary, largest time stamp", Delivered("", true, kInt64Max, {0xFF}),
     "00 00 00 00  00 00 00 00  01  FF FF FF FF FF FF FF 7F  01 00 00 00  FF"},
    {"not found", Failed(ipc::kHrNotFound), "02 00 07 80"},
};

TEST(IpcProtocol, ReadReplyHasTheKnownBytes) {
  for (const ExactCase& c : kExactCases) {
    SCOPED_TRACE(c.name);
    Bytes expected = testsupport::Bytes(c.hex);
    EXPECT_EQ(testsupport::Hex(ipc::EncodeReadSmsMsgReply(c.reply)), testsupport::Hex(expected));
    ReadSmsMsgReply decoded;
    ASSERT_EQ(ipc::DecodeReadSmsMsgReply(expected, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, c.reply);
  }
}

TEST(IpcProtocol, StreamReaderStepsAreTheReplysFields) {
  Bytes message = testsupport::Bytes(kExactCases[0].hex);
  // result, address count, address, flag, time stamp, payload count, payload
  EXPECT_EQ(ReaderSteps(message), (std::vector<std::size_t>{4, 8, 25, 26, 34, 38, 40, 40}));
  EXPECT_EQ(ReaderSteps(testsupport::Bytes("02 00 07 80")), (std::vector<std::size_t>{4, 4}));
  // A count is a step of its own size, before any of its bytes arrive.
  EXPECT_EQ(ipc::ReadSmsMsgReplyNextFieldEnd(testsupport::Bytes("00 00 00 00 FF FF FF FF")),
            std::size_t{8} + 0xFFFFFFFFu);
}

const ReadSmsMsgReply kReplies[] = {
    Delivered("", false, 0, {}),
    Delivered("sms://", false, 0, {}),
    Delivered("sms://+4471234567", false, 1243814400000LL, Text("Hi")),
    Delivered("sms://+4471234567", true, kInt64Max, {0x00, 0xFF, 0x48}),
    Delivered("sms://B\xc3\xa4nk", false, kInt64Min,
              Text("\xe2\x82\xac"
                   "5")),
    Delivered("sms://" + std::string(300, '9'), true, -1, Pattern(140)),
    Delivered("sms://" + std::string(70000, '+'), false, 1, Text("x")),
    Delivered("sms://+44", true, 42, Pattern(1 << 20)),
    Failed(ipc::kHrNotFound),
    Failed(ipc::kHrNotImplemented),
};

// Every cut for short replies; for long ones the first bytes, the middle and
// the last byte.
std::vector<std::size_t> CutPoints(std::size_t nSize) {
  std::vector<std::size_t> cuts;
  for (std::size_t n = 0; n < nSize && (nSize <= 4096 || n < 64); ++n) cuts.push_back(n);
  if (nSize > 4096) cuts.insert(cuts.end(), {nSize / 2, nSize - 1});
  return cuts;
}

TEST(IpcProtocol, ReadRepliesRoundTripAndRefuseEveryCutAndOverlongInput) {
  for (std::size_t i = 0; i < std::size(kReplies); ++i) {
    SCOPED_TRACE(::testing::Message() << "reply " << i);
    const ReadSmsMsgReply& reply = kReplies[i];
    const Bytes bytes = ipc::EncodeReadSmsMsgReply(reply);
    ReadSmsMsgReply decoded;
    ASSERT_EQ(ipc::DecodeReadSmsMsgReply(bytes, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, reply);
    EXPECT_EQ(ReaderSteps(bytes).back(), bytes.size());

    for (std::size_t nCut : CutPoints(bytes.size())) {
      Bytes cut = Prefix(bytes, nCut);
      ASSERT_EQ(ipc::DecodeReadSmsMsgReply(cut, &decoded), DecodeStatus::kTruncated) << nCut << " bytes";
      ASSERT_GT(ipc::ReadSmsMsgReplyNextFieldEnd(cut), nCut) << nCut << " bytes";
    }
    for (const Bytes& extra : {Bytes{0x00}, Bytes{0x02, 0x03, 0x88, 0x13, 0x00, 0x00}}) {
      Bytes overlong = bytes;
      overlong.insert(overlong.end(), extra.begin(), extra.end());
      overlong.shrink_to_fit();
      EXPECT_EQ(ipc::DecodeReadSmsMsgReply(overlong, &decoded), DecodeStatus::kTrailingBytes);
      EXPECT_EQ(ipc::ReadSmsMsgReplyNextFieldEnd(overlong), bytes.size());
    }
  }
}

TEST(IpcProtocol, AnyNonZeroBinaryFlagReadsAsBinary) {
  const std::uint8_t flags[] = {0x00, 0x01, 0x02, 0xFF};
  for (std::uint8_t cFlag : flags) {
    Bytes bytes = testsupport::Bytes("00 00 00 00  00 00 00 00  00  00 00 00 00 00 00 00 00  00 00 00 00");
    bytes[8] = cFlag;
    ReadSmsMsgReply decoded;
    ASSERT_EQ(ipc::DecodeReadSmsMsgReply(bytes, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded.m_msg.m_bIsBinary, cFlag != 0) << int(cFlag);
  }
}

// Replies cut, lengthened or with one byte changed: the decoder's verdict
// and the stream reader's step always agree, and what decodes encodes to as
// many bytes and decodes again to the same reply.
TEST(IpcProtocol, DamagedRepliesGetAConsistentVerdict) {
  std::mt19937 rng(20090601);
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    ReadSmsMsgReply reply = Failed(ipc::kHrNotFound);
    if (below(8) != 0) {
      std::string strAddress(below(20), 'a');
      bool bIsBinary = below(2) == 1;
      auto llTimestamp = static_cast<std::int64_t>(rng()) << 20;
      reply = Delivered(strAddress, bIsBinary, llTimestamp, Pattern(below(20)));
    }
    Bytes bytes = ipc::EncodeReadSmsMsgReply(reply);
    switch (below(3)) {
      case 0: bytes.resize(below(bytes.size())); break;
      case 1:
        for (std::size_t n = below(5) + 1; n > 0; --n) bytes.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default: bytes[below(bytes.size())] = static_cast<std::uint8_t>(rng()); break;
    }
    bytes.shrink_to_fit();
    SCOPED_TRACE(testsupport::Hex(bytes));

    ReadSmsMsgReply decoded;
    DecodeStatus status = ipc::DecodeReadSmsMsgReply(bytes, &decoded);
    std::size_t nEnd = ipc::ReadSmsMsgReplyNextFieldEnd(bytes);
    if (status == DecodeStatus::kOk) {
      ASSERT_EQ(nEnd, bytes.size());
      Bytes again = ipc::EncodeReadSmsMsgReply(decoded);
      ASSERT_EQ(again.size(), bytes.size());
      ReadSmsMsgReply redecoded;
      ASSERT_EQ(ipc::DecodeReadSmsMsgReply(again, &redecoded), DecodeStatus::kOk);
      ASSERT_EQ(redecoded, decoded);
    } else if (status == DecodeStatus::kTruncated) {
      ASSERT_GT(nEnd, bytes.size());
    } else {
      ASSERT_LT(nEnd, bytes.size());
    }
  }
}

// Sms requests have the known bytes round trip and refuse every cut and overlong input.
TEST(IpcProtocol, SmsRequestsKnownBytesRoundTripAndCuts) {
  const struct {
    const char* name;
    ipc::SmsRequest request;
    const char* hex;
  } cases[] = {
      {"open 5000 with window 0x12345678",
       {.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = 5000, .m_dwWindow = 0x12345678},
       "02 01  88 13 00 00  78 56 34 12"},
      {"open with the largest window",
       {.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = 65535, .m_dwWindow = ~0u},
       "02 01  FF FF 00 00  FF FF FF FF"},
      {"close 5000", {.m_cCommand = ipc::kCmdCloseSmsListener, .m_nPort = 5000}, "02 02  88 13 00 00"},
      {"read 5000", {.m_cCommand = ipc::kCmdReadSmsMsg, .m_nPort = 5000}, "02 03  88 13 00 00"},
      {"find 2009-06-01",
       {.m_cCommand = ipc::kCmdFindSmsMsgByTimestamp, .m_llTimestamp = 1243814400000},
       "02 04  00 90 1D 99 21 01 00 00"},
      {"find port -1", {.m_cCommand = ipc::kCmdFindSmsMsgByDstPort, .m_nPort = -1}, "02 05  FF FF FF FF"},
      {"recorded, smallest time stamp",
       {.m_cCommand = ipc::kCmdIsTimestampRecorded, .m_llTimestamp = kInt64Min},
       "02 06  00 00 00 00 00 00 00 80"},
      {"recorded, largest time stamp",
       {.m_cCommand = ipc::kCmdIsTimestampRecorded, .m_llTimestamp = kInt64Max},
       "02 06  FF FF FF FF FF FF FF 7F"},
      {"unknown code 9", {.m_cCommand = 9}, "02 09"},
      {"code 0", {.m_cCommand = 0}, "02 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes expected = testsupport::Bytes(c.hex);
    EXPECT_EQ(testsupport::Hex(ipc::EncodeSmsRequest(c.request)), testsupport::Hex(expected));
    ipc::SmsRequest decoded;
    ASSERT_EQ(ipc::DecodeSmsRequest(expected, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, c.request);
    for (std::size_t nCut = 0; nCut < expected.size(); ++nCut) {
      EXPECT_EQ(ipc::DecodeSmsRequest(Prefix(expected, nCut), &decoded), DecodeStatus::kTruncated) << nCut;
    }
    Bytes overlong = expected;
    overlong.push_back(0x02);
    EXPECT_EQ(ipc::DecodeSmsRequest(overlong, &decoded), DecodeStatus::kTrailingBytes);
  }
  // Only the arguments of the code go out; a test-kit packet is not an SMS request.
  EXPECT_EQ(testsupport::Hex(ipc::EncodeSmsRequest(
                {.m_cCommand = ipc::kCmdReadSmsMsg, .m_nPort = 1, .m_dwWindow = 2, .m_llTimestamp = 3})),
            "02 03 01 00 00 00");
  ipc::SmsRequest decoded;
  EXPECT_EQ(ipc::DecodeSmsRequest(ipc::EncodeWaitForSmsMsgRequest("sms://:5000"), &decoded), DecodeStatus::kOtherType);
}

// The steps a stream reader takes through a packet: (field, end) until the
// request is complete; the last is (kNone, the request's length).
std::vector<ipc::RequestStep> RequestSteps(const Bytes& stream) {
  std::vector<ipc::RequestStep> steps;
  Bytes have;
  for (;;) {
    const ipc::RequestStep step = ipc::NextRequestStep(have);
    steps.push_back(step);
    if (step.m_field == ipc::Field::kNone || step.m_nEnd > stream.size()) return steps;
    have = Prefix(stream, step.m_nEnd);
  }
}

TEST(IpcProtocol, RequestStepsAreTheRequestsFieldsAndNeverReachIntoTheNextPacket) {
  using F = ipc::Field;
  using Steps = std::vector<ipc::RequestStep>;
  const struct {
    const char* name;
    Bytes packet;
    Steps steps;
  } cases[] = {
      {"open",
       ipc::EncodeSmsRequest({.m_cCommand = ipc::kCmdOpenSmsListener, .m_nPort = 5000, .m_dwWindow = 7}),
       {{F::kConnType, 1}, {F::kCommand, 2}, {F::kPort, 6}, {F::kWindow, 10}, {F::kNone, 10}}},
      {"find by time stamp",
       ipc::EncodeSmsRequest({.m_cCommand = ipc::kCmdFindSmsMsgByTimestamp, .m_llTimestamp = 1}),
       {{F::kConnType, 1}, {F::kCommand, 2}, {F::kTimestamp, 10}, {F::kNone, 10}}},
      {"unknown SMS command", testsupport::Bytes("02 09"), {{F::kConnType, 1}, {F::kCommand, 2}, {F::kNone, 2}}},
      {"other connection type", testsupport::Bytes("05"), {{F::kConnType, 1}, {F::kNone, 1}}},
      {"send",
       ipc::EncodeSendSmsMsgRequest({"sms://+1:5000", ipc::kBinaryFlagText, Text("Hi")}),
       {{F::kConnType, 1},
        {F::kCommand, 2},
        {F::kAddressCount, 6},
        {F::kAddress, 19},
        {F::kBinaryFlag, 20},
        {F::kPayloadCount, 24},
        {F::kPayload, 26},
        {F::kNone, 26}}},
      {"send, empty address and payload",
       ipc::EncodeSendSmsMsgRequest({"", ipc::kBinaryFlagBinary, {}}),
       {{F::kConnType, 1},
        {F::kCommand, 2},
        {F::kAddressCount, 6},
        {F::kBinaryFlag, 7},
        {F::kPayloadCount, 11},
        {F::kNone, 11}}},
      {"wait",
       ipc::EncodeWaitForSmsMsgRequest("sms://:5000"),
       {{F::kConnType, 1}, {F::kCommand, 2}, {F::kAddressCount, 6}, {F::kAddress, 17}, {F::kNone, 17}}},
      {"unknown test-kit command", testsupport::Bytes("08 03"), {{F::kConnType, 1}, {F::kCommand, 2}, {F::kNone, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestSteps(c.packet), c.steps);
    // Whatever follows the request, the reader stops at its end.
    Bytes followed = c.packet;
    followed.insert(followed.end(), {0x02, 0x05, 0x88, 0x13});
    EXPECT_EQ(RequestSteps(followed), c.steps);
  }
  // A count is a step of its own size, before any of its bytes arrive; the
  // test kit's counts are big-endian.
  EXPECT_EQ(ipc::NextRequestStep(testsupport::Bytes("08 02 FF FF FF FF")),
            (ipc::RequestStep{F::kAddress, std::size_t{6} + 0xFFFFFFFFu}));
  EXPECT_EQ(ipc::NextRequestStep(testsupport::Bytes("08 01 00 00 00 00 01 00 00 01 00")),
            (ipc::RequestStep{F::kPayload, std::size_t{11} + 0x100}));
}

// Test kit requests round trip and the steps agree with the decoder at every cut.
TEST(IpcProtocol, TestKitRequestsRoundTripAndCuts) {
  std::vector<ipc::TestKitRequest> requests = {
      {ipc::kCmdSendSmsMsg, "sms://+4471234567:5000", ipc::kBinaryFlagText, Text("Hi")},
      {ipc::kCmdSendSmsMsg, "", 0x07, {}},
      {ipc::kCmdSendSmsMsg, "sms://+1:9", ipc::kBinaryFlagBinary, Pattern(300)},
      {ipc::kCmdWaitForSmsMsg, "sms://:5000", ipc::kBinaryFlagText, {}},
      {3, "", ipc::kBinaryFlagText, {}},
      {0, "", ipc::kBinaryFlagText, {}},
  };
  for (const ipc::TestKitRequest& request : requests) {
    SCOPED_TRACE(static_cast<int>(request.m_cCommand));
    const Bytes packet = ipc::EncodeTestKitRequest(request);
    ipc::TestKitRequest decoded;
    ASSERT_EQ(ipc::DecodeTestKitRequest(packet, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, request);
    for (std::size_t nCut = 0; nCut < packet.size(); ++nCut) {
      const Bytes cut = Prefix(packet, nCut);
      EXPECT_EQ(ipc::DecodeTestKitRequest(cut, &decoded), DecodeStatus::kTruncated) << nCut;
      const ipc::RequestStep step = ipc::NextRequestStep(cut);
      EXPECT_NE(step.m_field, ipc::Field::kNone) << nCut;
      EXPECT_GT(step.m_nEnd, nCut);
      EXPECT_LE(step.m_nEnd, packet.size());
    }
    Bytes overlong = packet;
    overlong.push_back(0x08);
    EXPECT_EQ(ipc::DecodeTestKitRequest(overlong, &decoded), DecodeStatus::kTrailingBytes);
  }
  // The one-command encoders are the general one's; only a code's arguments go out.
  EXPECT_EQ(ipc::EncodeSendSmsMsgRequest({"a", 1, {0x05}}),
            ipc::EncodeTestKitRequest({ipc::kCmdSendSmsMsg, "a", 1, {0x05}}));
  EXPECT_EQ(testsupport::Hex(ipc::EncodeTestKitRequest({ipc::kCmdWaitForSmsMsg, "a", 1, {0x05}})),
            "08 02 00 00 00 01 61");
  EXPECT_EQ(testsupport::Hex(ipc::EncodeTestKitRequest({9, "a", 1, {0x05}})), "08 09");
  ipc::TestKitRequest decoded;
  EXPECT_EQ(ipc::DecodeTestKitRequest(testsupport::Bytes("02 05 88 13 00 00"), &decoded), DecodeStatus::kOtherType);
}

TEST(IpcProtocol, MsgNotifyWParamCarriesTheKindAndTheLow16BitsOfThePort) {
  struct Case {
    std::int32_t nPort;
    WPARAM wParam;
  };
  const Case cases[] = {
      {5000, 0x02001388u}, {0, 0x02000000u}, {65535, 0x0200FFFFu}, {-1, 0x0200FFFFu}, {0x12345, 0x02002345u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nPort);
    EXPECT_EQ(ipc::ComposeMsgNotifyWParam(c.nPort), c.wParam);
    EXPECT_EQ(ipc::SplitMsgNotifyWParam(c.wParam),
              (ipc::MsgNotifyParam{ipc::kMsgNotifyKindSms, static_cast<std::uint16_t>(c.nPort & 0xFFFF)}));
  }
  EXPECT_EQ(ipc::SplitMsgNotifyWParam(0x03001388u), (ipc::MsgNotifyParam{0x03, 5000}));
  EXPECT_EQ(ipc::SplitMsgNotifyWParam(0x02011388u), std::nullopt);
  EXPECT_EQ(ipc::SplitMsgNotifyWParam(0x02FF0000u), std::nullopt);
}

// ---- test-kit commands ----------------------------------------------------

TEST(IpcProtocol, TestKitRequestsHaveTheKnownBytes) {
  const ipc::SendSmsMsgRequest hi{"sms://+4471234567:5000", ipc::kBinaryFlagText, Text("Hi")};
  EXPECT_EQ(testsupport::Hex(ipc::EncodeSendSmsMsgRequest(hi)),
            testsupport::Hex(testsupport::Bytes("08 01  00 00 00 16  73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 "
                                                "37 3A 35 30 30 30  00  00 00 00 02  48 69")));
  const ipc::SendSmsMsgRequest empty{"", 0x07, {}};
  EXPECT_EQ(testsupport::Hex(ipc::EncodeSendSmsMsgRequest(empty)),
            testsupport::Hex(testsupport::Bytes("08 01  00 00 00 00  07  00 00 00 00")));
  EXPECT_EQ(testsupport::Hex(ipc::EncodeWaitForSmsMsgRequest("sms://:5000")),
            testsupport::Hex(testsupport::Bytes("08 02  00 00 00 0B  73 6D 73 3A 2F 2F 3A 35 30 30 30")));
}

ipc::WaitForSmsMsgReply Woken(const ReadSmsMsgReply& read) {
  ipc::WaitForSmsMsgReply reply;
  reply.m_cStatus = read.m_hr == ipc::kHrOk ? ipc::kStatusOk : ipc::kStatusFailure;
  reply.m_msg = read.m_msg;
  return reply;
}

std::vector<std::size_t> WaitReaderSteps(const Bytes& stream) {
  std::vector<std::size_t> steps;
  Bytes have;
  for (;;) {
    std::size_t nEnd = ipc::WaitForSmsMsgReplyNextFieldEnd(have);
    steps.push_back(nEnd);
    if (nEnd <= have.size() || nEnd > stream.size()) return steps;
    have = Prefix(stream, nEnd);
  }
}

TEST(IpcProtocol, WaitReplyHasTheKnownBytesAndSteps) {
  const struct {
    const char* name;
    ipc::WaitForSmsMsgReply reply;
    const char* hex;
  } cases[] = {
      {"text message", Woken(kExactCases[0].reply),
       "00  00 00 00 11  73 6D 73 3A 2F 2F 2B 34 34 37 31 32 33 34 35 36 37  00  "
       "00 00 01 21 99 1D 90 00  00 00 00 02  48 69"},
      {"binary, largest time stamp", Woken(kExactCases[1].reply),
       "00  00 00 00 00  01  7F FF FF FF FF FF FF FF  00 00 00 01  FF"},
      {"failure", Woken(Failed(ipc::kHrNotFound)), "FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected = testsupport::Bytes(c.hex);
    EXPECT_EQ(testsupport::Hex(ipc::EncodeWaitForSmsMsgReply(c.reply)), testsupport::Hex(expected));
    ipc::WaitForSmsMsgReply decoded;
    ASSERT_EQ(ipc::DecodeWaitForSmsMsgReply(expected, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, c.reply);
  }
  // status, address count, address, flag, time stamp, payload count, payload
  EXPECT_EQ(WaitReaderSteps(testsupport::Bytes(cases[0].hex)),
            (std::vector<std::size_t>{1, 5, 22, 23, 31, 35, 37, 37}));
  EXPECT_EQ(WaitReaderSteps(testsupport::Bytes("FF")), (std::vector<std::size_t>{1, 1}));
}

TEST(IpcProtocol, WaitRepliesRoundTripAndRefuseEveryCutAndOverlongInput) {
  for (std::size_t i = 0; i < std::size(kReplies); ++i) {
    SCOPED_TRACE(::testing::Message() << "reply " << i);
    const ipc::WaitForSmsMsgReply reply = Woken(kReplies[i]);
    const Bytes bytes = ipc::EncodeWaitForSmsMsgReply(reply);
    ipc::WaitForSmsMsgReply decoded;
    ASSERT_EQ(ipc::DecodeWaitForSmsMsgReply(bytes, &decoded), DecodeStatus::kOk);
    EXPECT_EQ(decoded, reply);
    EXPECT_EQ(WaitReaderSteps(bytes).back(), bytes.size());

    for (std::size_t nCut : CutPoints(bytes.size())) {
      Bytes cut = Prefix(bytes, nCut);
      ASSERT_EQ(ipc::DecodeWaitForSmsMsgReply(cut, &decoded), DecodeStatus::kTruncated) << nCut << " bytes";
      ASSERT_GT(ipc::WaitForSmsMsgReplyNextFieldEnd(cut), nCut) << nCut << " bytes";
    }
    Bytes overlong = bytes;
    overlong.push_back(0x00);
    EXPECT_EQ(ipc::DecodeWaitForSmsMsgReply(overlong, &decoded), DecodeStatus::kTrailingBytes);
    EXPECT_EQ(ipc::WaitForSmsMsgReplyNextFieldEnd(overlong), bytes.size());
  }
}

}  // namespace
