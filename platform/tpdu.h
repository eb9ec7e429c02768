// The SMS transfer-layer PDUs the radio carries (3GPP TS 23.040): SMS-DELIVER
// (network to phone, 9.2.2.1) and SMS-SUBMIT (phone to network, 9.2.2.2),
// with their address fields (9.1.2.5), time stamps (9.2.3.11), data coding
// schemes (TS 23.038, 4) and user data with its header (9.2.3.24). The radio
// library decodes the DELIVERs it is handed and encodes the SUBMITs it
// sends; the simulated network does the reverse. Both use this one codec.
//
// Contract:
// - Pure: no logging, no globals, no I/O, no exceptions for bad input. Every
//   decoder reads only inside the view it is given, checks every length
//   against the octets there before it reads, and allocates no more than a
//   TPDU can hold.
// - A refusal is an Error naming the TPDU field at fault ("TP-OA: address
//   length 25 exceeds 20 digits"), so that a tool handed a PDU can say what
//   is wrong with it.
// - Decoded structs hold the fields as sent: what a decoder accepts, the
//   encoder writes back to the same octets but for these, which a receiver
//   ignores and the encoder always writes one way (the mask of ignored bits):
//   * bit 4 of a DELIVER's first octet, unused (written 0);
//   * bit 7 of a type-of-address octet, the extension bit (written 1);
//   * after an odd number of digits, the high semi-octet of a numeric
//     address's last octet, the filler (written F);
//   * in an alphanumeric address, the bits after its last whole septet
//     (written 0), and its length: written as the fewest semi-octets that
//     hold those septets, so an octet holding no bit of one is dropped;
//   * bit 3 of a time stamp's zone octet when the zone is 0, its sign
//     (written 0);
//   * in 7-bit user data, the fill bits between the header and the first
//     septet and the bits after the last septet (written 0).
//   Decoding what an encoder wrote gives the struct back.
// - Text is not this codec's business: a 7-bit body stays packed septets and
//   an alphanumeric address stays septet values; platform/gsm7_alphabet.h
//   turns septet values into text and back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/coding.h"
#include "platform/gsm7_alphabet.h"

namespace tpdu {

using coding::Bytes;
using coding::ByteView;

// ---- errors ----------------------------------------------------------------

// The field a refusal is about.
enum class Field : std::uint8_t {
  kPdu,    // the PDU as a whole: its hex text
  kTpMti,  // the first octet as a whole, TP-MTI among it
  kTpMr,
  kTpOa,
  kTpDa,
  kTpPid,
  kTpDcs,
  kTpScts,
  kTpVp,
  kTpUdl,
  kTpUd,  // the user data, its header and what follows it
};

// "PDU", "TP-MTI", "TP-MR", "TP-OA", ... as 23.040 names them.
std::string_view FieldName(Field field);

struct Error {
  Field field = Field::kPdu;
  std::string reason;

  // "<field name>: <reason>".
  std::string Message() const;
  bool operator==(const Error&) const = default;
};

// A value or the Error that kept it from being made. Shaped as the subset of
// std::expected<T, Error> the callers need, so it can become one.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return m_state.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // REQUIRES: has_value().
  const T& value() const& { return *std::get_if<0>(&m_state); }
  T& value() & { return *std::get_if<0>(&m_state); }
  T&& value() && { return std::move(*std::get_if<0>(&m_state)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }
  // REQUIRES: !has_value().
  const Error& error() const { return *std::get_if<1>(&m_state); }

 private:
  std::variant<T, Error> m_state;
};

// ---- septets ---------------------------------------------------------------

// The packing of septets into octets, with the fill bits after a header, is
// the GSM codec's (platform/gsm7_alphabet.h); named here for the TPDU's users.
using gsm7::PackSeptets;
using gsm7::UnpackSeptets;

// ---- hex text --------------------------------------------------------------

// Two upper-case hex digits an octet, no separators.
std::string FormatHex(ByteView bytes);

// The octets of hex text: pairs of digits of either case, with spaces or tabs
// allowed between pairs. Refused (Field::kPdu) on any other character or a
// digit without its pair.
Result<Bytes> ParseHex(std::string_view text);

// ---- addresses (9.1.2.5) ---------------------------------------------------

// Type of number: bits 6..4 of the type-of-address octet. Values 0..7.
enum class TypeOfNumber : std::uint8_t {
  kUnknown = 0,
  kInternational = 1,
  kNational = 2,
  kNetworkSpecific = 3,
  kSubscriber = 4,
  kAlphanumeric = 5,
  kAbbreviated = 6,
  kReserved = 7,
};

// Numbering plan identification: bits 3..0 of the type-of-address octet.
// Every value 0..15 may be held, named or not.
enum class NumberingPlan : std::uint8_t {
  kUnknown = 0,
  kIsdnTelephone = 1,  // E.164
  kData = 3,           // X.121
  kTelex = 4,
  kServiceCentre5 = 5,
  kServiceCentre6 = 6,
  kNational = 8,
  kPrivate = 9,
  kErmes = 10,
  kReserved = 15,
};

// At most 20 semi-octets of address value: 20 digits, or 11 septets.
constexpr std::size_t kMaxAddressDigits = 20;
constexpr std::size_t kMaxAddressSeptets = 11;

// TP-OA or TP-DA. A numeric address has its digits as text and no septets;
// an alphanumeric one (kAlphanumeric) has septet values and no digits.
struct Address {
  TypeOfNumber typeOfNumber = TypeOfNumber::kUnknown;
  NumberingPlan numberingPlan = NumberingPlan::kIsdnTelephone;
  // '0'..'9', '*', '#', 'a', 'b', 'c' (semi-octets 0..14), no "+".
  std::string digits;
  // GSM 7-bit default alphabet values, 0..127.
  std::vector<std::uint8_t> septets;

  bool operator==(const Address&) const = default;
};

// ---- time stamps (9.2.3.11) ------------------------------------------------

// The largest time zone a stamp may give: 14 hours either way.
constexpr int kMaxZoneQuarters = 56;

// TP-SCTS, and the absolute TP-VP: the local time of the sender and its
// zone. The year travels as two digits: 90..99 are 1990..1999, 00..89 are
// 2000..2089.
struct Timestamp {
  int year = 2000;
  int month = 1;   // 1..12
  int day = 1;     // 1..the days of that month
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  // Local time minus UTC in quarter hours, -56..56.
  int zoneQuarters = 0;

  bool operator==(const Timestamp&) const = default;
};

// Seconds since 1970-01-01 00:00 UTC of the instant a stamp names: its local
// time minus its zone. Meant for stamps a decoder gave or an encoder takes;
// other field values give some number, never a failure.
std::int64_t ToUnixSeconds(const Timestamp& stamp);

// The same instant as a UTC time (zone 0), for records that hold a broken-down
// UTC time. Its year may lie outside what a TPDU can carry.
Timestamp ToUtc(const Timestamp& stamp);

// The stamp for a UTC instant as a sender in `zoneQuarters` writes it.
// Refused (with `field`) when the zone exceeds kMaxZoneQuarters or the local
// year leaves 1990..2089.
Result<Timestamp> TimestampFromUnixSeconds(std::int64_t utcSeconds, int zoneQuarters = 0, Field field = Field::kTpScts);

// 0 for Sunday to 6 for Saturday, as SYSTEMTIME counts them. REQUIRES: a
// valid date.
int DayOfWeek(int year, int month, int day);

// ---- data coding (TS 23.038, 4) --------------------------------------------

// The coding group: bits 7..4 of TP-DCS.
enum class CodingGroup : std::uint8_t {
  kGeneral,                  // 00xx
  kAutomaticDeletion,        // 01xx, coded as 00xx
  kReserved,                 // 1000..1011
  kMessageWaitingDiscard,    // 1100, GSM 7-bit
  kMessageWaitingStore,      // 1101, GSM 7-bit
  kMessageWaitingStoreUcs2,  // 1110, UCS-2
  kDataCodingMessageClass,   // 1111
};

// The character set, numbered as the radio's records number it.
enum class Alphabet : std::uint8_t {
  kGsm7Bit = 1,
  kEightBit = 2,
  kUcs2 = 3,
};

enum class MessageClass : std::uint8_t { kClass0 = 0, kClass1 = 1, kClass2 = 2, kClass3 = 3 };

// Message waiting indication type: bits 1..0 in groups 1100..1110.
enum class IndicationType : std::uint8_t { kVoicemail = 0, kFax = 1, kEmail = 2, kOther = 3 };

// What a TP-DCS octet says.
struct DataCoding {
  CodingGroup group = CodingGroup::kGeneral;
  Alphabet alphabet = Alphabet::kGsm7Bit;
  // Bit 5 in groups 00xx and 01xx: the user data is compressed (TS 23.042).
  bool compressed = false;
  std::optional<MessageClass> messageClass;
  // A reserved coding (alphabet 11, groups 1000..1011), read as the GSM 7-bit
  // default alphabet as 23.038 tells a receiver to.
  bool reservedCoding = false;
  // Groups 1100..1110: bit 3 (set the indication active) and bits 1..0.
  bool indicationActive = false;
  IndicationType indicationType = IndicationType::kVoicemail;

  bool operator==(const DataCoding&) const = default;
};

// Reads any TP-DCS octet; never fails (see reservedCoding).
DataCoding DecodeDataCoding(std::uint8_t dcs);

// The TP-DCS of the general group (00xx, uncompressed) for an alphabet and
// an optional message class: 0x00, 0x04, 0x08, or 0x10 | class with bit 4.
std::uint8_t DataCodingOctet(Alphabet alphabet, std::optional<MessageClass> messageClass = std::nullopt);

// The unit a body and TP-UDL count in: septets for uncompressed GSM 7-bit,
// otherwise octets; a UCS-2 body (uncompressed) is also counted in
// characters of two octets.
enum class BodyUnit : std::uint8_t { kSeptet, kOctet, kUcs2Character };

BodyUnit BodyUnitOf(const DataCoding& coding);

// The octets a body of `length` units takes: (7 * length + 7) / 8 packed
// septets, `length` octets, or 2 * length octets.
std::size_t BodyOctets(BodyUnit unit, std::size_t length);

// ---- user data (9.2.3.16, 9.2.3.24) ----------------------------------------

// TP-UDL is at most 160 septets or 140 octets, header included.
constexpr std::size_t kMaxUserDataSeptets = 160;
constexpr std::size_t kMaxUserDataOctets = 140;

// TP-UDHI, TP-UDL and TP-UD, in the form the radio's records hold them.
struct UserData {
  // Present exactly when TP-UDHI is set: the header's elements, without the
  // header length octet. The elements are not parsed here: the daemon's own
  // header parser judges them, malformed ones included.
  std::optional<Bytes> header;
  // The body's length in its BodyUnit (the records' cchMsgLength): septets
  // after the header's, octets, or UCS-2 characters.
  std::size_t bodyLength = 0;
  // BodyOctets(unit, bodyLength) octets: 7-bit septets packed from bit 0 of
  // the first octet (the fill bits after a header dropped, trailing bits
  // zero), plain octets, or UCS-2 characters most significant octet first.
  Bytes body;

  bool operator==(const UserData&) const = default;
};

// ---- SMS-DELIVER (9.2.2.1) -------------------------------------------------

struct Deliver {
  // TP-MMS: the service centre has more messages waiting (the bit is 0).
  bool moreMessagesToSend = false;
  bool loopPrevention = false;          // TP-LP
  bool statusReportIndication = false;  // TP-SRI
  bool replyPath = false;               // TP-RP
  Address originatingAddress;           // TP-OA
  std::uint8_t protocolIdentifier = 0;  // TP-PID
  std::uint8_t dataCodingScheme = 0;    // TP-DCS; DecodeDataCoding reads it
  Timestamp serviceCentreTimeStamp;     // TP-SCTS
  UserData userData;                    // TP-UDHI, TP-UDL, TP-UD

  bool operator==(const Deliver&) const = default;
};

// Decodes exactly one SMS-DELIVER: octets left after its user data are
// refused, as is any other TP-MTI.
Result<Deliver> DecodeDeliver(ByteView tpdu);

// The octets of an SMS-DELIVER. Refused when a field cannot be sent as it is
// (a digit that is none, a body whose size does not match its length, user
// data beyond its limit, a stamp out of range).
Result<Bytes> EncodeDeliver(const Deliver& deliver);

// ---- SMS-SUBMIT (9.2.2.2) --------------------------------------------------

// TP-VPF: bits 4..3 of a SUBMIT's first octet.
enum class ValidityPeriodFormat : std::uint8_t {
  kNone = 0,
  kEnhanced = 1,
  kRelative = 2,
  kAbsolute = 3,
};

// TP-VPF with the TP-VP it announces; only the member of its format is used
// (the others stay as constructed).
struct ValidityPeriod {
  ValidityPeriodFormat format = ValidityPeriodFormat::kNone;
  std::uint8_t relative = 0;               // kRelative: the octet (9.2.3.12.1)
  Timestamp absolute;                      // kAbsolute: as TP-SCTS
  std::array<std::uint8_t, 7> enhanced{};  // kEnhanced: the octets as sent

  bool operator==(const ValidityPeriod&) const = default;
};

struct Submit {
  bool rejectDuplicates = false;        // TP-RD
  ValidityPeriod validityPeriod;        // TP-VPF, TP-VP
  bool statusReportRequest = false;     // TP-SRR
  bool replyPath = false;               // TP-RP
  std::uint8_t messageReference = 0;    // TP-MR
  Address destinationAddress;           // TP-DA
  std::uint8_t protocolIdentifier = 0;  // TP-PID
  std::uint8_t dataCodingScheme = 0;    // TP-DCS; DecodeDataCoding reads it
  UserData userData;                    // TP-UDHI, TP-UDL, TP-UD

  bool operator==(const Submit&) const = default;
};

// Decodes exactly one SMS-SUBMIT, as DecodeDeliver does.
Result<Submit> DecodeSubmit(ByteView tpdu);

// The octets of an SMS-SUBMIT, refused as EncodeDeliver refuses.
Result<Bytes> EncodeSubmit(const Submit& submit);

}  // namespace tpdu
