// The TPDU codec: published SMS-DELIVER and SMS-SUBMIT examples decoded field
// by field and re-encoded to the same octets, PDUs built from fields as the
// radio and the simulated network build them, septet packing with fill bits,
// time stamps, data coding schemes, the default alphabet table, and hostile
// input: every published PDU cut at every octet and PDUs with bad field
// values, each refused naming its field. Every decoded PDU lives in storage
// of exactly its size, so AddressSanitizer sees a one-octet over-read. A
// bounded run of mutated PDUs goes through the fuzz target's body.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/gsm7_alphabet.h"
#include "platform/tpdu.h"
#include "tests/fuzz/tpdu_fuzz_body.h"

namespace {

using tpdu::Address;
using tpdu::Alphabet;
using tpdu::BodyUnit;
using tpdu::Bytes;
using tpdu::CodingGroup;
using tpdu::DataCoding;
using tpdu::Deliver;
using tpdu::Field;
using tpdu::IndicationType;
using tpdu::MessageClass;
using tpdu::NumberingPlan;
using tpdu::Submit;
using tpdu::Timestamp;
using tpdu::TypeOfNumber;
using tpdu::ValidityPeriodFormat;

Bytes Hex(std::string_view text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  if (!bytes) {
    ADD_FAILURE() << "bad hex in the test: " << bytes.error().Message();
    return {};
  }
  return std::move(bytes).value();
}

std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// An address as a record shows it: digits, or an alphanumeric name as text.
std::u16string AddressText(const Address& address) {
  if (address.typeOfNumber == TypeOfNumber::kAlphanumeric) return gsm7::SeptetsToText(address.septets);
  return Widen(address.digits);
}

// A 7-bit or UCS-2 body as text; empty for 8-bit data.
std::u16string BodyText(const tpdu::UserData& data, std::uint8_t dcs) {
  switch (tpdu::BodyUnitOf(tpdu::DecodeDataCoding(dcs))) {
    case BodyUnit::kSeptet: {
      const auto septets = tpdu::UnpackSeptets(data.body, data.bodyLength);
      return septets ? gsm7::SeptetsToText(*septets) : u"<septets missing>";
    }
    case BodyUnit::kUcs2Character: {
      std::u16string text;
      for (std::size_t i = 0; i + 1 < data.body.size(); i += 2) {
        text.push_back(static_cast<char16_t>((data.body[i] << 8) | data.body[i + 1]));
      }
      return text;
    }
    case BodyUnit::kOctet: break;
  }
  return u"";
}

std::string HeaderHex(const std::optional<Bytes>& header) {
  return header ? tpdu::FormatHex(*header) : std::string("<no TP-UDHI>");
}

Bytes Prefix(const Bytes& bytes, std::size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); }

// ---- published SMS-DELIVERs -------------------------------------------------

// Worked examples from public material, without the service centre address
// that precedes them on a modem's interface; a few marked "derived" put a
// published field into another published PDU.
struct PublishedDeliver {
  const char* name;
  const char* hex;
  bool canonical;  // re-encoding gives the same octets
  bool moreMessagesToSend;
  TypeOfNumber typeOfNumber;
  NumberingPlan numberingPlan;
  std::u16string address;
  std::uint8_t pid;
  std::uint8_t dcs;
  Timestamp scts;
  std::int64_t utcSeconds;
  const char* header;  // the elements in hex, nullptr without TP-UDHI
  std::size_t bodyLength;
  std::u16string text;     // 7-bit and UCS-2 bodies
  const char* bodyPrefix;  // 8-bit bodies: their first octets in hex
};

const PublishedDeliver kPublishedDelivers[] = {
    {"hellohello from a subscriber number",
     "040BC87238880900F10000993092516195800AE8329BFD4697D9EC37",
     true,
     false,
     TypeOfNumber::kSubscriber,
     NumberingPlan::kNational,
     u"27838890001",
     0x00,
     0x00,
     {1999, 3, 29, 15, 16, 59, 8},
     922713419,
     nullptr,
     10,
     u"hellohello",
     nullptr},
    {"Test from an international number",
     "040B916105551511F100006060605130308A04D4F29C0E",
     true,
     false,
     TypeOfNumber::kInternational,
     NumberingPlan::kIsdnTelephone,
     u"16505551111",
     0x00,
     0x00,
     {2006, 6, 6, 15, 3, 3, -28},
     1149631383,
     nullptr,
     4,
     u"Test",
     nullptr},
    {"TP-DCS 03: reserved class bits, default alphabet",
     "040B916105551511F100036060924180008A0DA8695DAC2E8FE9296A794E07",
     true,
     false,
     TypeOfNumber::kInternational,
     NumberingPlan::kIsdnTelephone,
     u"16505551111",
     0x00,
     0x03,
     {2006, 6, 29, 14, 8, 0, -28},
     1151615280,
     nullptr,
     13,
     u"(Subject)Test",
     nullptr},
    {"UCS-2",
     "040B914151245584F600087010807121352B10212200A900AE00680065006C006C006F",
     true,
     false,
     TypeOfNumber::kInternational,
     NumberingPlan::kIsdnTelephone,
     u"14154255486",
     0x00,
     0x08,
     {2007, 1, 8, 17, 12, 53, -32},
     1168305173,
     nullptr,
     8,
     u"\u2122\u00A9\u00AEhello",
     nullptr},
    {"8-bit WAP push with port and concatenation elements",
     "440A8111110301003BF56080207130138A8C0B05040B8423F000032A02010106276170706C69636174696F6E2F766E642E7761702E"
     "6D6D732D6D65737361676500AF848D0185B4848C8298524E453955304A6D713551414142666C414141414D774141423651414141414100"
     "8D908918802B31353132323937373638332F545950453D504C4D4E008A808E022B918805810306977F83687474703A2F2F36",
     true,
     false,
     TypeOfNumber::kUnknown,
     NumberingPlan::kIsdnTelephone,
     u"1111301000",
     0x3B,
     0xF5,
     {2006, 8, 2, 17, 3, 31, -28},
     1154563411,
     "05040B8423F000032A0201",
     128,
     u"",
     "0106276170706C69"},
    {"concatenated 7-bit part 1 of 2: 160 septets, one fill bit after the header",
     "440B816105224431F700007060217175830AA005000300020162B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562"
     "B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168B"
     "C562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562",
     true,
     false,
     TypeOfNumber::kUnknown,
     NumberingPlan::kIsdnTelephone,
     u"16502244137",
     0x00,
     0x00,
     {2007, 6, 12, 17, 57, 38, -20},
     1181689058,
     "0003000201",
     153,
     std::u16string(153, u'1'),
     nullptr},
    {"concatenated 7-bit part 2 of 2",
     "440B816105224431F700007060217185000A2305000300020262B1582C168BC96432994C2693C96432994C2693C96432990C",
     true,
     false,
     TypeOfNumber::kUnknown,
     NumberingPlan::kIsdnTelephone,
     u"16502244137",
     0x00,
     0x00,
     {2007, 6, 12, 17, 58, 0, -20},
     1181689080,
     "0003000202",
     28,
     u"1111111222222222222222222222",
     nullptr},
    {"alphanumeric sender of two septets",
     "0404D0110041006060627171118A0120",
     true,
     false,
     TypeOfNumber::kAlphanumeric,
     NumberingPlan::kUnknown,
     u"_@",
     0x41,
     0x00,
     {2006, 6, 26, 17, 17, 11, -28},
     1151367431,
     nullptr,
     1,
     u" ",
     nullptr},
    {"derived: alphanumeric sender of eleven septets",
     "0414D032584C4683DD7239580C0000993092516195800AE8329BFD4697D9EC37",
     true,
     false,
     TypeOfNumber::kAlphanumeric,
     NumberingPlan::kUnknown,
     u"20124079901",
     0x00,
     0x00,
     {1999, 3, 29, 15, 16, 59, 8},
     922713419,
     nullptr,
     10,
     u"hellohello",
     nullptr},
    {"message waiting, header only, filler 0 instead of F",
     "4401800500C87020026195702B06040102000200",
     false,
     false,
     TypeOfNumber::kUnknown,
     NumberingPlan::kUnknown,
     u"5",
     0x00,
     0xC8,
     {2007, 2, 20, 16, 59, 7, -32},
     1172019547,
     "01020002",
     0,
     u"",
     nullptr},
    {"more messages to send, class 1, header with fill",
     "40048167383D1170113232848040140500033A0202EC6176BD0C4ACF4134170E06",
     true,
     true,
     TypeOfNumber::kUnknown,
     NumberingPlan::kIsdnTelephone,
     u"7683",
     0x3D,
     0x11,
     {2007, 11, 23, 23, 48, 8, 4},
     1195858088,
     "00033A0202",
     13,
     u"value is 4.80",
     nullptr},
    {"extension table characters",
     "04038105F400007011103105458A29E6F71B50C687DB7076D9357EB741AF0D0A442FCFE9C23739BFE16D289BDEE6B5F1813629",
     true,
     false,
     TypeOfNumber::kUnknown,
     NumberingPlan::kIsdnTelephone,
     u"504",
     0x00,
     0x00,
     {2007, 11, 1, 13, 50, 54, -28},
     1193950254,
     nullptr,
     41,
     u"foo@example.com /{ testBody[^~\\] }",
     nullptr},
};

TEST(TpduDeliver, PublishedExamplesDecodeFieldByField) {
  for (const PublishedDeliver& c : kPublishedDelivers) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = Hex(c.hex);
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(pdu);
    ASSERT_TRUE(deliver) << deliver.error().Message();
    EXPECT_EQ(deliver->moreMessagesToSend, c.moreMessagesToSend);
    EXPECT_EQ(deliver->originatingAddress.typeOfNumber, c.typeOfNumber);
    EXPECT_EQ(deliver->originatingAddress.numberingPlan, c.numberingPlan);
    EXPECT_EQ(AddressText(deliver->originatingAddress), c.address);
    EXPECT_EQ(deliver->protocolIdentifier, c.pid);
    EXPECT_EQ(deliver->dataCodingScheme, c.dcs);
    EXPECT_EQ(deliver->serviceCentreTimeStamp, c.scts);
    EXPECT_EQ(tpdu::ToUnixSeconds(deliver->serviceCentreTimeStamp), c.utcSeconds);
    EXPECT_EQ(HeaderHex(deliver->userData.header), c.header ? c.header : "<no TP-UDHI>");
    EXPECT_EQ(deliver->userData.bodyLength, c.bodyLength);
    EXPECT_EQ(BodyText(deliver->userData, c.dcs), c.text);
    if (c.bodyPrefix) {
      EXPECT_EQ(tpdu::FormatHex(deliver->userData.body).rfind(c.bodyPrefix, 0), 0u);
    }
  }
}

TEST(TpduDeliver, PublishedExamplesEncodeBack) {
  for (const PublishedDeliver& c : kPublishedDelivers) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = Hex(c.hex);
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(pdu);
    ASSERT_TRUE(deliver) << deliver.error().Message();
    const tpdu::Result<Bytes> encoded = tpdu::EncodeDeliver(*deliver);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    if (c.canonical) {
      EXPECT_EQ(tpdu::FormatHex(*encoded), tpdu::FormatHex(pdu));
    }
    const tpdu::Result<Deliver> again = tpdu::DecodeDeliver(*encoded);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(*again == *deliver);
  }
}

// ---- published SMS-SUBMITs --------------------------------------------------

struct PublishedSubmit {
  const char* name;
  const char* hex;
  bool rejectDuplicates;
  bool statusReportRequest;
  bool replyPath;
  std::uint8_t messageReference;
  TypeOfNumber typeOfNumber;
  std::u16string address;
  std::uint8_t dcs;
  ValidityPeriodFormat vpf;
  const char* validity;  // ValidityText of the TP-VP
  const char* header;
  std::size_t bodyLength;
  std::u16string text;
  const char* bodyPrefix;
};

const PublishedSubmit kPublishedSubmits[] = {
    {"hellohello with a relative validity period", "11000B916407281553F80000AA0AE8329BFD4697D9EC37", false, false,
     false, 0x00, TypeOfNumber::kInternational, u"46708251358", 0x00, ValidityPeriodFormat::kRelative, "AA", nullptr,
     10, u"hellohello", nullptr},
    {"hello to a number of unknown type", "11000781214365F70000AA05E8329BFD06", false, false, false, 0x00,
     TypeOfNumber::kUnknown, u"1234567", 0x00, ValidityPeriodFormat::kRelative, "AA", nullptr, 5, u"hello", nullptr},
    {"hello as 8-bit data of class 2", "11000781214365F700F6AA0568656C6C6F", false, false, false, 0x00,
     TypeOfNumber::kUnknown, u"1234567", 0xF6, ValidityPeriodFormat::kRelative, "AA", nullptr, 5, u"", "68656C6C6F"},
    {"derived: a concatenated 7-bit part as a SUBMIT",
     "41000B816105224431F700002305000300020262B1582C168BC96432994C2693C96432994C2693C96432990C", false, false, false,
     0x00, TypeOfNumber::kUnknown, u"16502244137", 0x00, ValidityPeriodFormat::kNone, "", "0003000202", 28,
     u"1111111222222222222222222222", nullptr},
    {"derived: absolute validity period", "19000B916407281553F800009930925161958005E8329BFD06", false, false, false,
     0x00, TypeOfNumber::kInternational, u"46708251358", 0x00, ValidityPeriodFormat::kAbsolute,
     "1999-3-29 15:16:59 zone 8", nullptr, 5, u"hello", nullptr},
    {"derived: enhanced validity period, TP-RD, TP-SRR, TP-RP and a reference",
     "AD7F0B916407281553F800004200000000000005E8329BFD06", true, true, true, 0x7F, TypeOfNumber::kInternational,
     u"46708251358", 0x00, ValidityPeriodFormat::kEnhanced, "42000000000000", nullptr, 5, u"hello", nullptr},
};

// The TP-VP a struct holds: its octets, or the absolute time.
std::string ValidityText(const tpdu::ValidityPeriod& period) {
  switch (period.format) {
    case ValidityPeriodFormat::kNone: return "";
    case ValidityPeriodFormat::kRelative: return tpdu::FormatHex(Bytes{period.relative});
    case ValidityPeriodFormat::kEnhanced: return tpdu::FormatHex(period.enhanced);
    case ValidityPeriodFormat::kAbsolute: break;
  }
  const Timestamp& t = period.absolute;
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
         std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + " zone " +
         std::to_string(t.zoneQuarters);
}

TEST(TpduSubmit, PublishedExamplesDecodeFieldByField) {
  for (const PublishedSubmit& c : kPublishedSubmits) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = Hex(c.hex);
    const tpdu::Result<Submit> submit = tpdu::DecodeSubmit(pdu);
    ASSERT_TRUE(submit) << submit.error().Message();
    EXPECT_EQ(submit->rejectDuplicates, c.rejectDuplicates);
    EXPECT_EQ(submit->statusReportRequest, c.statusReportRequest);
    EXPECT_EQ(submit->replyPath, c.replyPath);
    EXPECT_EQ(submit->messageReference, c.messageReference);
    EXPECT_EQ(submit->destinationAddress.typeOfNumber, c.typeOfNumber);
    EXPECT_EQ(submit->destinationAddress.numberingPlan, NumberingPlan::kIsdnTelephone);
    EXPECT_EQ(AddressText(submit->destinationAddress), c.address);
    EXPECT_EQ(submit->protocolIdentifier, 0x00);
    EXPECT_EQ(submit->dataCodingScheme, c.dcs);
    EXPECT_EQ(submit->validityPeriod.format, c.vpf);
    EXPECT_EQ(ValidityText(submit->validityPeriod), c.validity);
    EXPECT_EQ(HeaderHex(submit->userData.header), c.header ? c.header : "<no TP-UDHI>");
    EXPECT_EQ(submit->userData.bodyLength, c.bodyLength);
    EXPECT_EQ(BodyText(submit->userData, c.dcs), c.text);
    if (c.bodyPrefix) {
      EXPECT_EQ(tpdu::FormatHex(submit->userData.body).rfind(c.bodyPrefix, 0), 0u);
    }

    const tpdu::Result<Bytes> encoded = tpdu::EncodeSubmit(*submit);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    EXPECT_EQ(tpdu::FormatHex(*encoded), tpdu::FormatHex(pdu));
  }
}

// Bits of the first octet that no published example sets, one at a time.
TEST(TpduFirstOctet, EachFlagHasItsBit) {
  const char* deliverTail = "0B916105551511F100006060605130308A04D4F29C0E";
  const struct {
    const char* first;
    bool moreMessagesToSend, loopPrevention, statusReportIndication, replyPath;
  } delivers[] = {
      {"00", true, false, false, false}, {"04", false, false, false, false}, {"0C", false, true, false, false},
      {"24", false, false, true, false}, {"84", false, false, false, true},
  };
  for (const auto& c : delivers) {
    SCOPED_TRACE(c.first);
    const Bytes pdu = Hex(std::string(c.first) + deliverTail);
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(pdu);
    ASSERT_TRUE(deliver) << deliver.error().Message();
    EXPECT_EQ(deliver->moreMessagesToSend, c.moreMessagesToSend);
    EXPECT_EQ(deliver->loopPrevention, c.loopPrevention);
    EXPECT_EQ(deliver->statusReportIndication, c.statusReportIndication);
    EXPECT_EQ(deliver->replyPath, c.replyPath);
    const tpdu::Result<Bytes> encoded = tpdu::EncodeDeliver(*deliver);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(tpdu::FormatHex(*encoded), tpdu::FormatHex(pdu));
  }
  // Bit 4 of a DELIVER means nothing: read past, written as 0.
  const tpdu::Result<Deliver> unused = tpdu::DecodeDeliver(Hex(std::string("14") + deliverTail));
  ASSERT_TRUE(unused);
  const tpdu::Result<Bytes> encoded = tpdu::EncodeDeliver(*unused);
  ASSERT_TRUE(encoded);
  EXPECT_EQ((*encoded)[0], 0x04);

  const char* submitTail = "000B916407281553F8000005E8329BFD06";
  const struct {
    const char* first;
    bool rejectDuplicates, statusReportRequest, replyPath;
  } submits[] = {{"01", false, false, false},
                 {"05", true, false, false},
                 {"21", false, true, false},
                 {"81", false, false, true}};
  for (const auto& c : submits) {
    SCOPED_TRACE(c.first);
    const tpdu::Result<Submit> submit = tpdu::DecodeSubmit(Hex(std::string(c.first) + submitTail));
    ASSERT_TRUE(submit) << submit.error().Message();
    EXPECT_EQ(submit->rejectDuplicates, c.rejectDuplicates);
    EXPECT_EQ(submit->statusReportRequest, c.statusReportRequest);
    EXPECT_EQ(submit->replyPath, c.replyPath);
    EXPECT_EQ(submit->validityPeriod.format, ValidityPeriodFormat::kNone);
  }
}

// Semi-octets 10..14 are '*', '#', 'a', 'b', 'c'; the low semi-octet comes
// first; an odd count ends in the filler F.
TEST(TpduAddress, SemiOctetsAndDigits) {
  const struct {
    const char* hex;  // TP-OA: length, type of address, value
    const char* digits;
  } cases[] = {
      {"0A81 1032547698", "0123456789"},
      {"0581 BADCFE", "*#abc"},
      {"0181 F0", "0"},
      {"0081", ""},
      {"1491 11111111111111111111", "11111111111111111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes pdu = Hex(std::string("04") + c.hex + "00006060605130308A04D4F29C0E");
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(pdu);
    ASSERT_TRUE(deliver) << deliver.error().Message();
    EXPECT_EQ(deliver->originatingAddress.digits, c.digits);
    const tpdu::Result<Bytes> encoded = tpdu::EncodeDeliver(*deliver);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    EXPECT_EQ(tpdu::FormatHex(*encoded), tpdu::FormatHex(pdu));
  }
}

// ---- built from fields ------------------------------------------------------

Bytes PackedText(std::u16string_view text, std::size_t* septetCount) {
  const std::optional<std::vector<std::uint8_t>> septets = gsm7::TextToSeptets(text);
  if (!septets) {
    ADD_FAILURE() << "text outside the GSM alphabet";
    return {};
  }
  *septetCount = septets->size();
  return tpdu::PackSeptets(*septets);
}

// As the simulated network builds a DELIVER from a sender, a time and a text.
TEST(TpduDeliver, BuiltFromFieldsMatchesPublishedOctets) {
  Deliver numeric;
  numeric.originatingAddress = {TypeOfNumber::kInternational, NumberingPlan::kIsdnTelephone, "16505551111", {}};
  const tpdu::Result<Timestamp> stamp = tpdu::TimestampFromUnixSeconds(1149631383, -28);
  ASSERT_TRUE(stamp) << stamp.error().Message();
  numeric.serviceCentreTimeStamp = *stamp;
  numeric.userData.body = PackedText(u"Test", &numeric.userData.bodyLength);
  const tpdu::Result<Bytes> numericPdu = tpdu::EncodeDeliver(numeric);
  ASSERT_TRUE(numericPdu) << numericPdu.error().Message();
  EXPECT_EQ(tpdu::FormatHex(*numericPdu), "040B916105551511F100006060605130308A04D4F29C0E");

  Deliver alphanumeric;
  alphanumeric.originatingAddress.typeOfNumber = TypeOfNumber::kAlphanumeric;
  alphanumeric.originatingAddress.numberingPlan = NumberingPlan::kUnknown;
  alphanumeric.originatingAddress.septets = gsm7::TextToSeptets(u"20124079901").value();
  alphanumeric.serviceCentreTimeStamp = {1999, 3, 29, 15, 16, 59, 8};
  alphanumeric.userData.body = PackedText(u"hellohello", &alphanumeric.userData.bodyLength);
  const tpdu::Result<Bytes> alphanumericPdu = tpdu::EncodeDeliver(alphanumeric);
  ASSERT_TRUE(alphanumericPdu) << alphanumericPdu.error().Message();
  EXPECT_EQ(tpdu::FormatHex(*alphanumericPdu), "0414D032584C4683DD7239580C0000993092516195800AE8329BFD4697D9EC37");
}

// As the radio builds a SUBMIT from an outgoing record: the header elements
// and a body packed from bit 0, which the encoder re-packs after the header.
TEST(TpduSubmit, BuiltFromARecordsFields) {
  Submit binary;
  binary.messageReference = 5;
  binary.destinationAddress = {TypeOfNumber::kInternational, NumberingPlan::kIsdnTelephone, "4471234567", {}};
  binary.dataCodingScheme = tpdu::DataCodingOctet(Alphabet::kEightBit);
  binary.userData.header = Hex("050413880000");
  binary.userData.body = Hex("010203");
  binary.userData.bodyLength = 3;
  const tpdu::Result<Bytes> binaryPdu = tpdu::EncodeSubmit(binary);
  ASSERT_TRUE(binaryPdu) << binaryPdu.error().Message();
  EXPECT_EQ(tpdu::FormatHex(*binaryPdu),
            "41050A9144173254760004"
            "0A06050413880000010203");

  Submit text;
  text.destinationAddress = {TypeOfNumber::kInternational, NumberingPlan::kIsdnTelephone, "46708251358", {}};
  text.userData.header = Hex("0003010201");
  text.userData.body = PackedText(u"hello", &text.userData.bodyLength);
  const tpdu::Result<Bytes> textPdu = tpdu::EncodeSubmit(text);
  ASSERT_TRUE(textPdu) << textPdu.error().Message();
  // 6 header octets take 7 septets; "hello" follows one fill bit later.
  EXPECT_EQ(tpdu::FormatHex(*textPdu),
            "41000B916407281553F80000"
            "0C050003010201D06536FB0D");
  const tpdu::Result<Submit> back = tpdu::DecodeSubmit(*textPdu);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->userData == text.userData);
}

// ---- hostile input ----------------------------------------------------------

// The field each octet of a DELIVER belongs to, worked out from its length
// octets as the layout of 9.2.2.1 gives them.
std::vector<Field> DeliverLayout(const Bytes& pdu) {
  std::vector<Field> layout;
  const auto add = [&](Field field, std::size_t count) { layout.insert(layout.end(), count, field); };
  add(Field::kTpMti, 1);
  add(Field::kTpOa, 2 + (pdu[1] + 1) / 2);
  add(Field::kTpPid, 1);
  add(Field::kTpDcs, 1);
  add(Field::kTpScts, 7);
  add(Field::kTpUdl, 1);
  add(Field::kTpUd, pdu.size() - layout.size());
  return layout;
}

std::vector<Field> SubmitLayout(const Bytes& pdu) {
  static constexpr std::size_t kValidityOctets[] = {0, 7, 1, 7};
  std::vector<Field> layout;
  const auto add = [&](Field field, std::size_t count) { layout.insert(layout.end(), count, field); };
  add(Field::kTpMti, 1);
  add(Field::kTpMr, 1);
  add(Field::kTpDa, 2 + (pdu[2] + 1) / 2);
  add(Field::kTpPid, 1);
  add(Field::kTpDcs, 1);
  add(Field::kTpVp, kValidityOctets[(pdu[0] >> 3) & 3]);
  add(Field::kTpUdl, 1);
  add(Field::kTpUd, pdu.size() - layout.size());
  return layout;
}

TEST(TpduHostile, EveryCutOfAPublishedPduIsRefusedByTheFieldItEnds) {
  for (const PublishedDeliver& c : kPublishedDelivers) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = Hex(c.hex);
    const std::vector<Field> layout = DeliverLayout(pdu);
    for (std::size_t cut = 0; cut < pdu.size(); ++cut) {
      const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(Prefix(pdu, cut));
      ASSERT_FALSE(deliver) << "cut at " << cut;
      EXPECT_EQ(tpdu::FieldName(deliver.error().field), tpdu::FieldName(layout[cut]))
          << "cut at " << cut << ": " << deliver.error().Message();
    }
    Bytes longer = pdu;
    longer.push_back(0x00);
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(longer);
    ASSERT_FALSE(deliver);
    EXPECT_EQ(deliver.error().Message(), "TP-UD: 1 octet follows the user data");
  }
  for (const PublishedSubmit& c : kPublishedSubmits) {
    SCOPED_TRACE(c.name);
    const Bytes pdu = Hex(c.hex);
    const std::vector<Field> layout = SubmitLayout(pdu);
    for (std::size_t cut = 0; cut < pdu.size(); ++cut) {
      const tpdu::Result<Submit> submit = tpdu::DecodeSubmit(Prefix(pdu, cut));
      ASSERT_FALSE(submit) << "cut at " << cut;
      EXPECT_EQ(tpdu::FieldName(submit.error().field), tpdu::FieldName(layout[cut]))
          << "cut at " << cut << ": " << submit.error().Message();
    }
  }
}

// Spaces in the hex mark the fields; each PDU is wrong in one of them.
TEST(TpduHostile, BadFieldValuesAreRefusedNamingTheField) {
  const struct {
    const char* hex;
    const char* message;
  } delivers[] = {
      {"", "TP-MTI: the PDU is empty"},
      {"11 00 0B916407281553F8 00 00 AA 0A E8329BFD4697D9EC37",
       "TP-MTI: 1 (SMS-SUBMIT) where SMS-DELIVER (0) was expected"},
      {"06 0B916105551511F1 00 00 6060605130308A 04 D4F29C0E",
       "TP-MTI: 2 (SMS-STATUS-REPORT or SMS-COMMAND) where SMS-DELIVER (0) was expected"},
      // A modem's PDU with its service centre address still in front.
      {"07914151551512F2 04 0B916105551511F1 00 00 6060605130308A 04 D4F29C0E",
       "TP-MTI: 3 (reserved) where SMS-DELIVER (0) was expected"},
      {"04 1991 6105551511F1 00 00 6060605130308A 04 D4F29C0E", "TP-OA: address length 25 exceeds 20 digits"},
      {"04 15D0 32584C4683DD7239580C 00 00 6060605130308A 04 D4F29C0E",
       "TP-OA: address length 21 exceeds 20 semi-octets"},
      {"04 0491 21F3 00 00 6060605130308A 04 D4F29C0E", "TP-OA: filler F as digit 4 of 4"},
      {"04 0491 F321 00 00 6060605130308A 04 D4F29C0E", "TP-OA: filler F as digit 2 of 4"},
      {"04 0B916105551511F1 00 00 99319251619580 04 D4F29C0E", "TP-SCTS: month 13"},
      {"04 0B916105551511F1 00 00 99009251619580 04 D4F29C0E", "TP-SCTS: month 0"},
      {"04 0B916105551511F1 00 00 99200351619580 04 D4F29C0E", "TP-SCTS: day 30 of 1999-2"},
      {"04 0B916105551511F1 00 00 99300051619580 04 D4F29C0E", "TP-SCTS: day 0 of 1999-3"},
      {"04 0B916105551511F1 00 00 99309242619580 04 D4F29C0E", "TP-SCTS: hour 24"},
      {"04 0B916105551511F1 00 00 99309251069580 04 D4F29C0E", "TP-SCTS: minute 60"},
      {"04 0B916105551511F1 00 00 99309251610680 04 D4F29C0E", "TP-SCTS: second 60"},
      {"04 0B916105551511F1 00 00 A9309251619580 04 D4F29C0E", "TP-SCTS: year 0xA9 is not two decimal digits"},
      {"04 0B916105551511F1 00 00 993092516195A0 04 D4F29C0E", "TP-SCTS: time zone 0xA0 is not two decimal digits"},
      {"04 0B916105551511F1 00 00 9930925161957F 04 D4F29C0E", "TP-SCTS: time zone -77 quarter hours exceeds 14 hours"},
      {"04 0B916105551511F1 00 00 6060605130308A A1", "TP-UDL: 161 septets exceed 160"},
      {"04 0B916105551511F1 00 04 6060605130308A 8D", "TP-UDL: 141 octets exceed 140"},
      {"04 0B916105551511F1 00 00 6060605130308A 0A D4F29C0E", "TP-UD: TP-UDL 10 septets needs 9 octets, 4 left"},
      {"04 0B916105551511F1 00 08 6060605130308A 04 0054", "TP-UD: TP-UDL 4 octets needs 4 octets, 2 left"},
      {"44 0B916105551511F1 00 00 6060605130308A 00", "TP-UDL: 0 leaves no room for the header TP-UDHI announces"},
      {"44 0B916105551511F1 00 00 6060605130308A 05 0500030002",
       "TP-UD: header of 6 octets (7 septets) exceeds TP-UDL 5"},
      {"44 0B916105551511F1 00 04 6060605130308A 03 050003", "TP-UD: header of 6 octets exceeds TP-UDL 3"},
      {"04 0B916105551511F1 00 08 6060605130308A 03 004100", "TP-UD: UCS-2 body of 3 octets is not whole characters"},
      {"44 0B916105551511F1 00 08 6060605130308A 06 0401020002 41",
       "TP-UD: UCS-2 body of 1 octet is not whole characters"},
      {"04 0B916105551511F1 00 00 6060605130308A 04 D4F29C0E 0000", "TP-UD: 2 octets follow the user data"},
  };
  for (const auto& c : delivers) {
    const tpdu::Result<Deliver> deliver = tpdu::DecodeDeliver(Hex(c.hex));
    ASSERT_FALSE(deliver) << c.hex;
    EXPECT_EQ(deliver.error().Message(), c.message) << c.hex;
  }

  const struct {
    const char* hex;
    const char* message;
  } submits[] = {
      {"", "TP-MTI: the PDU is empty"},
      {"04 0B916105551511F1 00 00 6060605130308A 04 D4F29C0E",
       "TP-MTI: 0 (SMS-DELIVER) where SMS-SUBMIT (1) was expected"},
      {"11 00 1591 6407281553F8 00 00 AA 0A E8329BFD4697D9EC37", "TP-DA: address length 21 exceeds 20 digits"},
      {"19 00 0B916407281553F8 00 00 99319251619580 05 E8329BFD06", "TP-VP: month 13"},
      {"19 00 0B916407281553F8 00 00 993092516195A0 05 E8329BFD06", "TP-VP: time zone 0xA0 is not two decimal digits"},
      {"01 00 0B916407281553F8 00 00 A1", "TP-UDL: 161 septets exceed 160"},
      {"01 00 0B916407281553F8 00 00 05 E8329BFD06 00", "TP-UD: 1 octet follows the user data"},
  };
  for (const auto& c : submits) {
    const tpdu::Result<Submit> submit = tpdu::DecodeSubmit(Hex(c.hex));
    ASSERT_FALSE(submit) << c.hex;
    EXPECT_EQ(submit.error().Message(), c.message) << c.hex;
  }
}

Deliver BaseDeliver() { return tpdu::DecodeDeliver(Hex("040B916105551511F100006060605130308A04D4F29C0E")).value(); }

TEST(TpduHostile, DeliverEncoderRefusesFieldsThatCannotBeSent) {
  const struct {
    const char* name;
    void (*change)(Deliver&);
    const char* message;
  } delivers[] = {
      {"plus sign", [](Deliver& d) { d.originatingAddress.digits = "+16505551111"; },
       "TP-OA: '+' at position 1 is not a digit"},
      {"letter", [](Deliver& d) { d.originatingAddress.digits = "1650555111x"; },
       "TP-OA: 'x' at position 11 is not a digit"},
      {"upper-case digit", [](Deliver& d) { d.originatingAddress.digits = "1A"; },
       "TP-OA: 'A' at position 2 is not a digit"},
      {"control character", [](Deliver& d) { d.originatingAddress.digits = std::string("1\n", 2); },
       "TP-OA: 0x0A at position 2 is not a digit"},
      {"21 digits", [](Deliver& d) { d.originatingAddress.digits = std::string(21, '1'); },
       "TP-OA: address length 21 exceeds 20 digits"},
      {"numeric with septets", [](Deliver& d) { d.originatingAddress.septets = {0x41}; },
       "TP-OA: a numeric address given as septets"},
      {"alphanumeric with digits", [](Deliver& d) { d.originatingAddress.typeOfNumber = TypeOfNumber::kAlphanumeric; },
       "TP-OA: an alphanumeric address given as digits"},
      {"12 septets",
       [](Deliver& d) {
         d.originatingAddress = {TypeOfNumber::kAlphanumeric, NumberingPlan::kUnknown, "",
                                 std::vector<std::uint8_t>(12, 0x41)};
       },
       "TP-OA: 12 septets exceed 11"},
      {"eight-bit septet",
       [](Deliver& d) {
         d.originatingAddress = {TypeOfNumber::kAlphanumeric, NumberingPlan::kUnknown, "", {0x80}};
       },
       "TP-OA: septet 1 is 0x80, not 7-bit"},
      {"type of number 8", [](Deliver& d) { d.originatingAddress.typeOfNumber = static_cast<TypeOfNumber>(8); },
       "TP-OA: type of number 8 is not 0..7"},
      {"numbering plan 16", [](Deliver& d) { d.originatingAddress.numberingPlan = static_cast<NumberingPlan>(16); },
       "TP-OA: numbering plan 16 is not 0..15"},
      {"month 13", [](Deliver& d) { d.serviceCentreTimeStamp.month = 13; }, "TP-SCTS: month 13"},
      {"year 2090", [](Deliver& d) { d.serviceCentreTimeStamp.year = 2090; },
       "TP-SCTS: year 2090 is outside 1990..2089"},
      {"year 1989", [](Deliver& d) { d.serviceCentreTimeStamp.year = 1989; },
       "TP-SCTS: year 1989 is outside 1990..2089"},
      {"hour -1", [](Deliver& d) { d.serviceCentreTimeStamp.hour = -1; }, "TP-SCTS: hour -1"},
      {"29 February 2006", [](Deliver& d) { d.serviceCentreTimeStamp = {2006, 2, 29, 0, 0, 0, 0}; },
       "TP-SCTS: day 29 of 2006-2"},
      {"zone 57", [](Deliver& d) { d.serviceCentreTimeStamp.zoneQuarters = 57; },
       "TP-SCTS: time zone 57 quarter hours exceeds 14 hours"},
      {"body shorter than its length", [](Deliver& d) { d.userData.bodyLength = 5; },
       "TP-UD: body of 4 octets for a length of 5, 5 expected"},
      {"161 septets",
       [](Deliver& d) {
         d.userData.bodyLength = 161;
         d.userData.body.assign(141, 0);
       },
       "TP-UDL: body of 161 septets exceeds 160"},
      {"header and 154 septets",
       [](Deliver& d) {
         d.userData.header = Bytes{0x00, 0x03, 0x01, 0x02, 0x01};
         d.userData.bodyLength = 154;
         d.userData.body.assign(135, 0);
       },
       "TP-UDL: 161 septets with the header exceed 160"},
      {"header of 140 octets", [](Deliver& d) { d.userData.header = Bytes(140, 0x24); },
       "TP-UD: header of 141 octets exceeds 140"},
      {"141 octets of 8-bit data",
       [](Deliver& d) {
         d.dataCodingScheme = 0x04;
         d.userData.bodyLength = 141;
         d.userData.body.assign(141, 0);
       },
       "TP-UDL: body of 141 octets exceeds 140"},
      {"header and 135 octets of 8-bit data",
       [](Deliver& d) {
         d.dataCodingScheme = 0x04;
         d.userData.header = Bytes{0x00, 0x03, 0x01, 0x02, 0x01};
         d.userData.bodyLength = 135;
         d.userData.body.assign(135, 0);
       },
       "TP-UDL: 141 octets with the header exceed 140"},
      {"71 UCS-2 characters",
       [](Deliver& d) {
         d.dataCodingScheme = 0x08;
         d.userData.bodyLength = 71;
         d.userData.body.assign(142, 0);
       },
       "TP-UDL: body of 71 characters exceeds 70"},
      {"UCS-2 body of odd size",
       [](Deliver& d) {
         d.dataCodingScheme = 0x08;
         d.userData.bodyLength = 2;
         d.userData.body.assign(3, 0);
       },
       "TP-UD: body of 3 octets for a length of 2, 4 expected"},
  };
  for (const auto& c : delivers) {
    Deliver deliver = BaseDeliver();
    c.change(deliver);
    const tpdu::Result<Bytes> encoded = tpdu::EncodeDeliver(deliver);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error().Message(), c.message) << c.name;
  }
}

TEST(TpduHostile, SubmitEncoderRefusesFieldsThatCannotBeSent) {
  const struct {
    const char* name;
    void (*change)(Submit&);
    const char* message;
  } submits[] = {
      {"plus sign", [](Submit& s) { s.destinationAddress.digits = "+4471234567"; },
       "TP-DA: '+' at position 1 is not a digit"},
      {"absolute validity in month 13",
       [](Submit& s) {
         s.validityPeriod.format = ValidityPeriodFormat::kAbsolute;
         s.validityPeriod.absolute.month = 13;
       },
       "TP-VP: month 13"},
      {"validity period format 4", [](Submit& s) { s.validityPeriod.format = static_cast<ValidityPeriodFormat>(4); },
       "TP-VP: validity period format 4 is not 0..3"},
  };
  for (const auto& c : submits) {
    Submit submit;
    submit.destinationAddress.digits = "4471234567";
    c.change(submit);
    const tpdu::Result<Bytes> encoded = tpdu::EncodeSubmit(submit);
    ASSERT_FALSE(encoded) << c.name;
    EXPECT_EQ(encoded.error().Message(), c.message) << c.name;
  }
}

// ---- septets ------------------------------------------------------------------

TEST(TpduSeptets, PackingMatchesPublishedOctets) {
  const struct {
    std::u16string text;
    unsigned fillBits;
    const char* hex;
  } cases[] = {
      {u"hellohello", 0, "E8329BFD4697D9EC37"},
      {u"hello", 0, "E8329BFD06"},
      {u"Test", 0, "D4F29C0E"},
      {u"value is 4.80", 1, "EC6176BD0C4ACF4134170E06"},  // after a header of six octets
      {u"hello", 1, "D06536FB0D"},
      {u"", 0, ""},
      {u"", 3, "00"},
      {u"@", 6, "0000"},  // 6 + 7 bits: the septet ends in the second octet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::vector<std::uint8_t> septets = gsm7::TextToSeptets(c.text).value();
    const Bytes packed = tpdu::PackSeptets(septets, c.fillBits);
    EXPECT_EQ(tpdu::FormatHex(packed), c.hex);
    EXPECT_EQ(tpdu::UnpackSeptets(packed, septets.size(), c.fillBits), septets);
  }
}

TEST(TpduSeptets, UnpackingRefusesWhatDoesNotFit) {
  const Bytes seven(7, 0xFF);
  EXPECT_EQ(tpdu::UnpackSeptets(seven, 8, 0)->size(), 8u);  // 56 bits: exactly eight septets
  EXPECT_FALSE(tpdu::UnpackSeptets(seven, 9, 0));
  EXPECT_FALSE(tpdu::UnpackSeptets(seven, 8, 1));
  EXPECT_EQ(tpdu::UnpackSeptets(seven, 7, 6)->size(), 7u);
  EXPECT_FALSE(tpdu::UnpackSeptets(seven, 0, 7));
  EXPECT_FALSE(tpdu::UnpackSeptets(Bytes{}, 0, 1));
  EXPECT_EQ(tpdu::UnpackSeptets(Bytes{}, 0, 0)->size(), 0u);
  EXPECT_FALSE(tpdu::UnpackSeptets(Bytes{}, std::numeric_limits<std::size_t>::max(), 0));
  EXPECT_FALSE(tpdu::UnpackSeptets(seven, std::numeric_limits<std::size_t>::max() / 7 + 1, 0));
}

TEST(TpduSeptets, EveryFillAndLengthRoundTrips) {
  std::mt19937 rng(2302);
  std::uniform_int_distribution<int> septet(0, 127);
  for (unsigned fill = 0; fill <= 6; ++fill) {
    for (std::size_t length = 0; length <= 24; ++length) {
      std::vector<std::uint8_t> septets(length);
      for (std::uint8_t& s : septets) s = static_cast<std::uint8_t>(septet(rng));
      const Bytes packed = tpdu::PackSeptets(septets, fill);
      ASSERT_EQ(packed.size(), (fill + 7 * length + 7) / 8) << fill << " " << length;
      ASSERT_EQ(tpdu::UnpackSeptets(packed, length, fill), septets) << fill << " " << length;
      if (!packed.empty()) {
        ASSERT_EQ(packed[0] & ((1u << fill) - 1), 0u) << "fill bits not zero";
      }
    }
  }
}

// ---- hex ------------------------------------------------------------------------

TEST(TpduHex, ParsesAndFormats) {
  EXPECT_EQ(tpdu::FormatHex(Bytes{0x00, 0xAB, 0x0F, 0xF0}), "00AB0FF0");
  EXPECT_EQ(tpdu::FormatHex(Bytes{}), "");
  const struct {
    const char* text;
    const char* result;  // the octets in upper-case hex, or the refusal
  } cases[] = {
      {"00ab0FF0", "00AB0FF0"},
      {" 04 0B\t91  ", "040B91"},
      {"", ""},
      {"0", "PDU: hex digit 1 has no second digit"},
      {"04 0", "PDU: hex digit 4 has no second digit"},
      {"0 4", "PDU: hex digit 1 has no second digit"},
      {"0G", "PDU: character 2 is not a hex digit"},
      {"G0", "PDU: character 1 is not a hex digit"},
      {"04\n0B", "PDU: character 3 is not a hex digit"},
      {"0x04", "PDU: character 2 is not a hex digit"},
  };
  for (const auto& c : cases) {
    const tpdu::Result<Bytes> bytes = tpdu::ParseHex(c.text);
    EXPECT_EQ(bytes ? tpdu::FormatHex(*bytes) : bytes.error().Message(), c.result) << c.text;
  }
}

// ---- time stamps ----------------------------------------------------------------

TEST(TpduTimestamp, LocalTimeMinusZoneIsUtc) {
  const struct {
    Timestamp local;
    Timestamp utc;
    std::int64_t seconds;
  } cases[] = {
      {{2000, 1, 1, 0, 30, 0, 4}, {1999, 12, 31, 23, 30, 0, 0}, 946683000},
      {{2089, 12, 31, 23, 59, 59, -56}, {2090, 1, 1, 13, 59, 59, 0}, 3786962399},
      {{2024, 2, 29, 12, 0, 0, 0}, {2024, 2, 29, 12, 0, 0, 0}, 1709208000},
      {{1990, 1, 1, 0, 0, 0, 0}, {1990, 1, 1, 0, 0, 0, 0}, 631152000},
      {{2006, 6, 6, 15, 3, 3, -28}, {2006, 6, 6, 22, 3, 3, 0}, 1149631383},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(tpdu::ToUnixSeconds(c.local), c.seconds);
    EXPECT_EQ(tpdu::ToUtc(c.local), c.utc);
    if (c.local.year <= 2089) {
      const tpdu::Result<Timestamp> back = tpdu::TimestampFromUnixSeconds(c.seconds, c.local.zoneQuarters);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, c.local);
    }
  }
}

TEST(TpduTimestamp, FromUtcRefusesWhatAStampCannotCarry) {
  const struct {
    std::int64_t seconds;
    int zone;
    Field field;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {0, 0, Field::kTpScts, "TP-SCTS: year 1970 is outside 1990..2089"},
      {631151999, 0, Field::kTpScts, "TP-SCTS: year 1989 is outside 1990..2089"},
      {631151999, 4, Field::kTpScts, nullptr},  // 1990-01-01 00:59:59 local
      {3786912000, 0, Field::kTpScts, "TP-SCTS: year 2090 is outside 1990..2089"},
      {3786912000, -4, Field::kTpScts, nullptr},  // 2089-12-31 23:00 local
      {1709208000, 57, Field::kTpScts, "TP-SCTS: time zone 57 quarter hours exceeds 14 hours"},
      {1709208000, -57, Field::kTpVp, "TP-VP: time zone -57 quarter hours exceeds 14 hours"},
      {std::numeric_limits<std::int64_t>::max(), 0, Field::kTpScts,
       "TP-SCTS: time 9223372036854775807 is outside 1990..2089"},
      {std::numeric_limits<std::int64_t>::min(), 0, Field::kTpScts,
       "TP-SCTS: time -9223372036854775808 is outside 1990..2089"},
  };
  for (const auto& c : cases) {
    const tpdu::Result<Timestamp> stamp = tpdu::TimestampFromUnixSeconds(c.seconds, c.zone, c.field);
    if (c.message == nullptr) {
      ASSERT_TRUE(stamp) << stamp.error().Message();
      EXPECT_EQ(tpdu::ToUnixSeconds(*stamp), c.seconds);
    } else {
      ASSERT_FALSE(stamp) << c.seconds;
      EXPECT_EQ(stamp.error().Message(), c.message);
    }
  }
}

TEST(TpduTimestamp, DayOfWeekCountsFromSunday) {
  const struct {
    int year, month, day, dayOfWeek;
  } cases[] = {{1970, 1, 1, 4}, {2000, 2, 29, 2}, {2024, 3, 10, 0}, {1999, 12, 31, 5}, {2089, 12, 31, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(tpdu::DayOfWeek(c.year, c.month, c.day), c.dayOfWeek) << c.year << "-" << c.month << "-" << c.day;
  }
}

// ---- data coding ----------------------------------------------------------------

TEST(TpduDataCoding, EveryGroupOfTheScheme) {
  using C = CodingGroup;
  using A = Alphabet;
  constexpr std::optional<MessageClass> kNone;
  const struct {
    std::uint8_t dcs;
    DataCoding coding;
    BodyUnit unit;
  } cases[] = {
      {0x00, {C::kGeneral, A::kGsm7Bit, false, kNone, false, false, IndicationType::kVoicemail}, BodyUnit::kSeptet},
      {0x04, {C::kGeneral, A::kEightBit, false, kNone, false, false, {}}, BodyUnit::kOctet},
      {0x08, {C::kGeneral, A::kUcs2, false, kNone, false, false, {}}, BodyUnit::kUcs2Character},
      {0x03, {C::kGeneral, A::kGsm7Bit, false, kNone, false, false, {}}, BodyUnit::kSeptet},
      {0x0C, {C::kGeneral, A::kGsm7Bit, false, kNone, true, false, {}}, BodyUnit::kSeptet},
      {0x10, {C::kGeneral, A::kGsm7Bit, false, MessageClass::kClass0, false, false, {}}, BodyUnit::kSeptet},
      {0x11, {C::kGeneral, A::kGsm7Bit, false, MessageClass::kClass1, false, false, {}}, BodyUnit::kSeptet},
      {0x16, {C::kGeneral, A::kEightBit, false, MessageClass::kClass2, false, false, {}}, BodyUnit::kOctet},
      {0x1B, {C::kGeneral, A::kUcs2, false, MessageClass::kClass3, false, false, {}}, BodyUnit::kUcs2Character},
      {0x20, {C::kGeneral, A::kGsm7Bit, true, kNone, false, false, {}}, BodyUnit::kOctet},
      {0x28, {C::kGeneral, A::kUcs2, true, kNone, false, false, {}}, BodyUnit::kOctet},
      {0x40, {C::kAutomaticDeletion, A::kGsm7Bit, false, kNone, false, false, {}}, BodyUnit::kSeptet},
      {0x75, {C::kAutomaticDeletion, A::kEightBit, true, MessageClass::kClass1, false, false, {}}, BodyUnit::kOctet},
      {0x80, {C::kReserved, A::kGsm7Bit, false, kNone, true, false, {}}, BodyUnit::kSeptet},
      {0xBF, {C::kReserved, A::kGsm7Bit, false, kNone, true, false, {}}, BodyUnit::kSeptet},
      {0xC8,
       {C::kMessageWaitingDiscard, A::kGsm7Bit, false, kNone, false, true, IndicationType::kVoicemail},
       BodyUnit::kSeptet},
      {0xD1,
       {C::kMessageWaitingStore, A::kGsm7Bit, false, kNone, false, false, IndicationType::kFax},
       BodyUnit::kSeptet},
      {0xEE,
       {C::kMessageWaitingStoreUcs2, A::kUcs2, false, kNone, false, true, IndicationType::kEmail},
       BodyUnit::kUcs2Character},
      {0xF0,
       {C::kDataCodingMessageClass, A::kGsm7Bit, false, MessageClass::kClass0, false, false, {}},
       BodyUnit::kSeptet},
      {0xF5,
       {C::kDataCodingMessageClass, A::kEightBit, false, MessageClass::kClass1, false, false, {}},
       BodyUnit::kOctet},
      {0xFB,
       {C::kDataCodingMessageClass, A::kGsm7Bit, false, MessageClass::kClass3, false, false, {}},
       BodyUnit::kSeptet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tpdu::FormatHex(Bytes{c.dcs}));
    const DataCoding coding = tpdu::DecodeDataCoding(c.dcs);
    EXPECT_EQ(coding.group, c.coding.group);
    EXPECT_EQ(coding.alphabet, c.coding.alphabet);
    EXPECT_EQ(coding.compressed, c.coding.compressed);
    EXPECT_EQ(coding.messageClass, c.coding.messageClass);
    EXPECT_EQ(coding.reservedCoding, c.coding.reservedCoding);
    EXPECT_EQ(coding.indicationActive, c.coding.indicationActive);
    EXPECT_EQ(coding.indicationType, c.coding.indicationType);
    EXPECT_EQ(tpdu::BodyUnitOf(coding), c.unit);
  }
}

TEST(TpduDataCoding, OctetForAnAlphabetAndClass) {
  const struct {
    Alphabet alphabet;
    std::optional<MessageClass> messageClass;
    std::uint8_t dcs;
  } cases[] = {
      {Alphabet::kGsm7Bit, std::nullopt, 0x00},
      {Alphabet::kEightBit, std::nullopt, 0x04},
      {Alphabet::kUcs2, std::nullopt, 0x08},
      {Alphabet::kGsm7Bit, MessageClass::kClass0, 0x10},
      {Alphabet::kEightBit, MessageClass::kClass1, 0x15},
      {Alphabet::kUcs2, MessageClass::kClass3, 0x1B},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tpdu::DataCodingOctet(c.alphabet, c.messageClass), c.dcs);
    const DataCoding back = tpdu::DecodeDataCoding(c.dcs);
    EXPECT_EQ(back.alphabet, c.alphabet);
    EXPECT_EQ(back.messageClass, c.messageClass);
  }
}

// ---- the alphabet table ---------------------------------------------------------

TEST(Gsm7Alphabet, EveryCharacterOfBothTablesRoundTrips) {
  std::vector<std::uint8_t> all;
  for (std::uint8_t septet = 0; septet < 128; ++septet) {
    if (septet != gsm7::kEscape) all.push_back(septet);
  }
  for (const gsm7::ExtensionEntry& entry : gsm7::kExtensionTable) {
    all.push_back(gsm7::kEscape);
    all.push_back(entry.code);
  }
  const std::u16string text = gsm7::SeptetsToText(all);
  EXPECT_EQ(text.size(), 127u + std::size(gsm7::kExtensionTable));
  EXPECT_EQ(gsm7::TextToSeptets(text), all);
}

TEST(Gsm7Alphabet, EscapesAndCharactersOutsideTheTables) {
  const struct {
    std::vector<std::uint8_t> septets;
    std::u16string text;
  } decodes[] = {
      {{0x1B, 0x65, 0x1B, 0x3C}, u"\u20AC["},
      {{0x1B, 0x41}, u"A"},         // unknown extension code: the default table's character
      {{0x41, 0x1B}, u"A "},        // an escape at the end
      {{0x1B, 0x1B, 0x41}, u" A"},  // escape to a further table, which there is none of
      {{0xC1}, u"A"},               // the eighth bit ignored
      {{0x09, 0x10, 0x7F}, u"\u00C7\u0394\u00E0"},
  };
  for (const auto& c : decodes) {
    EXPECT_EQ(gsm7::SeptetsToText(c.septets), c.text);
  }
  EXPECT_FALSE(gsm7::TextToSeptets(u"\u00E7"));  // small c cedilla: not in the table
  EXPECT_FALSE(gsm7::TextToSeptets(u"ab\uFFFF"));
  EXPECT_FALSE(gsm7::TextToSeptets(std::u16string(1, u'\0')));
  EXPECT_EQ(gsm7::TextToSeptets(u"\f"), (std::vector<std::uint8_t>{0x1B, 0x0A}));
}

// ---- round trips of random fields and the fuzz body -----------------------------

Address RandomAddress(std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(0, 255);
  Address address;
  address.numberingPlan = static_cast<NumberingPlan>(pick(rng) % 16);
  if (pick(rng) % 4 == 0) {
    address.typeOfNumber = TypeOfNumber::kAlphanumeric;
    address.septets.resize(static_cast<std::size_t>(pick(rng)) % (tpdu::kMaxAddressSeptets + 1));
    for (std::uint8_t& s : address.septets) s = static_cast<std::uint8_t>(pick(rng) % 128);
  } else {
    do {
      address.typeOfNumber = static_cast<TypeOfNumber>(pick(rng) % 8);
    } while (address.typeOfNumber == TypeOfNumber::kAlphanumeric);
    address.digits.resize(static_cast<std::size_t>(pick(rng)) % (tpdu::kMaxAddressDigits + 1));
    for (char& d : address.digits) d = "0123456789*#abc"[pick(rng) % 15];
  }
  return address;
}

Timestamp RandomTimestamp(std::mt19937& rng) {
  const int zone = std::uniform_int_distribution<int>(-tpdu::kMaxZoneQuarters, tpdu::kMaxZoneQuarters)(rng);
  const std::int64_t seconds = std::uniform_int_distribution<std::int64_t>(631152000 + 50400, 3786912000 - 50400)(rng);
  return tpdu::TimestampFromUnixSeconds(seconds, zone).value();
}

tpdu::UserData RandomUserData(std::mt19937& rng, std::uint8_t dcs) {
  std::uniform_int_distribution<int> pick(0, 255);
  const BodyUnit unit = tpdu::BodyUnitOf(tpdu::DecodeDataCoding(dcs));
  tpdu::UserData data;
  std::size_t room = unit == BodyUnit::kSeptet ? tpdu::kMaxUserDataSeptets : tpdu::kMaxUserDataOctets;
  if (pick(rng) % 2 == 0) {
    data.header.emplace(static_cast<std::size_t>(pick(rng)) % 40);
    for (std::uint8_t& b : *data.header) b = static_cast<std::uint8_t>(pick(rng));
    const std::size_t headerOctets = 1 + data.header->size();
    room -= unit == BodyUnit::kSeptet ? (8 * headerOctets + 6) / 7 : headerOctets;
  }
  if (unit == BodyUnit::kUcs2Character) room /= 2;
  data.bodyLength = static_cast<std::size_t>(pick(rng)) % (room + 1);
  if (unit == BodyUnit::kSeptet) {
    std::vector<std::uint8_t> septets(data.bodyLength);
    for (std::uint8_t& s : septets) s = static_cast<std::uint8_t>(pick(rng) % 128);
    data.body = tpdu::PackSeptets(septets);
  } else {
    data.body.resize(tpdu::BodyOctets(unit, data.bodyLength));
    for (std::uint8_t& b : data.body) b = static_cast<std::uint8_t>(pick(rng));
  }
  return data;
}

TEST(TpduRoundTrip, RandomFieldsEncodeAndDecodeToThemselves) {
  std::mt19937 rng(23040);
  std::uniform_int_distribution<int> pick(0, 255);
  for (int round = 0; round < 3000; ++round) {
    Deliver deliver;
    deliver.moreMessagesToSend = pick(rng) % 2;
    deliver.loopPrevention = pick(rng) % 2;
    deliver.statusReportIndication = pick(rng) % 2;
    deliver.replyPath = pick(rng) % 2;
    deliver.originatingAddress = RandomAddress(rng);
    deliver.protocolIdentifier = static_cast<std::uint8_t>(pick(rng));
    deliver.dataCodingScheme = static_cast<std::uint8_t>(pick(rng));
    deliver.serviceCentreTimeStamp = RandomTimestamp(rng);
    deliver.userData = RandomUserData(rng, deliver.dataCodingScheme);
    const tpdu::Result<Bytes> deliverPdu = tpdu::EncodeDeliver(deliver);
    ASSERT_TRUE(deliverPdu) << "round " << round << ": " << deliverPdu.error().Message();
    const tpdu::Result<Deliver> deliverBack = tpdu::DecodeDeliver(*deliverPdu);
    ASSERT_TRUE(deliverBack) << "round " << round << ": " << deliverBack.error().Message();
    ASSERT_TRUE(*deliverBack == deliver) << "round " << round;

    Submit submit;
    submit.rejectDuplicates = pick(rng) % 2;
    submit.statusReportRequest = pick(rng) % 2;
    submit.replyPath = pick(rng) % 2;
    submit.messageReference = static_cast<std::uint8_t>(pick(rng));
    submit.destinationAddress = RandomAddress(rng);
    submit.protocolIdentifier = static_cast<std::uint8_t>(pick(rng));
    submit.dataCodingScheme = static_cast<std::uint8_t>(pick(rng));
    submit.validityPeriod.format = static_cast<ValidityPeriodFormat>(pick(rng) % 4);
    switch (submit.validityPeriod.format) {
      case ValidityPeriodFormat::kNone: break;
      case ValidityPeriodFormat::kRelative:
        submit.validityPeriod.relative = static_cast<std::uint8_t>(pick(rng));
        break;
      case ValidityPeriodFormat::kAbsolute: submit.validityPeriod.absolute = RandomTimestamp(rng); break;
      case ValidityPeriodFormat::kEnhanced:
        for (std::uint8_t& b : submit.validityPeriod.enhanced) b = static_cast<std::uint8_t>(pick(rng));
        break;
    }
    submit.userData = RandomUserData(rng, submit.dataCodingScheme);
    const tpdu::Result<Bytes> submitPdu = tpdu::EncodeSubmit(submit);
    ASSERT_TRUE(submitPdu) << "round " << round << ": " << submitPdu.error().Message();
    const tpdu::Result<Submit> submitBack = tpdu::DecodeSubmit(*submitPdu);
    ASSERT_TRUE(submitBack) << "round " << round << ": " << submitBack.error().Message();
    ASSERT_TRUE(*submitBack == submit) << "round " << round;
  }
}

// Mostly the published PDUs with a few octets changed, cut or added, so that
// the decoders' paths past the first field are reached, and some plain noise.
TEST(TpduRoundTrip, FuzzBodyOnMutatedPdus) {
  std::vector<Bytes> seeds;
  for (const PublishedDeliver& c : kPublishedDelivers) seeds.push_back(Hex(c.hex));
  for (const PublishedSubmit& c : kPublishedSubmits) seeds.push_back(Hex(c.hex));
  std::mt19937 rng(9221);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    Bytes pdu = seeds[static_cast<std::size_t>(byte(rng)) % seeds.size()];
    const int kind = byte(rng) % 8;
    if (kind == 7) {
      pdu.resize(static_cast<std::size_t>(byte(rng)) % 180);
      for (std::uint8_t& b : pdu) b = static_cast<std::uint8_t>(byte(rng));
    } else {
      for (int changes = 1 + byte(rng) % 3; changes > 0 && !pdu.empty(); --changes) {
        const std::size_t at = static_cast<std::size_t>(byte(rng)) % pdu.size();
        switch (kind % 3) {
          case 0: pdu[at] = static_cast<std::uint8_t>(byte(rng)); break;
          case 1: pdu[at] ^= static_cast<std::uint8_t>(1u << (byte(rng) % 8)); break;
          default: pdu.resize(at); break;
        }
      }
    }
    ASSERT_EQ(tpdufuzz::TpduOne(pdu.data(), pdu.size()), "") << "round " << round << ": " << tpdu::FormatHex(pdu);
  }
}

}  // namespace
