// The encoders and decoders of daemon/IpcProtocol.h. The received message's
// field order lives in AppendRecord and ReadRecord only, for both byte
// orders; the stream readers' steps come from the same parsers. The
// arguments each SMS command takes live in ArgumentsOf only.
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

// Reads replies from the front of their bytes. Each Read returns true when
// the field is there; false at the first field that is not, with End() where
// that field ends.
class ReplyReader {
 public:
  ReplyReader(coding::ByteView bytes, Order order) : m_reader(bytes), m_order(order) {}

  bool ReadU8(std::uint8_t* pValue) { return m_reader.ReadU8(pValue) || Cut(1); }
  bool Read32(std::uint32_t* pValue) {
    return (m_order == Order::kBig ? m_reader.ReadFixed32BE(pValue) : m_reader.ReadFixed32LE(pValue)) || Cut(4);
  }
  bool Read64(std::uint64_t* pValue) {
    return (m_order == Order::kBig ? m_reader.ReadFixed64BE(pValue) : m_reader.ReadFixed64LE(pValue)) || Cut(8);
  }
  bool ReadCounted(coding::ByteView* pField) {
    std::uint32_t nCount = 0;
    if (!Read32(&nCount)) return false;
    return m_reader.ReadBytes(nCount, pField) || Cut(nCount);
  }

  bool ReadRecord(SmsMsgRecord* pMsg) {
    coding::ByteView field;
    if (!ReadCounted(&field)) return false;
    pMsg->m_strAddress.assign(field.begin(), field.end());
    std::uint8_t cBinary = 0;
    if (!ReadU8(&cBinary)) return false;
    pMsg->m_bIsBinary = cBinary != 0;
    std::uint64_t llTimestamp = 0;
    if (!Read64(&llTimestamp)) return false;
    pMsg->m_llTimestamp = static_cast<std::int64_t>(llTimestamp);
    if (!ReadCounted(&field)) return false;
    pMsg->m_payload.assign(field.begin(), field.end());
    return true;
  }

  // Once every Read succeeded: the reply's length.
  bool Done() {
    m_nEnd = m_reader.Position();
    return true;
  }
  std::size_t End() const { return m_nEnd; }

 private:
  bool Cut(std::size_t nField) {
    m_nEnd = FieldEnd(m_reader.Position(), nField);
    return false;
  }

  coding::ByteReader m_reader;
  Order m_order;
  std::size_t m_nEnd = 0;
};

bool ParseReply(ReplyReader& reader, ReadSmsMsgReply* pReply) {
  std::uint32_t dwResult = 0;
  if (!reader.Read32(&dwResult)) return false;
  pReply->m_hr = static_cast<HRESULT>(dwResult);
  pReply->m_msg = SmsMsgRecord{};
  if (pReply->m_hr == kHrOk && !reader.ReadRecord(&pReply->m_msg)) return false;
  return reader.Done();
}

bool ParseReply(ReplyReader& reader, WaitForSmsMsgReply* pReply) {
  if (!reader.ReadU8(&pReply->m_cStatus)) return false;
  pReply->m_msg = SmsMsgRecord{};
  if (pReply->m_cStatus == kStatusOk && !reader.ReadRecord(&pReply->m_msg)) return false;
  return reader.Done();
}

template <class Reply>
DecodeStatus Decode(coding::ByteView bytes, Order order, Reply* pReply) {
  ReplyReader reader(bytes, order);
  if (!ParseReply(reader, pReply)) return DecodeStatus::kTruncated;
  return reader.End() == bytes.size() ? DecodeStatus::kOk : DecodeStatus::kTrailingBytes;
}

template <class Reply>
std::size_t NextFieldEnd(coding::ByteView prefix, Order order) {
  Reply reply;
  ReplyReader reader(prefix, order);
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

coding::Bytes TestKitRequest(std::uint8_t cCommand, const std::string& strAddress) {
  coding::Bytes bytes = {kConnTypeTestKit, cCommand};
  AppendCounted(bytes, Order::kBig, coding::AsBytes(strAddress));
  return bytes;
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
  coding::ByteReader reader(bytes);
  std::uint8_t cType = 0;
  if (!reader.ReadU8(&cType)) return DecodeStatus::kTruncated;
  if (cType != kConnTypeSms) return DecodeStatus::kOtherType;
  *pRequest = SmsRequest{};
  if (!reader.ReadU8(&pRequest->m_cCommand)) return DecodeStatus::kTruncated;
  const SmsArguments arguments = ArgumentsOf(pRequest->m_cCommand);
  std::uint32_t dwValue = 0;
  std::uint64_t llValue = 0;
  if (arguments.bPort) {
    if (!reader.ReadFixed32LE(&dwValue)) return DecodeStatus::kTruncated;
    pRequest->m_nPort = static_cast<std::int32_t>(dwValue);
  }
  if (arguments.bWindow && !reader.ReadFixed32LE(&pRequest->m_dwWindow)) return DecodeStatus::kTruncated;
  if (arguments.bTimestamp) {
    if (!reader.ReadFixed64LE(&llValue)) return DecodeStatus::kTruncated;
    pRequest->m_llTimestamp = static_cast<std::int64_t>(llValue);
  }
  return reader.AtEnd() ? DecodeStatus::kOk : DecodeStatus::kTrailingBytes;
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

coding::Bytes EncodeSendSmsMsgRequest(const SendSmsMsgRequest& request) {
  coding::Bytes bytes = TestKitRequest(kCmdSendSmsMsg, request.m_strAddress);
  bytes.push_back(request.m_cBinary);
  AppendCounted(bytes, Order::kBig, request.m_payload);
  return bytes;
}

coding::Bytes EncodeWaitForSmsMsgRequest(const std::string& strAddress) {
  return TestKitRequest(kCmdWaitForSmsMsg, strAddress);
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
