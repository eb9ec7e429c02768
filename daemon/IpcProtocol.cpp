// The encoders and decoders of daemon/IpcProtocol.h. The received message's
// field order lives in AppendRecord and ReadRecord only, for both byte
// orders; the arguments each command takes live in ArgumentsOf and
// TestKitArgumentsOf only. Requests and replies are parsed by one field
// reader, so the decoders and the stream readers' steps cannot disagree.
#include "daemon/IpcProtocol.h"

#include <cstdint>

namespace ipc {
namespace {

enum class Order { kLittle, kBig };

void Append32(coding::Bytes& dst, Order order, std::uint32_t value) {
  order == Order::kBig ? coding::AppendFixed32BE(dst, value) : coding::AppendFixed32LE(dst, value);
}

void Append64(coding::Bytes& dst, Order order, std::uint64_t value) {
  order == Order::kBig ? coding::AppendFixed64BE(dst, value) : coding::AppendFixed64LE(dst, value);
}

void AppendCounted(coding::Bytes& dst, Order order, coding::ByteView bytes) {
  Append32(dst, order, static_cast<std::uint32_t>(bytes.size()));
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

void AppendRecord(coding::Bytes& dst, Order order, const SmsMsgRecord& msg) {
  AppendCounted(dst, order, coding::AsBytes(msg.m_strAddress));
  dst.push_back(msg.m_bIsBinary ? 1 : 0);
  Append64(dst, order, static_cast<std::uint64_t>(msg.m_llTimestamp));
  AppendCounted(dst, order, msg.m_payload);
}

// Where a field of nSize bytes that starts at nStart ends, or SIZE_MAX.
std::size_t FieldEnd(std::size_t nStart, std::size_t nSize) {
  return nSize > SIZE_MAX - nStart ? SIZE_MAX : nStart + nSize;
}

// Reads requests and replies from the front of their bytes. Each Read
// returns true when the field is there; false at the first field that is
// not, with End() where that field ends and Cut() which field it is.
class FieldReader {
 public:
  FieldReader(coding::ByteView bytes, Order order) : m_reader(bytes), m_order(order) {}

  bool ReadU8(Field field, std::uint8_t* pValue) { return m_reader.ReadU8(pValue) || Cut(field, 1); }
  bool Read32(Field field, std::uint32_t* pValue) {
    return (m_order == Order::kBig ? m_reader.ReadFixed32BE(pValue) : m_reader.ReadFixed32LE(pValue)) || Cut(field, 4);
  }
  bool Read64(Field field, std::uint64_t* pValue) {
    return (m_order == Order::kBig ? m_reader.ReadFixed64BE(pValue) : m_reader.ReadFixed64LE(pValue)) || Cut(field, 8);
  }
  // A count (countField), then that many bytes (bodyField).
  bool ReadCounted(Field countField, Field bodyField, coding::ByteView* pBody) {
    std::uint32_t nCount = 0;
    if (!Read32(countField, &nCount)) return false;
    return m_reader.ReadBytes(nCount, pBody) || Cut(bodyField, nCount);
  }

  bool ReadRecord(SmsMsgRecord* pMsg) {
    coding::ByteView field;
    if (!ReadCounted(Field::kAddressCount, Field::kAddress, &field)) return false;
    pMsg->m_strAddress.assign(field.begin(), field.end());
    std::uint8_t cBinary = 0;
    if (!ReadU8(Field::kBinaryFlag, &cBinary)) return false;
    pMsg->m_bIsBinary = cBinary != 0;
    std::uint64_t llTimestamp = 0;
    if (!Read64(Field::kTimestamp, &llTimestamp)) return false;
    pMsg->m_llTimestamp = static_cast<std::int64_t>(llTimestamp);
    if (!ReadCounted(Field::kPayloadCount, Field::kPayload, &field)) return false;
    pMsg->m_payload.assign(field.begin(), field.end());
    return true;
  }

  // Once every Read succeeded: the length of what was read.
  bool Done() {
    m_nEnd = m_reader.Position();
    m_cut = Field::kNone;
    return true;
  }
  std::size_t End() const { return m_nEnd; }
  Field Cut() const { return m_cut; }
  // The byte order of the fields read from now on.
  void SetOrder(Order order) { m_order = order; }

 private:
  bool Cut(Field field, std::size_t nField) {
    m_nEnd = FieldEnd(m_reader.Position(), nField);
    m_cut = field;
    return false;
  }

  coding::ByteReader m_reader;
  Order m_order;
  std::size_t m_nEnd = 0;
  Field m_cut = Field::kNone;
};

bool ParseReply(FieldReader& reader, ReadSmsMsgReply* pReply) {
  std::uint32_t dwResult = 0;
  if (!reader.Read32(Field::kResult, &dwResult)) return false;
  pReply->m_hr = static_cast<HRESULT>(dwResult);
  pReply->m_msg = SmsMsgRecord{};
  if (pReply->m_hr == kHrOk && !reader.ReadRecord(&pReply->m_msg)) return false;
  return reader.Done();
}

bool ParseReply(FieldReader& reader, WaitForSmsMsgReply* pReply) {
  if (!reader.ReadU8(Field::kStatus, &pReply->m_cStatus)) return false;
  pReply->m_msg = SmsMsgRecord{};
  if (pReply->m_cStatus == kStatusOk && !reader.ReadRecord(&pReply->m_msg)) return false;
  return reader.Done();
}

template <class Reply>
DecodeStatus Decode(coding::ByteView bytes, Order order, Reply* pReply) {
  FieldReader reader(bytes, order);
  if (!ParseReply(reader, pReply)) return DecodeStatus::kTruncated;
  return reader.End() == bytes.size() ? DecodeStatus::kOk : DecodeStatus::kTrailingBytes;
}

template <class Reply>
std::size_t NextFieldEnd(coding::ByteView prefix, Order order) {
  Reply reply;
  FieldReader reader(prefix, order);
  ParseReply(reader, &reply);
  return reader.End();
}

// The arguments an SMS command takes, each in its place on the wire.
struct SmsArguments {
  bool bPort = false;
  bool bWindow = false;  // after the port
  bool bTimestamp = false;
};

SmsArguments ArgumentsOf(std::uint8_t cCommand) {
  switch (cCommand) {
    case kCmdOpenSmsListener: return {true, true, false};
    case kCmdCloseSmsListener:
    case kCmdReadSmsMsg:
    case kCmdFindSmsMsgByDstPort: return {true, false, false};
    case kCmdFindSmsMsgByTimestamp:
    case kCmdIsTimestampRecorded: return {false, false, true};
    default: return {};
  }
}

// The arguments a test-kit command takes, each in its place on the wire.
struct TestKitArguments {
  bool bAddress = false;
  bool bFlagAndPayload = false;  // after the address
};

TestKitArguments TestKitArgumentsOf(std::uint8_t cCommand) {
  switch (cCommand) {
    case kCmdSendSmsMsg: return {true, true};
    case kCmdWaitForSmsMsg: return {true, false};
    default: return {};
  }
}

// The request after its connection type, into *pRequest.
bool ParseRequest(FieldReader& reader, SmsRequest* pRequest) {
  *pRequest = SmsRequest{};
  if (!reader.ReadU8(Field::kCommand, &pRequest->m_cCommand)) return false;
  const SmsArguments arguments = ArgumentsOf(pRequest->m_cCommand);
  std::uint32_t dwValue = 0;
  std::uint64_t llValue = 0;
  if (arguments.bPort) {
    if (!reader.Read32(Field::kPort, &dwValue)) return false;
    pRequest->m_nPort = static_cast<std::int32_t>(dwValue);
  }
  if (arguments.bWindow && !reader.Read32(Field::kWindow, &pRequest->m_dwWindow)) return false;
  if (arguments.bTimestamp) {
    if (!reader.Read64(Field::kTimestamp, &llValue)) return false;
    pRequest->m_llTimestamp = static_cast<std::int64_t>(llValue);
  }
  return reader.Done();
}

bool ParseRequest(FieldReader& reader, TestKitRequest* pRequest) {
  *pRequest = TestKitRequest{};
  if (!reader.ReadU8(Field::kCommand, &pRequest->m_cCommand)) return false;
  const TestKitArguments arguments = TestKitArgumentsOf(pRequest->m_cCommand);
  coding::ByteView field;
  if (arguments.bAddress) {
    if (!reader.ReadCounted(Field::kAddressCount, Field::kAddress, &field)) return false;
    pRequest->m_strAddress.assign(field.begin(), field.end());
  }
  if (arguments.bFlagAndPayload) {
    if (!reader.ReadU8(Field::kBinaryFlag, &pRequest->m_cBinary)) return false;
    if (!reader.ReadCounted(Field::kPayloadCount, Field::kPayload, &field)) return false;
    pRequest->m_payload.assign(field.begin(), field.end());
  }
  return reader.Done();
}

template <class Request>
DecodeStatus DecodeRequest(coding::ByteView bytes, std::uint8_t cConnType, Order order, Request* pRequest) {
  FieldReader reader(bytes, order);
  std::uint8_t cType = 0;
  if (!reader.ReadU8(Field::kConnType, &cType)) return DecodeStatus::kTruncated;
  if (cType != cConnType) return DecodeStatus::kOtherType;
  if (!ParseRequest(reader, pRequest)) return DecodeStatus::kTruncated;
  return reader.End() == bytes.size() ? DecodeStatus::kOk : DecodeStatus::kTrailingBytes;
}

}  // namespace

coding::Bytes EncodeSmsRequest(const SmsRequest& request) {
  coding::Bytes bytes = {kConnTypeSms, request.m_cCommand};
  const SmsArguments arguments = ArgumentsOf(request.m_cCommand);
  if (arguments.bPort) coding::AppendFixed32LE(bytes, static_cast<std::uint32_t>(request.m_nPort));
  if (arguments.bWindow) coding::AppendFixed32LE(bytes, request.m_dwWindow);
  if (arguments.bTimestamp) coding::AppendFixed64LE(bytes, static_cast<std::uint64_t>(request.m_llTimestamp));
  return bytes;
}

DecodeStatus DecodeSmsRequest(coding::ByteView bytes, SmsRequest* pRequest) {
  return DecodeRequest(bytes, kConnTypeSms, Order::kLittle, pRequest);
}

RequestStep NextRequestStep(coding::ByteView prefix) {
  FieldReader reader(prefix, Order::kLittle);
  std::uint8_t cType = 0;
  if (!reader.ReadU8(Field::kConnType, &cType)) return {reader.Cut(), reader.End()};
  if (cType == kConnTypeSms) {
    SmsRequest request;
    ParseRequest(reader, &request);
  } else if (cType == kConnTypeTestKit) {
    reader.SetOrder(Order::kBig);
    TestKitRequest request;
    ParseRequest(reader, &request);
  } else {
    reader.Done();  // a packet of its type byte alone
  }
  return {reader.Cut(), reader.End()};
}

coding::Bytes EncodeReadSmsMsgReply(const ReadSmsMsgReply& reply) {
  coding::Bytes bytes;
  coding::AppendFixed32LE(bytes, static_cast<std::uint32_t>(reply.m_hr));
  if (reply.m_hr == kHrOk) AppendRecord(bytes, Order::kLittle, reply.m_msg);
  return bytes;
}

DecodeStatus DecodeReadSmsMsgReply(coding::ByteView bytes, ReadSmsMsgReply* pReply) {
  return Decode(bytes, Order::kLittle, pReply);
}

std::size_t ReadSmsMsgReplyNextFieldEnd(coding::ByteView prefix) {
  return NextFieldEnd<ReadSmsMsgReply>(prefix, Order::kLittle);
}

coding::Bytes EncodeTestKitRequest(const TestKitRequest& request) {
  coding::Bytes bytes = {kConnTypeTestKit, request.m_cCommand};
  const TestKitArguments arguments = TestKitArgumentsOf(request.m_cCommand);
  if (arguments.bAddress) AppendCounted(bytes, Order::kBig, coding::AsBytes(request.m_strAddress));
  if (arguments.bFlagAndPayload) {
    bytes.push_back(request.m_cBinary);
    AppendCounted(bytes, Order::kBig, request.m_payload);
  }
  return bytes;
}

DecodeStatus DecodeTestKitRequest(coding::ByteView bytes, TestKitRequest* pRequest) {
  return DecodeRequest(bytes, kConnTypeTestKit, Order::kBig, pRequest);
}

coding::Bytes EncodeSendSmsMsgRequest(const SendSmsMsgRequest& request) {
  return EncodeTestKitRequest({kCmdSendSmsMsg, request.m_strAddress, request.m_cBinary, request.m_payload});
}

coding::Bytes EncodeWaitForSmsMsgRequest(const std::string& strAddress) {
  TestKitRequest request;
  request.m_cCommand = kCmdWaitForSmsMsg;
  request.m_strAddress = strAddress;
  return EncodeTestKitRequest(request);
}

coding::Bytes EncodeWaitForSmsMsgReply(const WaitForSmsMsgReply& reply) {
  coding::Bytes bytes = {reply.m_cStatus};
  if (reply.m_cStatus == kStatusOk) AppendRecord(bytes, Order::kBig, reply.m_msg);
  return bytes;
}

DecodeStatus DecodeWaitForSmsMsgReply(coding::ByteView bytes, WaitForSmsMsgReply* pReply) {
  return Decode(bytes, Order::kBig, pReply);
}

std::size_t WaitForSmsMsgReplyNextFieldEnd(coding::ByteView prefix) {
  return NextFieldEnd<WaitForSmsMsgReply>(prefix, Order::kBig);
}

}  // namespace ipc
