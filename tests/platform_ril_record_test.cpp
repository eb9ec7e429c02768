// The conversion between RIL message records and TPDUs on its own: published
// and hand-made SMS-DELIVERs into exact incoming records, outgoing records as
// the daemon's sender fills them into exact SMS-SUBMITs, and each refusal
// naming its TPDU field. TPDUs and records sit in buffers of exactly their
// size, so the address sanitizer catches a read past either.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ril.h"
#include "platform/ril_record.h"
#include "platform/tpdu.h"

namespace {

using coding::Bytes;

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

// Decodes a TPDU copied into a heap buffer of exactly its size.
std::optional<tpdu::Error> Decode(const Bytes& tpdu, RILMESSAGE* pMsg) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(tpdu.size(), 1)]);
  std::copy(tpdu.begin(), tpdu.end(), exact.get());
  return ril::DecodeIncoming(coding::ByteView(exact.get(), tpdu.size()), pMsg);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

void SetAddress(RILADDRESS* address, const std::u16string& text) {
  std::copy(text.begin(), text.end(), address->wszAddress);
}

// ---- incoming ---------------------------------------------------------------------

struct IncomingFields {
  DWORD addrType;
  DWORD numPlan;
  std::u16string address;
  SYSTEMTIME time;
  DWORD alphabet;
  DWORD msgClass;
  Bytes header;
  DWORD cchMsg;
  Bytes body;
};

// The whole incoming record for these fields, every other byte zero.
RILMESSAGE IncomingRecord(const IncomingFields& f) {
  RILMESSAGE msg;
  std::memset(&msg, 0, sizeof msg);
  msg.cbSize = 2756;
  msg.dwType = RIL_MSGTYPE_IN_DELIVER;
  msg.raOrigAddress.cbSize = 528;
  msg.raOrigAddress.dwType = f.addrType;
  msg.raOrigAddress.dwNumPlan = f.numPlan;
  SetAddress(&msg.raOrigAddress, f.address);
  msg.stSCReceiveTime = f.time;
  msg.rmdDataCoding.cbSize = 32;
  msg.rmdDataCoding.dwAlphabet = f.alphabet;
  msg.rmdDataCoding.dwMsgClass = f.msgClass;
  msg.cbHdrLength = static_cast<DWORD>(f.header.size());
  std::copy(f.header.begin(), f.header.end(), msg.rgbHdr);
  msg.cchMsgLength = f.cchMsg;
  std::copy(f.body.begin(), f.body.end(), msg.rgbMsg);
  return msg;
}

// "hello" packed from bit 0.
const Bytes kHelloPacked = {0xE8, 0x32, 0x9B, 0xFD, 0x06};

TEST(RilRecord, DeliverBecomesTheIncomingRecord) {
  const struct {
    const char* name;
    const char* pdu;
    IncomingFields fields;
  } cases[] = {
      {"GSM 7-bit after a port and concatenation header (2 fill bits), international sender, zone +2:00",
       "440A914417325476000042305131540380130B00032A020105041388C350A0CB6CF61B",
       {1,
        1,
        u"4471234567",
        {2024, 3, 5, 15, 11, 45, 30, 0},
        1,
        0,
        {0x00, 0x03, 0x2A, 0x02, 0x01, 0x05, 0x04, 0x13, 0x88, 0xC3, 0x50},
        5,
        kHelloPacked}},
      {"UCS-2, national sender, zone -5:00 across the year",
       "040AA1401032547600083221132201500A06004800E920AC",
       {2, 1, u"0401234567", {2024, 1, 1, 1, 3, 10, 5, 0}, 3, 0, {}, 3, {0x00, 0x48, 0x00, 0xE9, 0x20, 0xAC}}},
      {"8-bit of class 1 with a port header, alphanumeric sender",
       "440BD0CF395D9E260300F5422092329595000A060504138800000102FF",
       {5,
        0,
        u"Ostrid",
        {2024, 2, 4, 29, 23, 59, 59, 0},
        2,
        2,
        {0x05, 0x04, 0x13, 0x88, 0x00, 0x00},
        3,
        {0x01, 0x02, 0xFF}}},
      {"GSM 7-bit of class 0 without header, unknown type",
       "0405812143F500100010100000000002E834",
       {0, 1, u"12345", {2000, 1, 6, 1, 0, 0, 0, 0}, 1, 1, {}, 2, {0xE8, 0x34}}},
      {"compressed GSM 7-bit of class 3: octets",
       "0405812143F500330010100000000002E834",
       {0, 1, u"12345", {2000, 1, 6, 1, 0, 0, 0, 0}, 2, 4, {}, 2, {0xE8, 0x34}}},
      {"no user data",
       "0405812143F500000010100000000000",
       {0, 1, u"12345", {2000, 1, 6, 1, 0, 0, 0, 0}, 1, 0, {}, 0, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record full of stale bytes: the decoder sets every one.
    auto actual = std::make_unique<RILMESSAGE>();
    std::memset(actual.get(), 0xA5, sizeof *actual);
    const std::optional<tpdu::Error> error = Decode(Hex(c.pdu), actual.get());
    ASSERT_FALSE(error) << error->Message();
    const RILMESSAGE expected = IncomingRecord(c.fields);
    EXPECT_EQ(std::u16string(actual->raOrigAddress.wszAddress), c.fields.address);
    const SYSTEMTIME& t = actual->stSCReceiveTime;
    const SYSTEMTIME& e = expected.stSCReceiveTime;
    EXPECT_EQ(std::vector<WORD>({t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond}),
              std::vector<WORD>({e.wYear, e.wMonth, e.wDayOfWeek, e.wDay, e.wHour, e.wMinute, e.wSecond}));
    EXPECT_EQ(actual->rmdDataCoding.dwAlphabet, c.fields.alphabet);
    EXPECT_EQ(actual->rmdDataCoding.dwMsgClass, c.fields.msgClass);
    EXPECT_EQ(Bytes(actual->rgbHdr, actual->rgbHdr + actual->cbHdrLength), c.fields.header);
    EXPECT_EQ(actual->cchMsgLength, c.fields.cchMsg);
    EXPECT_EQ(std::memcmp(actual.get(), &expected, sizeof expected), 0) << "a byte outside the named fields differs";
  }
}

TEST(RilRecord, UndecodableDeliverIsRefusedNamingTheField) {
  const struct {
    const char* pdu;
    const char* message;
  } cases[] = {
      {"", "TP-MTI: "},
      {"00", "TP-OA: "},
      {"01000A914417325476000403AABBCC", "TP-MTI: "},                     // an SMS-SUBMIT
      {"040AA1401032547600083221132201500A06004800E920AC00", "TP-UD: "},  // a byte too many
      {"040AA1401032547600083221132201500A06004800E920", "TP-UD: "},      // a byte short
      {"040AA1401032547600083231132201500A06004800E920AC", "TP-SCTS: "},  // month 13
      {"040AA14010325476", "TP-PID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pdu);
    auto msg = std::make_unique<RILMESSAGE>();
    const std::optional<tpdu::Error> error = Decode(Hex(c.pdu), msg.get());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message().rfind(c.message, 0), 0u) << error->Message();
  }
}

// ---- outgoing ---------------------------------------------------------------------

struct OutgoingFields {
  std::u16string address;
  DWORD addrType;
  DWORD alphabet;
  Bytes header;
  DWORD cchMsg;
  Bytes body;
  DWORD msgClass = 0;
};

// An outgoing record filled as the daemon's sender fills it, fields the
// conversion does not look at included, on the heap at exactly its size.
std::unique_ptr<RILMESSAGE> OutgoingRecord(const OutgoingFields& f) {
  auto msg = std::make_unique<RILMESSAGE>();
  std::memset(msg.get(), 0, sizeof *msg);
  const bool bHeader = !f.header.empty();
  msg->cbSize = 2756;
  msg->dwParams = bHeader ? 0x0D80CA26 : 0x0980CA26;
  msg->dwType = RIL_MSGTYPE_OUT_SUBMIT;
  msg->dwFlags = bHeader ? 4 : 0;
  msg->raDestAddress.cbSize = 528;
  msg->raDestAddress.dwParams = 7;
  msg->raDestAddress.dwType = f.addrType;
  msg->raDestAddress.dwNumPlan = 1;
  SetAddress(&msg->raDestAddress, f.address);
  msg->dwProtocolID = 1;
  msg->rmdDataCoding.cbSize = 32;
  msg->rmdDataCoding.dwParams = 9;
  msg->rmdDataCoding.dwType = 1;
  msg->rmdDataCoding.dwMsgClass = f.msgClass;
  msg->rmdDataCoding.dwAlphabet = f.alphabet;
  msg->dwVPFormat = 2;
  msg->stVP.wDay = 1;
  msg->cbHdrLength = static_cast<DWORD>(f.header.size());
  std::copy(f.header.begin(), f.header.end(), msg->rgbHdr);
  msg->cchMsgLength = f.cchMsg;
  std::copy(f.body.begin(), f.body.end(), msg->rgbMsg);
  return msg;
}

TEST(RilRecord, OutgoingRecordBecomesTheSubmit) {
  const struct {
    const char* name;
    OutgoingFields fields;
    std::string pdu;
  } cases[] = {
      {"8-bit to an international number",
       {u"+4471234567", 1, 2, {}, 3, {0xAA, 0xBB, 0xCC}},
       "01000A914417325476000403AABBCC"},
      {"GSM 7-bit after a concatenation header (1 fill bit) to a national number",
       {u"0401234567", 2, 1, {0x00, 0x03, 0x01, 0x03, 0x01}, 5, kHelloPacked},
       "41000AA1401032547600000C050003010301D06536FB0D"},
      {"UCS-2 to a number of unknown type",
       {u"0401234567", 0, 3, {}, 2, {0x00, 0x48, 0x00, 0x69}},
       "01000A81401032547600080400480069"},
      {"8-bit with a port header",
       {u"+4471234567", 1, 2, {0x05, 0x04, 0x13, 0x88, 0x00, 0x00}, 2, {0x01, 0x02}},
       "41000A914417325476000409060504138800000102"},
      {"GSM 7-bit of class 1", {u"+4471234567", 1, 1, {}, 5, kHelloPacked, 2}, "01000A914417325476001105E8329BFD06"},
      {"8-bit of class 3, an odd digit count, no body", {u"12345", 1, 2, {}, 0, {}, 4}, "010005912143F5001700"},
      {"8-bit filling one SMS", {u"1", 1, 2, {}, 140, Bytes(140, 0x5A)}, "01000191F100048C" + Repeat("5A", 140)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tpdu::Result<Bytes> tpdu = ril::EncodeOutgoing(*OutgoingRecord(c.fields));
    ASSERT_TRUE(tpdu) << tpdu.error().Message();
    EXPECT_EQ(tpdu::FormatHex(*tpdu), c.pdu);
  }
}

TEST(RilRecord, RecordThatCannotBeSentIsRefusedNamingTheField) {
  const OutgoingFields good{u"+4471234567", 1, 2, {}, 3, {0xAA, 0xBB, 0xCC}};
  const struct {
    const char* name;
    std::function<void(RILMESSAGE&)> spoil;
    const char* message;
  } cases[] = {
      {"cbSize", [](RILMESSAGE& m) { m.cbSize = 2755; }, "PDU: record size 2755 is not 2756"},
      {"incoming type", [](RILMESSAGE& m) { m.dwType = RIL_MSGTYPE_IN_DELIVER; }, "TP-MTI: "},
      {"header past its buffer", [](RILMESSAGE& m) { m.cbHdrLength = RIL_HDR_BYTES + 1; }, "TP-UD: header length 257"},
      {"body past its buffer", [](RILMESSAGE& m) { m.cchMsgLength = RIL_MSG_BYTES + 1; }, "TP-UD: body of 1365"},
      {"7-bit body past its buffer",
       [](RILMESSAGE& m) {
         m.rmdDataCoding.dwAlphabet = RIL_DCSALPHABET_DEFAULT;
         m.cchMsgLength = RIL_MSG_BYTES * 8 / 7 + 1;
       },
       "TP-UD: body of 1365"},
      {"7-bit body filling its buffer, beyond one SMS",
       [](RILMESSAGE& m) {
         m.rmdDataCoding.dwAlphabet = RIL_DCSALPHABET_DEFAULT;
         m.cchMsgLength = RIL_MSG_BYTES * 8 / 7;
       },
       "TP-UD"},
      {"8-bit body filling its buffer, beyond one SMS", [](RILMESSAGE& m) { m.cchMsgLength = RIL_MSG_BYTES; }, "TP-UD"},
      {"body beyond one SMS", [](RILMESSAGE& m) { m.cchMsgLength = 141; }, "TP-UD"},
      {"alphanumeric destination", [](RILMESSAGE& m) { m.raDestAddress.dwType = RIL_ADDRTYPE_ALPHANUM; },
       "TP-DA: address type 5"},
      {"numbering plan", [](RILMESSAGE& m) { m.raDestAddress.dwNumPlan = 16; }, "TP-DA: numbering plan 16"},
      {"no destination", [](RILMESSAGE& m) { m.raDestAddress.wszAddress[0] = 0; }, "TP-DA: no address"},
      {"only a plus", [](RILMESSAGE& m) { m.raDestAddress.wszAddress[1] = 0; }, "TP-DA: no address"},
      {"letters in the destination", [](RILMESSAGE& m) { m.raDestAddress.wszAddress[3] = u'x'; }, "TP-DA: "},
      {"a character beyond ASCII", [](RILMESSAGE& m) { m.raDestAddress.wszAddress[3] = u'\u0661'; }, "TP-DA: "},
      {"destination without its terminator",
       [](RILMESSAGE& m) {
         std::fill(std::begin(m.raDestAddress.wszAddress), std::end(m.raDestAddress.wszAddress), u'1');
       },
       "TP-DA: address not terminated"},
      {"too many digits", [](RILMESSAGE& m) { SetAddress(&m.raDestAddress, u"123456789012345678901"); }, "TP-DA: "},
      {"alphabet", [](RILMESSAGE& m) { m.rmdDataCoding.dwAlphabet = 0; }, "TP-DCS: alphabet 0"},
      {"message class", [](RILMESSAGE& m) { m.rmdDataCoding.dwMsgClass = 5; }, "TP-DCS: message class 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RILMESSAGE> msg = OutgoingRecord(good);
    c.spoil(*msg);
    tpdu::Result<Bytes> tpdu = ril::EncodeOutgoing(*msg);
    ASSERT_FALSE(tpdu) << tpdu::FormatHex(*tpdu);
    EXPECT_EQ(tpdu.error().Message().rfind(c.message, 0), 0u) << tpdu.error().Message();
  }
}

}  // namespace
