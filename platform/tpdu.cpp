// The TPDU codec. Every read goes through a coding::ByteReader, so a length
// is checked against the octets left before anything is read; the encoders
// check each field against what its octets can say before writing it.
#include "platform/tpdu.h"

#include <algorithm>
#include <string>

namespace tpdu {

namespace {

using coding::ByteReader;

Error Fail(Field field, std::string reason) { return Error{field, std::move(reason)}; }

std::string N(std::size_t value) { return std::to_string(value); }

// "1 octet", "2 octets".
std::string Octets(std::size_t count) { return N(count) + (count == 1 ? " octet" : " octets"); }

std::string HexOctet(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 0xF];
}

// A character of caller text as a message shows it: quoted when printable.
std::string Shown(char c) {
  if (c >= 0x20 && c < 0x7F) return "'" + std::string(1, c) + "'";
  return HexOctet(static_cast<std::uint8_t>(c));
}

// "the PDU ends before <what>".
Error EndsBefore(Field field, std::string_view what) { return Fail(field, "the PDU ends before " + std::string(what)); }

// ---- first octet -----------------------------------------------------------

constexpr std::uint8_t kMtiMask = 0x03;
constexpr std::uint8_t kMtiDeliver = 0x00;
constexpr std::uint8_t kMtiSubmit = 0x01;
constexpr std::uint8_t kBitMms = 0x04;  // DELIVER
constexpr std::uint8_t kBitRd = 0x04;   // SUBMIT
constexpr std::uint8_t kBitLp = 0x08;   // DELIVER
constexpr int kVpfShift = 3;            // SUBMIT, bits 4..3
constexpr std::uint8_t kBitSriSrr = 0x20;
constexpr std::uint8_t kBitUdhi = 0x40;
constexpr std::uint8_t kBitRp = 0x80;

Result<std::uint8_t> ReadFirstOctet(ByteReader& reader, std::uint8_t expectedMti) {
  static constexpr const char* kMtiNames[] = {"SMS-DELIVER", "SMS-SUBMIT", "SMS-STATUS-REPORT or SMS-COMMAND",
                                              "reserved"};
  std::uint8_t first = 0;
  if (!reader.ReadU8(&first)) return Fail(Field::kTpMti, "the PDU is empty");
  const std::uint8_t mti = first & kMtiMask;
  if (mti != expectedMti) {
    return Fail(Field::kTpMti, N(mti) + " (" + kMtiNames[mti] + ") where " + kMtiNames[expectedMti] + " (" +
                                   N(expectedMti) + ") was expected");
  }
  return first;
}

// ---- addresses -------------------------------------------------------------

// The digit of each semi-octet value; 0xF is the filler and no digit.
constexpr std::string_view kDigitChars = "0123456789*#abc";
constexpr std::uint8_t kFiller = 0xF;
constexpr std::uint8_t kTypeOfAddressExtension = 0x80;

Result<Address> ReadAddress(ByteReader& reader, Field field) {
  std::uint8_t length = 0;
  std::uint8_t typeOfAddress = 0;
  if (!reader.ReadU8(&length)) return EndsBefore(field, "the address length");
  if (!reader.ReadU8(&typeOfAddress)) return EndsBefore(field, "the type of address");
  Address address;
  address.typeOfNumber = static_cast<TypeOfNumber>((typeOfAddress >> 4) & 0x07);
  address.numberingPlan = static_cast<NumberingPlan>(typeOfAddress & 0x0F);
  const bool alphanumeric = address.typeOfNumber == TypeOfNumber::kAlphanumeric;
  if (length > kMaxAddressDigits) {
    return Fail(field, "address length " + N(length) + " exceeds " + N(kMaxAddressDigits) +
                           (alphanumeric ? " semi-octets" : " digits"));
  }
  const std::size_t octets = (length + 1u) / 2;
  ByteView value;
  if (!reader.ReadBytes(octets, &value)) {
    return Fail(field,
                "address length " + N(length) + " needs " + N(octets) + " octets, " + N(reader.Remaining()) + " left");
  }
  if (alphanumeric) {
    // Seven bits a septet in four-bit semi-octets: always fits the octets read.
    address.septets = UnpackSeptets(value, length * 4u / 7, 0).value_or(std::vector<std::uint8_t>{});
    return address;
  }
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t semiOctet = (i % 2 == 0) ? (value[i / 2] & 0x0F) : (value[i / 2] >> 4);
    if (semiOctet == kFiller) return Fail(field, "filler F as digit " + N(i + 1) + " of " + N(length));
    address.digits.push_back(kDigitChars[semiOctet]);
  }
  return address;
}

std::optional<Error> WriteAddress(Bytes& out, const Address& address, Field field) {
  const auto typeOfNumber = static_cast<std::uint8_t>(address.typeOfNumber);
  const auto numberingPlan = static_cast<std::uint8_t>(address.numberingPlan);
  if (typeOfNumber > 7) return Fail(field, "type of number " + N(typeOfNumber) + " is not 0..7");
  if (numberingPlan > 15) return Fail(field, "numbering plan " + N(numberingPlan) + " is not 0..15");
  const auto typeOfAddress = static_cast<std::uint8_t>(kTypeOfAddressExtension | (typeOfNumber << 4) | numberingPlan);

  if (address.typeOfNumber == TypeOfNumber::kAlphanumeric) {
    if (!address.digits.empty()) return Fail(field, "an alphanumeric address given as digits");
    if (address.septets.size() > kMaxAddressSeptets) {
      return Fail(field, N(address.septets.size()) + " septets exceed " + N(kMaxAddressSeptets));
    }
    for (std::size_t i = 0; i < address.septets.size(); ++i) {
      if (address.septets[i] > 0x7F) {
        return Fail(field, "septet " + N(i + 1) + " is " + HexOctet(address.septets[i]) + ", not 7-bit");
      }
    }
    out.push_back(static_cast<std::uint8_t>((7 * address.septets.size() + 3) / 4));
    out.push_back(typeOfAddress);
    const Bytes packed = PackSeptets(address.septets, 0);
    out.insert(out.end(), packed.begin(), packed.end());
    return std::nullopt;
  }

  if (!address.septets.empty()) return Fail(field, "a numeric address given as septets");
  if (address.digits.size() > kMaxAddressDigits) {
    return Fail(field, "address length " + N(address.digits.size()) + " exceeds " + N(kMaxAddressDigits) + " digits");
  }
  Bytes value((address.digits.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < address.digits.size(); ++i) {
    const char digit = address.digits[i];
    const std::size_t semiOctet = kDigitChars.find(digit);
    if (semiOctet == std::string_view::npos) {
      return Fail(field, Shown(digit) + " at position " + N(i + 1) + " is not a digit");
    }
    value[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? semiOctet : semiOctet << 4);
  }
  if (address.digits.size() % 2 != 0) value.back() |= kFiller << 4;
  out.push_back(static_cast<std::uint8_t>(address.digits.size()));
  out.push_back(typeOfAddress);
  out.insert(out.end(), value.begin(), value.end());
  return std::nullopt;
}

// ---- time stamps -----------------------------------------------------------

constexpr std::size_t kTimestampOctets = 7;
constexpr int kFirstYear = 1990;
constexpr int kLastYear = 2089;
constexpr std::uint8_t kZoneNegative = 0x08;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerQuarter = 900;

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, by
// whole 400-year eras (146097 days each) counted from 0000-03-01, so that
// a leap day ends its year.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil.
CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor) {
  return value / divisor - ((value % divisor != 0 && (value < 0) != (divisor < 0)) ? 1 : 0);
}

// Whether a stamp's fields are ones a TPDU can carry; the first one that is
// not, named.
std::optional<Error> CheckTimestamp(const Timestamp& stamp, Field field) {
  if (stamp.year < kFirstYear || stamp.year > kLastYear) {
    return Fail(field, "year " + std::to_string(stamp.year) + " is outside " + N(kFirstYear) + ".." + N(kLastYear));
  }
  if (stamp.month < 1 || stamp.month > 12) return Fail(field, "month " + std::to_string(stamp.month));
  if (stamp.day < 1 || stamp.day > DaysInMonth(stamp.year, stamp.month)) {
    return Fail(field, "day " + std::to_string(stamp.day) + " of " + std::to_string(stamp.year) + "-" +
                           std::to_string(stamp.month));
  }
  if (stamp.hour < 0 || stamp.hour > 23) return Fail(field, "hour " + std::to_string(stamp.hour));
  if (stamp.minute < 0 || stamp.minute > 59) return Fail(field, "minute " + std::to_string(stamp.minute));
  if (stamp.second < 0 || stamp.second > 59) return Fail(field, "second " + std::to_string(stamp.second));
  if (stamp.zoneQuarters < -kMaxZoneQuarters || stamp.zoneQuarters > kMaxZoneQuarters) {
    return Fail(field, "time zone " + std::to_string(stamp.zoneQuarters) + " quarter hours exceeds 14 hours");
  }
  return std::nullopt;
}

// Each octet holds two decimal digits, the first (tens) in the low nibble.
// The zone's low nibble also holds its sign, in bit 3.
Result<Timestamp> ReadTimestamp(ByteReader& reader, Field field) {
  static constexpr const char* kNames[] = {"year", "month", "day", "hour", "minute", "second", "time zone"};
  ByteView octets;
  if (!reader.ReadBytes(kTimestampOctets, &octets)) {
    return Fail(field, "needs " + N(kTimestampOctets) + " octets, " + N(reader.Remaining()) + " left");
  }
  int values[kTimestampOctets] = {};
  bool negativeZone = false;
  for (std::size_t i = 0; i < kTimestampOctets; ++i) {
    std::uint8_t tens = octets[i] & 0x0F;
    const std::uint8_t units = octets[i] >> 4;
    if (i == kTimestampOctets - 1) {
      negativeZone = (tens & kZoneNegative) != 0;
      tens &= ~kZoneNegative;
    }
    if (tens > 9 || units > 9) {
      return Fail(field, std::string(kNames[i]) + " " + HexOctet(octets[i]) + " is not two decimal digits");
    }
    values[i] = tens * 10 + units;
  }
  Timestamp stamp;
  stamp.year = values[0] + (values[0] >= kFirstYear % 100 ? 1900 : 2000);
  stamp.month = values[1];
  stamp.day = values[2];
  stamp.hour = values[3];
  stamp.minute = values[4];
  stamp.second = values[5];
  stamp.zoneQuarters = negativeZone ? -values[6] : values[6];
  if (std::optional<Error> error = CheckTimestamp(stamp, field)) return *error;
  return stamp;
}

std::optional<Error> WriteTimestamp(Bytes& out, const Timestamp& stamp, Field field) {
  if (std::optional<Error> error = CheckTimestamp(stamp, field)) return error;
  const int zone = stamp.zoneQuarters < 0 ? -stamp.zoneQuarters : stamp.zoneQuarters;
  const int values[kTimestampOctets] = {stamp.year % 100, stamp.month,  stamp.day, stamp.hour,
                                        stamp.minute,     stamp.second, zone};
  for (std::size_t i = 0; i < kTimestampOctets; ++i) {
    std::uint8_t octet = static_cast<std::uint8_t>((values[i] / 10) | ((values[i] % 10) << 4));
    if (i == kTimestampOctets - 1 && stamp.zoneQuarters < 0) octet |= kZoneNegative;
    out.push_back(octet);
  }
  return std::nullopt;
}

// ---- user data -------------------------------------------------------------

Result<UserData> ReadUserData(ByteReader& reader, bool udhi, std::uint8_t dcs) {
  std::uint8_t udl = 0;
  if (!reader.ReadU8(&udl)) return EndsBefore(Field::kTpUdl, "it");
  const BodyUnit unit = BodyUnitOf(DecodeDataCoding(dcs));
  const bool septets = unit == BodyUnit::kSeptet;
  if (septets && udl > kMaxUserDataSeptets) {
    return Fail(Field::kTpUdl, N(udl) + " septets exceed " + N(kMaxUserDataSeptets));
  }
  if (!septets && udl > kMaxUserDataOctets) {
    return Fail(Field::kTpUdl, N(udl) + " octets exceed " + N(kMaxUserDataOctets));
  }
  const std::size_t octets = septets ? BodyOctets(BodyUnit::kSeptet, udl) : udl;
  ByteView ud;
  if (!reader.ReadBytes(octets, &ud)) {
    return Fail(Field::kTpUd, "TP-UDL " + N(udl) + (septets ? " septets needs " : " octets needs ") + N(octets) +
                                  " octets, " + N(reader.Remaining()) + " left");
  }

  UserData data;
  std::size_t headerOctets = 0;
  std::size_t headerSeptets = 0;
  if (udhi) {
    if (udl == 0) return Fail(Field::kTpUdl, "0 leaves no room for the header TP-UDHI announces");
    headerOctets = 1u + ud[0];
    headerSeptets = gsm7::HeaderSeptets(headerOctets);
    if (septets && headerSeptets > udl) {
      return Fail(Field::kTpUd, "header of " + N(headerOctets) + " octets (" + N(headerSeptets) +
                                    " septets) exceeds TP-UDL " + N(udl));
    }
    if (!septets && headerOctets > udl) {
      return Fail(Field::kTpUd, "header of " + N(headerOctets) + " octets exceeds TP-UDL " + N(udl));
    }
    data.header.emplace(ud.begin() + 1, ud.begin() + static_cast<std::ptrdiff_t>(headerOctets));
  }

  // The header ends inside what TP-UDL covers (checked above), so the rest
  // holds the body.
  const ByteView rest = ud.subspan(headerOctets);
  if (septets) {
    const std::size_t count = udl - headerSeptets;
    const unsigned fillBits = gsm7::FillBits(headerOctets);
    const std::optional<std::vector<std::uint8_t>> body = UnpackSeptets(rest, count, fillBits);
    if (!body) return Fail(Field::kTpUd, "body of " + N(count) + " septets does not fit");  // cannot happen
    data.bodyLength = count;
    data.body = PackSeptets(*body, 0);
    return data;
  }
  if (unit == BodyUnit::kUcs2Character && rest.size() % 2 != 0) {
    return Fail(Field::kTpUd, "UCS-2 body of " + Octets(rest.size()) + " is not whole characters");
  }
  data.body.assign(rest.begin(), rest.end());
  data.bodyLength = unit == BodyUnit::kUcs2Character ? rest.size() / 2 : rest.size();
  return data;
}

std::optional<Error> WriteUserData(Bytes& out, const UserData& data, std::uint8_t dcs) {
  const BodyUnit unit = BodyUnitOf(DecodeDataCoding(dcs));
  const bool septets = unit == BodyUnit::kSeptet;
  const std::size_t limit = septets ? kMaxUserDataSeptets : kMaxUserDataOctets;
  const std::size_t headerOctets = data.header ? 1 + data.header->size() : 0;
  if (headerOctets > kMaxUserDataOctets) {
    return Fail(Field::kTpUd, "header of " + N(headerOctets) + " octets exceeds " + N(kMaxUserDataOctets));
  }
  // The body alone, in its own unit, before its size is worked out from it.
  const std::size_t bodyLimit = unit == BodyUnit::kUcs2Character ? kMaxUserDataOctets / 2 : limit;
  if (data.bodyLength > bodyLimit) {
    static constexpr const char* kUnitNames[] = {" septets", " octets", " characters"};
    return Fail(Field::kTpUdl,
                "body of " + N(data.bodyLength) + kUnitNames[static_cast<int>(unit)] + " exceeds " + N(bodyLimit));
  }
  const std::size_t bodyOctets = BodyOctets(unit, data.bodyLength);
  if (data.body.size() != bodyOctets) {
    return Fail(Field::kTpUd, "body of " + N(data.body.size()) + " octets for a length of " + N(data.bodyLength) +
                                  ", " + N(bodyOctets) + " expected");
  }
  const std::size_t headerUnits = septets && data.header ? gsm7::HeaderSeptets(headerOctets) : headerOctets;
  const std::size_t udl = headerUnits + (septets ? data.bodyLength : bodyOctets);
  if (udl > limit) {
    return Fail(Field::kTpUdl, N(udl) + (septets ? " septets" : " octets") + " with the header exceed " + N(limit));
  }

  out.push_back(static_cast<std::uint8_t>(udl));
  if (data.header) {
    out.push_back(static_cast<std::uint8_t>(data.header->size()));
    out.insert(out.end(), data.header->begin(), data.header->end());
  }
  if (septets) {
    const std::optional<std::vector<std::uint8_t>> body = UnpackSeptets(data.body, data.bodyLength, 0);
    if (!body) return Fail(Field::kTpUd, "body does not hold its septets");  // cannot happen: size checked
    const Bytes packed = PackSeptets(*body, data.header ? gsm7::FillBits(headerOctets) : 0);
    out.insert(out.end(), packed.begin(), packed.end());
  } else {
    out.insert(out.end(), data.body.begin(), data.body.end());
  }
  return std::nullopt;
}

std::optional<Error> ExpectEnd(const ByteReader& reader) {
  if (reader.AtEnd()) return std::nullopt;
  const std::size_t left = reader.Remaining();
  return Fail(Field::kTpUd, Octets(left) + (left == 1 ? " follows" : " follow") + " the user data");
}

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string_view FieldName(Field field) {
  switch (field) {
    case Field::kPdu: return "PDU";
    case Field::kTpMti: return "TP-MTI";
    case Field::kTpMr: return "TP-MR";
    case Field::kTpOa: return "TP-OA";
    case Field::kTpDa: return "TP-DA";
    case Field::kTpPid: return "TP-PID";
    case Field::kTpDcs: return "TP-DCS";
    case Field::kTpScts: return "TP-SCTS";
    case Field::kTpVp: return "TP-VP";
    case Field::kTpUdl: return "TP-UDL";
    case Field::kTpUd: return "TP-UD";
  }
  return "?";
}

std::string Error::Message() const { return std::string(FieldName(field)) + ": " + reason; }

// ---- hex text --------------------------------------------------------------

std::string FormatHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

Result<Bytes> ParseHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (digit(text[i]) < 0) return Fail(Field::kPdu, "character " + N(i + 1) + " is not a hex digit");
    if (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t') {
      return Fail(Field::kPdu, "hex digit " + N(i + 1) + " has no second digit");
    }
    if (digit(text[i + 1]) < 0) return Fail(Field::kPdu, "character " + N(i + 2) + " is not a hex digit");
    bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    i += 2;
  }
  return bytes;
}

// ---- time stamps -----------------------------------------------------------

std::int64_t ToUnixSeconds(const Timestamp& stamp) {
  return DaysFromCivil(stamp.year, stamp.month, stamp.day) * kSecondsPerDay + std::int64_t{stamp.hour} * 3600 +
         std::int64_t{stamp.minute} * 60 + stamp.second - std::int64_t{stamp.zoneQuarters} * kSecondsPerQuarter;
}

namespace {

// The broken-down form of an instant in a zone. REQUIRES: a year that fits
// an int (any instant of TimestampFromUnixSeconds's range, or of a stamp).
Timestamp BreakDown(std::int64_t utcSeconds, int zoneQuarters) {
  const std::int64_t local = utcSeconds + std::int64_t{zoneQuarters} * kSecondsPerQuarter;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const std::int64_t secondOfDay = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  Timestamp stamp;
  stamp.year = static_cast<int>(date.year);
  stamp.month = date.month;
  stamp.day = date.day;
  stamp.hour = static_cast<int>(secondOfDay / 3600);
  stamp.minute = static_cast<int>(secondOfDay / 60 % 60);
  stamp.second = static_cast<int>(secondOfDay % 60);
  stamp.zoneQuarters = zoneQuarters;
  return stamp;
}

// Far enough beyond 1990..2089 either way that any zone keeps an instant
// outside, and small enough that nothing overflows.
constexpr std::int64_t kFarSeconds = std::int64_t{1} << 40;

}  // namespace

Timestamp ToUtc(const Timestamp& stamp) { return BreakDown(ToUnixSeconds(stamp), 0); }

Result<Timestamp> TimestampFromUnixSeconds(std::int64_t utcSeconds, int zoneQuarters, Field field) {
  if (zoneQuarters < -kMaxZoneQuarters || zoneQuarters > kMaxZoneQuarters) {
    return Fail(field, "time zone " + std::to_string(zoneQuarters) + " quarter hours exceeds 14 hours");
  }
  if (utcSeconds < -kFarSeconds || utcSeconds > kFarSeconds) {
    return Fail(field, "time " + std::to_string(utcSeconds) + " is outside " + N(kFirstYear) + ".." + N(kLastYear));
  }
  const Timestamp stamp = BreakDown(utcSeconds, zoneQuarters);
  if (std::optional<Error> error = CheckTimestamp(stamp, field)) return *error;
  return stamp;
}

int DayOfWeek(int year, int month, int day) {
  // 1970-01-01 was a Thursday.
  const std::int64_t days = DaysFromCivil(year, month, day) + 4;
  return static_cast<int>(days - FloorDiv(days, 7) * 7);
}

// ---- data coding -----------------------------------------------------------

DataCoding DecodeDataCoding(std::uint8_t dcs) {
  DataCoding coding;
  const unsigned group = dcs >> 4;
  if (group <= 0x7) {
    // 00xx and 01xx: bit 5 compressed, bit 4 class present, bits 3..2 alphabet.
    coding.group = group <= 0x3 ? CodingGroup::kGeneral : CodingGroup::kAutomaticDeletion;
    coding.compressed = (dcs & 0x20) != 0;
    if ((dcs & 0x10) != 0) coding.messageClass = static_cast<MessageClass>(dcs & 0x03);
    switch ((dcs >> 2) & 0x03) {
      case 0: coding.alphabet = Alphabet::kGsm7Bit; break;
      case 1: coding.alphabet = Alphabet::kEightBit; break;
      case 2: coding.alphabet = Alphabet::kUcs2; break;
      default: coding.reservedCoding = true; break;
    }
  } else if (group <= 0xB) {
    coding.group = CodingGroup::kReserved;
    coding.reservedCoding = true;
  } else if (group == 0xF) {
    // Bit 3 reserved, bit 2 8-bit data, bits 1..0 the class.
    coding.group = CodingGroup::kDataCodingMessageClass;
    coding.alphabet = (dcs & 0x04) != 0 ? Alphabet::kEightBit : Alphabet::kGsm7Bit;
    coding.messageClass = static_cast<MessageClass>(dcs & 0x03);
  } else {
    // 1100, 1101, 1110: bit 3 active, bit 2 reserved, bits 1..0 the type.
    coding.group = group == 0xC   ? CodingGroup::kMessageWaitingDiscard
                   : group == 0xD ? CodingGroup::kMessageWaitingStore
                                  : CodingGroup::kMessageWaitingStoreUcs2;
    coding.alphabet = group == 0xE ? Alphabet::kUcs2 : Alphabet::kGsm7Bit;
    coding.indicationActive = (dcs & 0x08) != 0;
    coding.indicationType = static_cast<IndicationType>(dcs & 0x03);
  }
  return coding;
}

std::uint8_t DataCodingOctet(Alphabet alphabet, std::optional<MessageClass> messageClass) {
  std::uint8_t dcs = alphabet == Alphabet::kEightBit ? 0x04 : alphabet == Alphabet::kUcs2 ? 0x08 : 0x00;
  if (messageClass) dcs |= static_cast<std::uint8_t>(0x10 | (static_cast<std::uint8_t>(*messageClass) & 0x03));
  return dcs;
}

BodyUnit BodyUnitOf(const DataCoding& coding) {
  if (coding.compressed) return BodyUnit::kOctet;
  switch (coding.alphabet) {
    case Alphabet::kGsm7Bit: return BodyUnit::kSeptet;
    case Alphabet::kUcs2: return BodyUnit::kUcs2Character;
    case Alphabet::kEightBit: break;
  }
  return BodyUnit::kOctet;
}

std::size_t BodyOctets(BodyUnit unit, std::size_t length) {
  switch (unit) {
    case BodyUnit::kSeptet: return (7 * length + 7) / 8;
    case BodyUnit::kUcs2Character: return 2 * length;
    case BodyUnit::kOctet: break;
  }
  return length;
}

// ---- SMS-DELIVER -----------------------------------------------------------

Result<Deliver> DecodeDeliver(ByteView tpdu) {
  ByteReader reader(tpdu);
  const Result<std::uint8_t> first = ReadFirstOctet(reader, kMtiDeliver);
  if (!first) return first.error();
  Deliver deliver;
  deliver.moreMessagesToSend = (*first & kBitMms) == 0;
  deliver.loopPrevention = (*first & kBitLp) != 0;
  deliver.statusReportIndication = (*first & kBitSriSrr) != 0;
  deliver.replyPath = (*first & kBitRp) != 0;

  Result<Address> address = ReadAddress(reader, Field::kTpOa);
  if (!address) return address.error();
  deliver.originatingAddress = std::move(address).value();
  if (!reader.ReadU8(&deliver.protocolIdentifier)) return EndsBefore(Field::kTpPid, "it");
  if (!reader.ReadU8(&deliver.dataCodingScheme)) return EndsBefore(Field::kTpDcs, "it");
  const Result<Timestamp> stamp = ReadTimestamp(reader, Field::kTpScts);
  if (!stamp) return stamp.error();
  deliver.serviceCentreTimeStamp = *stamp;
  Result<UserData> data = ReadUserData(reader, (*first & kBitUdhi) != 0, deliver.dataCodingScheme);
  if (!data) return data.error();
  deliver.userData = std::move(data).value();
  if (std::optional<Error> error = ExpectEnd(reader)) return *error;
  return deliver;
}

Result<Bytes> EncodeDeliver(const Deliver& deliver) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(kMtiDeliver | (deliver.moreMessagesToSend ? 0 : kBitMms) |
                                          (deliver.loopPrevention ? kBitLp : 0) |
                                          (deliver.statusReportIndication ? kBitSriSrr : 0) |
                                          (deliver.userData.header ? kBitUdhi : 0) | (deliver.replyPath ? kBitRp : 0)));
  if (std::optional<Error> error = WriteAddress(out, deliver.originatingAddress, Field::kTpOa)) return *error;
  out.push_back(deliver.protocolIdentifier);
  out.push_back(deliver.dataCodingScheme);
  if (std::optional<Error> error = WriteTimestamp(out, deliver.serviceCentreTimeStamp, Field::kTpScts)) {
    return *error;
  }
  if (std::optional<Error> error = WriteUserData(out, deliver.userData, deliver.dataCodingScheme)) return *error;
  return out;
}

// ---- SMS-SUBMIT ------------------------------------------------------------

Result<Submit> DecodeSubmit(ByteView tpdu) {
  ByteReader reader(tpdu);
  const Result<std::uint8_t> first = ReadFirstOctet(reader, kMtiSubmit);
  if (!first) return first.error();
  Submit submit;
  submit.rejectDuplicates = (*first & kBitRd) != 0;
  submit.validityPeriod.format = static_cast<ValidityPeriodFormat>((*first >> kVpfShift) & 0x03);
  submit.statusReportRequest = (*first & kBitSriSrr) != 0;
  submit.replyPath = (*first & kBitRp) != 0;

  if (!reader.ReadU8(&submit.messageReference)) return EndsBefore(Field::kTpMr, "it");
  Result<Address> address = ReadAddress(reader, Field::kTpDa);
  if (!address) return address.error();
  submit.destinationAddress = std::move(address).value();
  if (!reader.ReadU8(&submit.protocolIdentifier)) return EndsBefore(Field::kTpPid, "it");
  if (!reader.ReadU8(&submit.dataCodingScheme)) return EndsBefore(Field::kTpDcs, "it");

  ValidityPeriod& period = submit.validityPeriod;
  switch (period.format) {
    case ValidityPeriodFormat::kNone: break;
    case ValidityPeriodFormat::kRelative:
      if (!reader.ReadU8(&period.relative)) return EndsBefore(Field::kTpVp, "it");
      break;
    case ValidityPeriodFormat::kAbsolute: {
      const Result<Timestamp> stamp = ReadTimestamp(reader, Field::kTpVp);
      if (!stamp) return stamp.error();
      period.absolute = *stamp;
      break;
    }
    case ValidityPeriodFormat::kEnhanced: {
      ByteView octets;
      if (!reader.ReadBytes(period.enhanced.size(), &octets)) {
        return Fail(Field::kTpVp, "needs " + N(period.enhanced.size()) + " octets, " + N(reader.Remaining()) + " left");
      }
      std::copy(octets.begin(), octets.end(), period.enhanced.begin());
      break;
    }
  }

  Result<UserData> data = ReadUserData(reader, (*first & kBitUdhi) != 0, submit.dataCodingScheme);
  if (!data) return data.error();
  submit.userData = std::move(data).value();
  if (std::optional<Error> error = ExpectEnd(reader)) return *error;
  return submit;
}

Result<Bytes> EncodeSubmit(const Submit& submit) {
  const ValidityPeriod& period = submit.validityPeriod;
  const auto format = static_cast<std::uint8_t>(period.format);
  if (format > 3) return Fail(Field::kTpVp, "validity period format " + N(format) + " is not 0..3");
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(kMtiSubmit | (submit.rejectDuplicates ? kBitRd : 0) | (format << kVpfShift) |
                                          (submit.statusReportRequest ? kBitSriSrr : 0) |
                                          (submit.userData.header ? kBitUdhi : 0) | (submit.replyPath ? kBitRp : 0)));
  out.push_back(submit.messageReference);
  if (std::optional<Error> error = WriteAddress(out, submit.destinationAddress, Field::kTpDa)) return *error;
  out.push_back(submit.protocolIdentifier);
  out.push_back(submit.dataCodingScheme);
  switch (period.format) {
    case ValidityPeriodFormat::kNone: break;
    case ValidityPeriodFormat::kRelative: out.push_back(period.relative); break;
    case ValidityPeriodFormat::kAbsolute:
      if (std::optional<Error> error = WriteTimestamp(out, period.absolute, Field::kTpVp)) return *error;
      break;
    case ValidityPeriodFormat::kEnhanced: out.insert(out.end(), period.enhanced.begin(), period.enhanced.end()); break;
  }
  if (std::optional<Error> error = WriteUserData(out, submit.userData, submit.dataCodingScheme)) return *error;
  return out;
}

}  // namespace tpdu
