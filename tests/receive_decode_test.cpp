// The receiving side's first step on its own: received message records
// decoded into messages, or refused with the reason and the line they are
// logged with. No daemon object is involved.
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "daemon/MsgStore.h"
#include "daemon/ReceiveDecode.h"
#include "platform/errors.h"
#include "platform/ril.h"
#include "tests/support/ExpectException.h"
#include "tests/support/ReceiveTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::HexBytes;
using testsupport::kJune2009;
using testsupport::kPortHeader;
using testsupport::Record;
using testsupport::Time;
using testsupport::ToUtf8;

// The message the record decodes to; a refusal is a test failure (and gives
// an empty message).
SmsMsg Decoded(const Record& record) {
  DecodedRecord decoded = DecodeReceivedRecord(record.m);
  // get_if gives null when the variant holds a message. The failure is non-fatal because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  if (const auto* pRefused = std::get_if<RefusedRecord>(&decoded)) {
    ADD_FAILURE() << "refused: " << static_cast<int>(pRefused->reason) << " " << pRefused->strLogLine;
    return SmsMsg();
  }
  return std::get<SmsMsg>(decoded);
}

// Only a malformed header yields a log line; a record with no header or no 16-bit port is refused
// silently. In "05 03 13 88 C3" the port element has length 3 where two 16-bit ports need 4, and
// in "05 04 13 88 C3" it claims 4 bytes but only 3 follow.
TEST(ReceiveDecode, RefusalsGiveTheirReasonAndLine) {
  const std::string kParseFailed = "ERROR: Parse UDH failed";
  const struct {
    const char* pszName;
    const char* pszHeader;
    RecordRefusal reason;
    std::string strLogLine;
  } kCases[] = {
      {"no header", "", RecordRefusal::kNoHeader, ""},
      {"port element with length 3", "05 03 13 88 C3", RecordRefusal::kMalformedHeader, kParseFailed},
      {"port element cut short", "05 04 13 88 C3", RecordRefusal::kMalformedHeader, kParseFailed},
      {"no port element", "24 01 00", RecordRefusal::kNoPort, ""},
      {"8-bit port only", "04 02 88 13", RecordRefusal::kNoPort, ""},
      {"concatenation without port", "00 03 2A 01 01", RecordRefusal::kNoPort, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    DecodedRecord decoded = DecodeReceivedRecord(Record().Header(c.pszHeader).m);
    const auto* pRefused = std::get_if<RefusedRecord>(&decoded);
    ASSERT_NE(pRefused, nullptr);
    EXPECT_EQ(pRefused->reason, c.reason);
    EXPECT_EQ(pRefused->strLogLine, c.strLogLine);
  }
}

// Each limit is tested at the last length that fits and at the first that does not, then at values
// large enough to upset 32-bit arithmetic.
TEST(ReceiveDecode, LengthsBeyondTheBuffersAreRefusedUnread) {
  const std::string kHeaderLine = "ERROR: cbHdrLength=";
  const std::string kHeaderRest = " does not fit the 256 bytes of rgbHdr, message dropped";
  // The length comes as text, exactly as the log must show it, unsigned: 4294967295 and not -1.
  // The alphabet appears by its number: 1 for the default, 2 for 8-bit, 3 for UCS-2.
  auto bodyLine = [](const char* pszLength, int nAlphabet) {
    return std::string("ERROR: cchMsgLength=") + pszLength + " of alphabet " + std::to_string(nAlphabet) +
           " does not fit the 1364 bytes of rgbMsg, message dropped";
  };
  // A header of exactly 256 bytes: the port element and an element of
  // another kind that fills the rest.
  Record fullHeader = Record().Header(kPortHeader);
  // The port element takes bytes 0 to 5. This one adds its kind, its length byte and 248 bytes of
  // content: 6 + 2 + 248 = 256.
  fullHeader.m.rgbHdr[6] = 0x24;
  fullHeader.m.rgbHdr[7] = 248;
  fullHeader.m.cbHdrLength = 256;

  // Only the length is changed; the header bytes stay valid, so a refusal can come from nothing
  // but the length.
  auto withHeaderLength = [](DWORD cbLength) {
    Record record = Record().Header(kPortHeader);
    record.m.cbHdrLength = cbLength;
    return record;
  };
  auto withBody = [](DWORD dwAlphabet, DWORD cchLength) {
    Record record = Record().Header(kPortHeader);
    // Clears the whole buffer, so that the longest accepted bodies are decoded from known bytes.
    std::memset(record.m.rgbMsg, 0, sizeof record.m.rgbMsg);
    record.m.rmdDataCoding.dwAlphabet = dwAlphabet;
    record.m.cchMsgLength = cchLength;
    return record;
  };
  // The body length counts characters, and a UCS-2 character takes two bytes: 682 make 1364 and
  // fit, 683 make 1366 and do not. 2^31 characters make 2^32 bytes, which wraps to 0 in 32 bits,
  // so a check that doubles the length in a DWORD would let that row through.
  const struct {
    const char* pszName;
    Record record;
    std::string strLogLine;  // "" when the record is decoded
    // Looked at only in rows with an empty log line; the refused rows carry 0 as filler.
    std::size_t nLength;     // of the decoded text or data
  } kCases[] = {
      {"header of 256 bytes", fullHeader, "", 2},
      {"header of 257 bytes", withHeaderLength(257), kHeaderLine + "257" + kHeaderRest, 0},
      {"header of 2^32 - 1 bytes", withHeaderLength(0xFFFFFFFFu), kHeaderLine + "4294967295" + kHeaderRest, 0},
      {"1364 septets", withBody(RIL_DCSALPHABET_DEFAULT, 1364), "", 1364},
      {"1365 septets", withBody(RIL_DCSALPHABET_DEFAULT, 1365), bodyLine("1365", 1), 0},
      {"682 UCS-2 characters", withBody(RIL_DCSALPHABET_UCS2, 682), "", 682},
      {"683 UCS-2 characters", withBody(RIL_DCSALPHABET_UCS2, 683), bodyLine("683", 3), 0},
      {"2^31 UCS-2 characters", withBody(RIL_DCSALPHABET_UCS2, 0x80000000u), bodyLine("2147483648", 3), 0},
      {"1364 octets", withBody(RIL_DCSALPHABET_8BIT, 1364), "", 1364},
      {"1365 octets", withBody(RIL_DCSALPHABET_8BIT, 1365), bodyLine("1365", 2), 0},
      {"2^32 - 1 octets", withBody(RIL_DCSALPHABET_8BIT, 0xFFFFFFFFu), bodyLine("4294967295", 2), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    DecodedRecord decoded = DecodeReceivedRecord(c.record.m);
    if (c.strLogLine.empty()) {
      const auto* pMsg = std::get_if<SmsMsg>(&decoded);
      ASSERT_NE(pMsg, nullptr);
      // Data and text live in different fields, so the flag picks the one whose size is compared.
      EXPECT_EQ(pMsg->m_bIsBinary ? static_cast<std::size_t>(pMsg->m_binData.GetSize()) : pMsg->m_strText.size(),
                c.nLength);
    } else {
      const auto* pRefused = std::get_if<RefusedRecord>(&decoded);
      ASSERT_NE(pRefused, nullptr);
      // The expected reason is read off the expected line: a line naming cbHdrLength means the
      // header, any other means the body.
      EXPECT_EQ(pRefused->reason, c.strLogLine.find("cbHdrLength") != std::string::npos ? RecordRefusal::kHeaderTooLong
                                                                                        : RecordRefusal::kBodyTooLong);
      EXPECT_EQ(pRefused->strLogLine, c.strLogLine);
    }
  }
}

// The elements may come in either order, and an unknown one (24) is skipped. Values are
// big-endian: 13 88 is 19 * 256 + 136 = 5000, and C3 50 is 195 * 256 + 80 = 50000. Element 08
// carries a 16-bit reference, 01 2C, where element 00 has a single byte. A source port of 0 is
// accepted.
TEST(ReceiveDecode, HeaderValuesBecomeTheMessagesFields) {
  const struct {
    const char* pszHeader;
    INT nSrcPort;
    WORD wRefNum;
    BYTE cRefNumBits;
  } kCases[] = {
      {"00 03 2A 02 01 05 04 13 88 C3 50", 50000, 0x2A, 8},
      {"05 04 13 88 C3 50 00 03 2A 02 01", 50000, 0x2A, 8},
      {"24 01 00 08 04 01 2C 02 01 05 04 13 88 00 00", 0, 0x012C, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszHeader);
    const SmsMsg msg = Decoded(Record().Header(c.pszHeader));
    EXPECT_EQ(msg.m_nDstPort, 5000);
    EXPECT_EQ(msg.m_nSrcPort, c.nSrcPort);
    EXPECT_EQ(msg.m_wRefNum, c.wRefNum);
    EXPECT_EQ(msg.m_cRefNumBits, c.cRefNumBits);
    // Each row's concatenation element ends in 02 01: two parts, of which this is the first.
    EXPECT_EQ(msg.m_cMaxNum, 2);
    EXPECT_EQ(msg.m_cSeqNum, 1);
  }
  // Without concatenation the fields keep their "not present" values.
  const SmsMsg whole = Decoded(Record().Header(kPortHeader));
  EXPECT_EQ(whole.m_nSrcPort, 50000);
  EXPECT_EQ(whole.m_cRefNumBits, 0);
  EXPECT_EQ(whole.m_cMaxNum, 0);
  EXPECT_EQ(whole.m_cSeqNum, 0);
}

// The plus is added only for the international type and only when it is not there yet. An empty
// international address still becomes a lone plus, and an address that fills the buffer grows by
// one character.
TEST(ReceiveDecode, InternationalSendersGetAPlus) {
  const std::u16string strLong(RIL_ADDRESS_UNITS, u'7');  // fills the buffer, no terminator
  const struct {
    std::u16string strAddress;
    DWORD dwType;
    std::u16string strDecoded;
  } kCases[] = {
      {u"4471234567", RIL_ADDRTYPE_INTERNATIONAL, u"+4471234567"},
      {u"+4471234567", RIL_ADDRTYPE_INTERNATIONAL, u"+4471234567"},
      {u"4471234567", RIL_ADDRTYPE_UNKNOWN, u"4471234567"},
      {u"071234567", RIL_ADDRTYPE_NATIONAL, u"071234567"},
      {u"Ostrid", RIL_ADDRTYPE_ALPHANUM, u"Ostrid"},
      {u"", RIL_ADDRTYPE_INTERNATIONAL, u"+"},
      {strLong, RIL_ADDRTYPE_UNKNOWN, strLong},
      {strLong, RIL_ADDRTYPE_INTERNATIONAL, u"+" + strLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(ToUtf8(c.strAddress));
    Record record = Record().Header(kPortHeader).From(c.strAddress, c.dwType);
    // 0x0037 is the UTF-16 unit for '7', so both halves of the value would lengthen strLong if the
    // decoder ran past the buffer, and the comparison would fail.
    record.m.dwProtocolID = 0x00370037;  // what follows the address buffer reads as more digits
    EXPECT_EQ(Decoded(record).m_strAddress, c.strDecoded);
  }
}

// Only the default alphabet and UCS-2 become text. The values 0 and 4 are kept as raw data, like
// 8-bit, so no byte is lost to a guess at the encoding.
TEST(ReceiveDecode, BodyIsDecodedByItsAlphabet) {
  const struct {
    const char* pszName;
    Record record;
    bool bIsBinary;
    std::u16string strText;
    std::string binHex;
  } kCases[] = {
      {"GSM 7-bit", Record().Text(u"Hello \u00e9{}"), false, u"Hello \u00e9{}", ""},
      {"GSM 7-bit, empty", Record().Text(u""), false, u"", ""},
      {"UCS-2", Record().Ucs2(u"\u4e2d\u6587 ok"), false, u"\u4e2d\u6587 ok", ""},
      {"UCS-2, empty", Record().Ucs2(u""), false, u"", ""},
      {"8-bit data", Record().Octets(RIL_DCSALPHABET_8BIT, "00 FF 10"), true, u"", "00 FF 10"},
      {"alphabet 0 is data", Record().Octets(0, "41 42"), true, u"", "41 42"},
      {"alphabet 4 is data", Record().Octets(4, "41"), true, u"", "41"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // The rows are const, so the port header is put on a copy. Without that header the record
    // would be refused before its body mattered.
    Record record = c.record;
    const SmsMsg msg = Decoded(record.Header(kPortHeader));
    EXPECT_EQ(msg.m_bIsBinary, c.bIsBinary);
    // Text and data are both compared in every row, so the field that does not apply must stay
    // empty.
    EXPECT_EQ(msg.m_strText, c.strText);
    EXPECT_EQ(msg.m_binData.Bytes(), HexBytes(c.binHex));
  }
}

// The 2038 row lies 2^31 seconds after 1970, one more than a signed 32-bit count of seconds can
// hold. Times before 1970 give 0 and not a negative value: the last millisecond of 1969 would
// otherwise be -1.
TEST(ReceiveDecode, ServiceCentreTimeBecomesMillisecondsSince1970) {
  const struct {
    SYSTEMTIME stTime;
    LONGLONG llExpected;
  } kCases[] = {
      {Time(2009, 6, 1), kJune2009},
      {Time(2009, 6, 1, 0, 0, 0, 999), kJune2009 + 999},
      {Time(2038, 1, 19, 3, 14, 8), 2147483648000LL},
      {Time(1970, 1, 1), 0},
      {Time(1970, 1, 1, 0, 0, 0, 1), 1},
      {Time(1969, 12, 31, 23, 59, 59, 999), 0},
      {Time(1601, 1, 1), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.llExpected);
    EXPECT_EQ(Decoded(Record().Header(kPortHeader).At(c.stTime)).m_llTimestamp, c.llExpected);
  }
}

// A bad time is an exception, not a RefusedRecord, so callers have two kinds of failure to handle.
TEST(ReceiveDecode, TimeThatCannotBeConvertedThrowsBeforeThePortIsLookedAt) {
  // With and without a port: the time is read first. Without a header it is
  // never read.
  for (const char* pszHeader : {kPortHeader, "24 01 00"}) {
    SCOPED_TRACE(pszHeader);
    // There is no month 13, so the conversion fails. With a valid time, "24 01 00" would be
    // refused as kNoPort; the exception in its place shows that the time is converted first.
    testsupport::ExpectIOException([&] { DecodeReceivedRecord(Record().Header(pszHeader).At(Time(2009, 13, 1)).m); },
                                   E_INVALIDARG, u"SystemTimeToFileTime() failed");
  }
  // The same impossible month, but no header: the record is refused in the ordinary way and
  // nothing is thrown.
  DecodedRecord decoded = DecodeReceivedRecord(Record().At(Time(2009, 13, 1)).m);
  ASSERT_TRUE(std::holds_alternative<RefusedRecord>(decoded));
  EXPECT_EQ(std::get<RefusedRecord>(decoded).reason, RecordRefusal::kNoHeader);
}

// Only an address the radio gave as a number of digits counts as a number:
// an alphanumeric one never, whatever it reads.
TEST(ReceiveDecode, SenderKindFollowsTheAddressTypeAndItsDigits) {
  // A number needs both a numeric address type and the right characters: digits with at most one
  // leading plus. So "44+71" fails for its inner plus, "+" and the empty address for having no
  // digit, and "+44 BANK" for its space and letters even when typed international. Type 4 is not
  // taken as a number although its text is all digits.
  const struct {
    const char16_t* pszAddress;
    DWORD dwType;
    SenderKind expected;
  } kCases[] = {
      {u"4471234567", RIL_ADDRTYPE_INTERNATIONAL, SenderKind::kNumber},
      {u"+4471234567", RIL_ADDRTYPE_INTERNATIONAL, SenderKind::kNumber},
      {u"071234567", RIL_ADDRTYPE_NATIONAL, SenderKind::kNumber},
      {u"12345", RIL_ADDRTYPE_UNKNOWN, SenderKind::kNumber},
      {u"+4471234567", RIL_ADDRTYPE_ALPHANUM, SenderKind::kText},
      {u"4471234567", RIL_ADDRTYPE_ALPHANUM, SenderKind::kText},
      {u"+44 BANK", RIL_ADDRTYPE_ALPHANUM, SenderKind::kText},
      {u"+44 BANK", RIL_ADDRTYPE_INTERNATIONAL, SenderKind::kText},
      {u"BANK", RIL_ADDRTYPE_UNKNOWN, SenderKind::kText},
      {u"44+71", RIL_ADDRTYPE_NATIONAL, SenderKind::kText},
      {u"+", RIL_ADDRTYPE_INTERNATIONAL, SenderKind::kText},
      {u"", RIL_ADDRTYPE_UNKNOWN, SenderKind::kText},
      {u"4471234567", 4, SenderKind::kText},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(ToUtf8(c.pszAddress) + " type " + std::to_string(c.dwType));
    EXPECT_EQ(SenderKindOf(Record().From(c.pszAddress, c.dwType).m.raOrigAddress), c.expected);
  }
  // An address that fills its buffer without a terminator is read no further.
  Record full;
  // Every unit is overwritten, the last one too, so no zero is left in the buffer to end the scan.
  for (WCHAR& unit : full.m.raOrigAddress.wszAddress) unit = u'7';
  EXPECT_EQ(SenderKindOf(full.m.raOrigAddress), SenderKind::kNumber);
}

}  // namespace
