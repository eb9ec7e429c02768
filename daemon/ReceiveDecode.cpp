// Decoding a received message record.
#include "daemon/ReceiveDecode.h"

#include <cstdint>

#include "core/Exceptions.h"
#include "core/FormatString.h"
#include "daemon/UserDataHeader.h"
#include "platform/errors.h"
#include "platform/systime.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

// FILETIME ticks of 1970-01-01 00:00 UTC, and ticks per millisecond.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr std::uint64_t kTicksPerMillisecond = 10000;

// The bytes of rgbMsg that a body of cchMsgLength takes at most: a septet
// count is held to the buffer's bytes (more than any packed body of that many
// septets needs), a UCS-2 count to two bytes a character, an octet count to
// one byte each.
std::uint64_t BodyBytes(const RILMESSAGE& record) {
  const std::uint64_t nLength = record.cchMsgLength;
  return record.rmdDataCoding.dwAlphabet == RIL_DCSALPHABET_UCS2 ? 2 * nLength : nLength;
}

// The service centre time in milliseconds since 1970-01-01 00:00; earlier
// times give 0. No time zone is applied.
LONGLONG TimestampOf(const SYSTEMTIME& stTime) {
  FILETIME ftTime{};
  if (!SystemTimeToFileTime(&stTime, &ftTime)) {
    throw IOException(u"SystemTimeToFileTime() failed", SystemErrorCode(GetLastError()));
  }
  const std::uint64_t nTicks = (static_cast<std::uint64_t>(ftTime.dwHighDateTime) << 32) | ftTime.dwLowDateTime;
  if (nTicks < kUnixEpochTicks) return 0;
  return static_cast<LONGLONG>((nTicks - kUnixEpochTicks) / kTicksPerMillisecond);
}

// The sender: the address up to its terminator or the end of its buffer,
// with "+" in front of an international number that lacks it.
std::u16string SenderOf(const RILADDRESS& raAddress) {
  std::size_t nLength = 0;
  while (nLength < RIL_ADDRESS_UNITS && raAddress.wszAddress[nLength] != 0) ++nLength;
  std::u16string strAddress(raAddress.wszAddress, nLength);
  if (raAddress.dwType == RIL_ADDRTYPE_INTERNATIONAL && !strAddress.starts_with(u'+')) strAddress.insert(0, 1, u'+');
  return strAddress;
}

// Decodes the body into the message. Requires BodyBytes within rgbMsg.
void DecodeBody(const RILMESSAGE& record, SmsMsg& msg) {
  // A read-only view: the cast only fits the array's constructor.
  BYTE* pBody = const_cast<BYTE*>(record.rgbMsg);
  const int nLength = static_cast<int>(record.cchMsgLength);
  RefWString text(msg.m_strText);
  switch (record.rmdDataCoding.dwAlphabet) {
    case RIL_DCSALPHABET_DEFAULT: {
      const RefStaticByteArray septets(pBody, RIL_MSG_BYTES, RIL_MSG_BYTES);
      Gsm7BitDecode(septets, nLength, text);
      msg.m_bIsBinary = false;
      break;
    }
    case RIL_DCSALPHABET_UCS2: {
      const RefStaticByteArray units(pBody, RIL_MSG_BYTES, 2 * nLength);
      Ucs2Decode(units, text);
      msg.m_bIsBinary = false;
      break;
    }
    default:
      msg.m_binData = ByteArray(pBody, nLength);
      msg.m_bIsBinary = true;
      break;
  }
}

}  // namespace

SenderKind SenderKindOf(const RILADDRESS& raAddress) {
  const DWORD dwType = raAddress.dwType;
  if (dwType != RIL_ADDRTYPE_INTERNATIONAL && dwType != RIL_ADDRTYPE_NATIONAL && dwType != RIL_ADDRTYPE_UNKNOWN) {
    return SenderKind::kText;
  }
  std::size_t n = raAddress.wszAddress[0] == u'+' ? 1 : 0;
  const std::size_t nFirstDigit = n;
  for (; n < static_cast<std::size_t>(RIL_ADDRESS_UNITS) && raAddress.wszAddress[n] != 0; ++n) {
    if (raAddress.wszAddress[n] < u'0' || raAddress.wszAddress[n] > u'9') return SenderKind::kText;
  }
  return n > nFirstDigit ? SenderKind::kNumber : SenderKind::kText;
}

DecodedRecord DecodeReceivedRecord(const RILMESSAGE& record) {
  if (record.cbHdrLength == 0) return RefusedRecord{RecordRefusal::kNoHeader, ""};
  if (record.cbHdrLength > RIL_HDR_BYTES) {
    return RefusedRecord{RecordRefusal::kHeaderTooLong,
                         FormatStringA("ERROR: cbHdrLength=%u does not fit the %d bytes of rgbHdr, message dropped",
                                       record.cbHdrLength, RIL_HDR_BYTES)};
  }
  if (BodyBytes(record) > RIL_MSG_BYTES) {
    return RefusedRecord{
        RecordRefusal::kBodyTooLong,
        FormatStringA("ERROR: cchMsgLength=%u of alphabet %u does not fit the %d bytes of rgbMsg, message dropped",
                      record.cchMsgLength, record.rmdDataCoding.dwAlphabet, RIL_MSG_BYTES)};
  }
  UdhInfo udh;
  if (ParseUdh(record.rgbHdr, static_cast<int>(record.cbHdrLength), &udh) < 0) {
    return RefusedRecord{RecordRefusal::kMalformedHeader, "ERROR: Parse UDH failed"};
  }

  SmsMsg msg;
  msg.m_nDstPort = udh.m_nDstPort;
  msg.m_nSrcPort = udh.m_nSrcPort;
  msg.m_wRefNum = udh.m_wRefNum;
  msg.m_cRefNumBits = udh.m_cRefNumBits;
  msg.m_cMaxNum = udh.m_cMaxNum;
  msg.m_cSeqNum = udh.m_cSeqNum;
  // Read before the port is looked at: a time that cannot be converted
  // throws for every record with a header that parses.
  msg.m_llTimestamp = TimestampOf(record.stSCReceiveTime);
  msg.m_strAddress = SenderOf(record.raOrigAddress);
  if (msg.m_nDstPort == -1) return RefusedRecord{RecordRefusal::kNoPort, ""};
  DecodeBody(record, msg);
  return msg;
}
