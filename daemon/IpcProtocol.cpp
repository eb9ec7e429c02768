// The ReadSmsMsg reply's encoder and decoder (see IpcProtocol.h). The field
// order lives in AppendRecord and ParseReply only; the stream reader's steps
// come from ParseReply too.
#include "daemon/IpcProtocol.h"

#include <cstdint>

namespace ipc {
namespace {

void AppendCounted(coding::Bytes& dst, coding::ByteView bytes) {
  coding::AppendFixed32LE(dst, static_cast<std::uint32_t>(bytes.size()));
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

void AppendRecord(coding::Bytes& dst, const SmsMsgRecord& msg) {
  AppendCounted(dst, coding::AsBytes(msg.m_strAddress));
  dst.push_back(msg.m_bIsBinary ? 1 : 0);
  coding::AppendFixed64LE(dst, static_cast<std::uint64_t>(msg.m_llTimestamp));
  AppendCounted(dst, msg.m_payload);
}

// Where a field of nSize bytes that starts at nStart ends, or SIZE_MAX.
std::size_t FieldEnd(std::size_t nStart, std::size_t nSize) {
  return nSize > SIZE_MAX - nStart ? SIZE_MAX : nStart + nSize;
}

// Reads a reply from the front of `bytes` into *pReply. True when the whole
// reply is there, with *pnEnd its length; false at the first field that is
// not, with *pnEnd where that field ends.
bool ParseReply(coding::ByteView bytes, ReadSmsMsgReply* pReply, std::size_t* pnEnd) {
  coding::ByteReader reader(bytes);
  auto cut = [&](std::size_t nField) {
    *pnEnd = FieldEnd(reader.Position(), nField);
    return false;
  };
  auto readCounted = [&](coding::ByteView* pField) {
    std::uint32_t nCount = 0;
    if (!reader.ReadFixed32LE(&nCount)) return cut(4);
    if (!reader.ReadBytes(nCount, pField)) return cut(nCount);
    return true;
  };

  std::uint32_t dwResult = 0;
  if (!reader.ReadFixed32LE(&dwResult)) return cut(4);
  pReply->m_hr = static_cast<HRESULT>(dwResult);
  pReply->m_msg = SmsMsgRecord{};
  if (pReply->m_hr == kHrOk) {
    SmsMsgRecord& msg = pReply->m_msg;
    coding::ByteView field;
    if (!readCounted(&field)) return false;
    msg.m_strAddress.assign(field.begin(), field.end());
    std::uint8_t cBinary = 0;
    if (!reader.ReadU8(&cBinary)) return cut(1);
    msg.m_bIsBinary = cBinary != 0;
    std::uint64_t llTimestamp = 0;
    if (!reader.ReadFixed64LE(&llTimestamp)) return cut(8);
    msg.m_llTimestamp = static_cast<std::int64_t>(llTimestamp);
    if (!readCounted(&field)) return false;
    msg.m_payload.assign(field.begin(), field.end());
  }
  *pnEnd = reader.Position();
  return true;
}

}  // namespace

coding::Bytes EncodeReadSmsMsgReply(const ReadSmsMsgReply& reply) {
  coding::Bytes bytes;
  coding::AppendFixed32LE(bytes, static_cast<std::uint32_t>(reply.m_hr));
  if (reply.m_hr == kHrOk) AppendRecord(bytes, reply.m_msg);
  return bytes;
}

DecodeStatus DecodeReadSmsMsgReply(coding::ByteView bytes, ReadSmsMsgReply* pReply) {
  std::size_t nEnd = 0;
  if (!ParseReply(bytes, pReply, &nEnd)) return DecodeStatus::kTruncated;
  return nEnd == bytes.size() ? DecodeStatus::kOk : DecodeStatus::kTrailingBytes;
}

std::size_t ReadSmsMsgReplyNextFieldEnd(coding::ByteView prefix) {
  ReadSmsMsgReply reply;
  std::size_t nEnd = 0;
  ParseReply(prefix, &reply, &nEnd);
  return nEnd;
}

}  // namespace ipc
