// Building the SMS-DELIVERs of `ostrid radio deliver` (see DeliverBuilder.h).
#include "network/DeliverBuilder.h"

#include "platform/gsm7_alphabet.h"
#include "platform/strings.h"
#include "platform/udh.h"

namespace simnet {
namespace {

constexpr std::uint32_t kMaxParts = 255;
constexpr std::size_t kPortElementOctets = udh::ElementOctets(udh::kApplicationPort16BitLength);
constexpr std::size_t kConcatElementOctets = udh::ElementOctets(udh::kConcatenated8BitReferenceLength);

// The payload as units (septets, or octets) and where each character starts,
// so that parts are cut between characters only.
struct Units {
  std::vector<std::uint8_t> units;
  std::vector<std::size_t> starts;  // one a character, then units.size()
  bool septets = false;
};

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool ToUnits(const DeliverRequest& request, Units* pUnits, std::string* pProblem) {
  Units& out = *pUnits;
  if (request.payload == DeliverRequest::Payload::kData) {
    out.units = request.data;
    for (std::size_t i = 0; i < out.units.size(); ++i) out.starts.push_back(i);
  } else {
    const std::u16string text = platform::Utf8ToUtf16(request.text);
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::size_t length = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]) ? 2 : 1;
      const std::u16string_view character(text.data() + i, length);
      out.starts.push_back(out.units.size());
      if (request.payload == DeliverRequest::Payload::kGsmText) {
        std::optional<std::vector<std::uint8_t>> septets = gsm7::TextToSeptets(character);
        if (!septets) {
          *pProblem = "the GSM 7-bit alphabet has no '" + platform::Utf16ToUtf8(character) +
                      "' (send the text as UCS-2 with --ucs2)";
          return false;
        }
        out.units.insert(out.units.end(), septets->begin(), septets->end());
      } else {
        for (char16_t unit : character) {
          out.units.push_back(static_cast<std::uint8_t>(unit >> 8));
          out.units.push_back(static_cast<std::uint8_t>(unit));
        }
      }
      i += length - 1;
    }
    out.septets = request.payload == DeliverRequest::Payload::kGsmText;
  }
  out.starts.push_back(out.units.size());
  return true;
}

// Octets of the user data header for `parts` parts, its length octet
// included; 0 when there is none.
std::size_t HeaderOctets(const DeliverRequest& request, std::uint32_t parts) {
  const std::size_t elements = (request.port ? kPortElementOctets : 0) + (parts > 1 ? kConcatElementOctets : 0);
  return elements == 0 ? 0 : elements + 1;
}

// Units one part holds beside a header of `headerOctets`.
std::size_t Capacity(const DeliverRequest& request, std::size_t headerOctets) {
  switch (request.payload) {
    case DeliverRequest::Payload::kGsmText: return (tpdu::kMaxUserDataOctets * 8 - headerOctets * 8) / 7;
    case DeliverRequest::Payload::kUcs2Text: return (tpdu::kMaxUserDataOctets - headerOctets) & ~std::size_t{1};
    case DeliverRequest::Payload::kData: break;
  }
  return tpdu::kMaxUserDataOctets - headerOctets;
}

// The first character of part `index` of `parts`: the characters shared
// evenly, the first parts taking one more.
std::size_t FirstCharacter(std::size_t characters, std::uint32_t parts, std::uint32_t index) {
  return (index * characters + parts - 1) / parts;
}

bool Fits(const DeliverRequest& request, const Units& units, std::uint32_t parts) {
  const std::size_t characters = units.starts.size() - 1;
  if (parts > 1 && characters < parts) return false;
  const std::size_t capacity = Capacity(request, HeaderOctets(request, parts));
  for (std::uint32_t i = 0; i < parts; ++i) {
    const std::size_t size = units.starts[FirstCharacter(characters, parts, i + 1)] -
                             units.starts[FirstCharacter(characters, parts, i)];
    if (size > capacity) return false;
  }
  return true;
}

int Digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// `count` decimal digits at text[*pPos], moving past them.
bool Number(std::string_view text, std::size_t* pPos, std::size_t count, int* pValue) {
  if (*pPos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = Digit(text[*pPos + i]);
    if (digit < 0) return false;
    value = value * 10 + digit;
  }
  *pPos += count;
  *pValue = value;
  return true;
}

bool Literal(std::string_view text, std::size_t* pPos, char c) {
  if (*pPos >= text.size() || text[*pPos] != c) return false;
  ++*pPos;
  return true;
}

}  // namespace

bool ParseSender(std::string_view text, tpdu::Address* pAddress, std::string* pProblem) {
  tpdu::Address address;
  if (text.empty()) {
    *pProblem = "--from needs an address";
    return false;
  }
  const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  const bool bNumeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (text[0] == '+' && !bNumeric) {
    *pProblem = "--from '" + std::string(text) + "' is no international number (digits only after +)";
    return false;
  }
  if (bNumeric) {
    if (digits.size() > tpdu::kMaxAddressDigits) {
      *pProblem = "--from '" + std::string(text) + "' has more than " + std::to_string(tpdu::kMaxAddressDigits) +
                  " digits";
      return false;
    }
    address.typeOfNumber = text[0] == '+' ? tpdu::TypeOfNumber::kInternational : tpdu::TypeOfNumber::kNational;
    address.numberingPlan = tpdu::NumberingPlan::kIsdnTelephone;
    address.digits = std::string(digits);
  } else {
    std::optional<std::vector<std::uint8_t>> septets = gsm7::TextToSeptets(platform::Utf8ToUtf16(text));
    if (!septets) {
      *pProblem = "--from '" + std::string(text) + "' holds a character the GSM 7-bit alphabet has not";
      return false;
    }
    if (septets->size() > tpdu::kMaxAddressSeptets) {
      *pProblem = "--from '" + std::string(text) + "' is longer than an alphanumeric sender may be (" +
                  std::to_string(tpdu::kMaxAddressSeptets) + " GSM characters)";
      return false;
    }
    address.typeOfNumber = tpdu::TypeOfNumber::kAlphanumeric;
    address.numberingPlan = tpdu::NumberingPlan::kUnknown;
    address.septets = std::move(*septets);
  }
  *pAddress = std::move(address);
  return true;
}

bool ParseIsoTime(std::string_view text, tpdu::Timestamp* pStamp, std::string* pProblem) {
  const std::string bad = "bad --time '" + std::string(text) + "'";
  tpdu::Timestamp stamp;
  std::size_t pos = 0;
  const bool bShape = Number(text, &pos, 4, &stamp.year) && Literal(text, &pos, '-') &&
                      Number(text, &pos, 2, &stamp.month) && Literal(text, &pos, '-') &&
                      Number(text, &pos, 2, &stamp.day) && Literal(text, &pos, 'T') &&
                      Number(text, &pos, 2, &stamp.hour) && Literal(text, &pos, ':') &&
                      Number(text, &pos, 2, &stamp.minute) && Literal(text, &pos, ':') &&
                      Number(text, &pos, 2, &stamp.second);
  if (!bShape) {
    *pProblem = bad + " (ISO-8601 with a zone, such as 2024-05-01T12:30:00Z or 2024-05-01T12:30:00+02:00)";
    return false;
  }
  int zoneMinutes = 0;
  if (!Literal(text, &pos, 'Z')) {
    const int sign = Literal(text, &pos, '+') ? 1 : Literal(text, &pos, '-') ? -1 : 0;
    int hours = 0, minutes = 0;
    if (sign == 0 || !Number(text, &pos, 2, &hours)) {
      *pProblem = bad + " (it needs a zone: Z or +hh:mm)";
      return false;
    }
    if (pos < text.size()) {
      Literal(text, &pos, ':');
      if (!Number(text, &pos, 2, &minutes)) {
        *pProblem = bad + " (it needs a zone: Z or +hh:mm)";
        return false;
      }
    }
    zoneMinutes = sign * (hours * 60 + minutes);
  }
  if (pos != text.size()) {
    *pProblem = bad + " (nothing may follow the zone)";
    return false;
  }
  if (zoneMinutes % 15 != 0 || zoneMinutes / 15 > tpdu::kMaxZoneQuarters ||
      zoneMinutes / 15 < -tpdu::kMaxZoneQuarters) {
    *pProblem = bad + " (the zone must be whole quarter hours, at most 14:00)";
    return false;
  }
  stamp.zoneQuarters = zoneMinutes / 15;
  tpdu::Result<tpdu::Timestamp> checked = tpdu::TimestampFromUnixSeconds(tpdu::ToUnixSeconds(stamp),
                                                                         stamp.zoneQuarters);
  if (!checked) {
    *pProblem = bad + " (" + checked.error().reason + ")";
    return false;
  }
  if (!(*checked == stamp)) {
    *pProblem = bad + " (no such date or time)";
    return false;
  }
  *pStamp = stamp;
  return true;
}

bool BuildDeliveries(const DeliverRequest& request, std::vector<coding::Bytes>* pTpdus, std::string* pProblem) {
  const bool bData = request.payload == DeliverRequest::Payload::kData;
  const char* what = bData ? "the data" : "the text";
  const char* unit = request.payload == DeliverRequest::Payload::kGsmText ? "septets" : "octets";
  if (request.parts < 1 || request.parts > kMaxParts) {
    *pProblem = "--parts must be 1 to " + std::to_string(kMaxParts);
    return false;
  }
  Units units;
  if (!ToUnits(request, &units, pProblem)) return false;
  const std::size_t characters = units.starts.size() - 1;
  if (request.parts > 1 && characters < request.parts) {
    *pProblem = "--parts " + std::to_string(request.parts) + " needs " + what + " to have at least " +
                std::to_string(request.parts) + (bData ? " octets" : " characters");
    return false;
  }
  if (!Fits(request, units, request.parts)) {
    std::uint32_t needed = request.parts + 1;
    while (needed <= kMaxParts && !Fits(request, units, needed)) ++needed;
    const std::size_t capacity = Capacity(request, HeaderOctets(request, request.parts));
    *pProblem = std::string(what) + " does not fit in " + std::to_string(request.parts) +
                (request.parts == 1 ? " SMS" : " parts") + " of " + std::to_string(capacity) + " " + unit +
                (needed <= kMaxParts ? " (use --parts " + std::to_string(needed) + ")"
                                     : " (it is too long even for " + std::to_string(kMaxParts) + " parts)");
    return false;
  }

  std::vector<coding::Bytes> tpdus;
  for (std::uint32_t i = 0; i < request.parts; ++i) {
    coding::Bytes header;
    if (request.port) {
      header.insert(header.end(), {udh::kIeiApplicationPort16Bit, udh::kApplicationPort16BitLength});
      coding::AppendFixed16BE(header, *request.port);
      coding::AppendFixed16BE(header, request.sourcePort);
    }
    if (request.parts > 1) {
      header.insert(header.end(),
                    {udh::kIeiConcatenated8BitReference, udh::kConcatenated8BitReferenceLength, request.reference,
                     static_cast<std::uint8_t>(request.parts), static_cast<std::uint8_t>(i + 1)});
    }
    const std::size_t first = units.starts[FirstCharacter(characters, request.parts, i)];
    const std::size_t end = units.starts[FirstCharacter(characters, request.parts, i + 1)];
    const std::vector<std::uint8_t> part(units.units.begin() + static_cast<std::ptrdiff_t>(first),
                                         units.units.begin() + static_cast<std::ptrdiff_t>(end));

    tpdu::Deliver deliver;
    deliver.originatingAddress = request.sender;
    deliver.serviceCentreTimeStamp = request.time;
    tpdu::UserData& data = deliver.userData;
    if (!header.empty()) data.header = header;
    switch (request.payload) {
      case DeliverRequest::Payload::kGsmText:
        deliver.dataCodingScheme = tpdu::DataCodingOctet(tpdu::Alphabet::kGsm7Bit);
        data.body = tpdu::PackSeptets(part);
        data.bodyLength = part.size();
        break;
      case DeliverRequest::Payload::kUcs2Text:
        deliver.dataCodingScheme = tpdu::DataCodingOctet(tpdu::Alphabet::kUcs2);
        data.body = part;
        data.bodyLength = part.size() / 2;
        break;
      case DeliverRequest::Payload::kData:
        deliver.dataCodingScheme = tpdu::DataCodingOctet(tpdu::Alphabet::kEightBit);
        data.body = part;
        data.bodyLength = part.size();
        break;
    }
    tpdu::Result<coding::Bytes> bytes = tpdu::EncodeDeliver(deliver);
    if (!bytes) {
      *pProblem = bytes.error().Message();
      return false;
    }
    tpdus.push_back(std::move(bytes).value());
  }
  *pTpdus = std::move(tpdus);
  return true;
}

}  // namespace simnet
