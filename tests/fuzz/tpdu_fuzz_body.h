// One input through the TPDU codec, with the properties that must hold for
// any input: the input decoded as an SMS-DELIVER and as an SMS-SUBMIT, and
// as a septet count, fill bits and packed septets. Shared by the libFuzzer
// target and the bounded random test in tests/tpdu_test.cpp, so both check
// the same things. The body returns an empty string, or what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tpdu.h"

namespace tpdufuzz {

// A refusal names a field and gives a reason.
inline std::string CheckRefusal(const tpdu::Error& error) {
  const std::string message = error.Message();
  const std::string prefix = std::string(tpdu::FieldName(error.field)) + ": ";
  if (error.reason.empty() || message != prefix + error.reason || prefix == "?: ") {
    return "refusal without field or reason: \"" + message + "\"";
  }
  return "";
}

// What a decoder accepted is within what the fields can hold.
inline std::string CheckAddress(const tpdu::Address& address) {
  if (address.typeOfNumber == tpdu::TypeOfNumber::kAlphanumeric) {
    if (!address.digits.empty() || address.septets.size() > tpdu::kMaxAddressSeptets) return "alphanumeric address";
    for (std::uint8_t septet : address.septets) {
      if (septet > 0x7F) return "septet above 0x7F";
    }
    return "";
  }
  if (!address.septets.empty() || address.digits.size() > tpdu::kMaxAddressDigits) return "numeric address";
  return address.digits.find_first_not_of("0123456789*#abc") == std::string::npos ? "" : "address digit";
}

inline std::string CheckUserData(const tpdu::UserData& data, std::uint8_t dcs) {
  const tpdu::BodyUnit unit = tpdu::BodyUnitOf(tpdu::DecodeDataCoding(dcs));
  if (data.body.size() != tpdu::BodyOctets(unit, data.bodyLength)) return "body size does not match its length";
  if (data.header && data.header->size() + 1 > tpdu::kMaxUserDataOctets) return "header too long";
  if (unit == tpdu::BodyUnit::kSeptet) {
    if (data.bodyLength > tpdu::kMaxUserDataSeptets) return "body beyond 160 septets";
    // Repacked from bit 0: the bits after the last septet are zero.
    const std::size_t usedBits = 7 * data.bodyLength % 8;
    if (usedBits != 0 && (data.body.back() >> usedBits) != 0) return "trailing bits of a 7-bit body not zero";
  } else if (data.body.size() > tpdu::kMaxUserDataOctets) {
    return "body beyond 140 octets";
  }
  return "";
}

// Re-encoding what was decoded must work, give no more octets than were
// read, decode to the same fields, and encode again to the same octets; and
// it must be the input outside the ignored bits tpdu.h lists (CheckExact).
template <class Message, class Decode, class Encode>
std::string CheckRoundTrip(const Message& message, std::size_t inputSize, Decode decode, Encode encode) {
  const tpdu::Result<tpdu::Bytes> encoded = encode(message);
  if (!encoded) return "re-encoding refused: " + encoded.error().Message();
  if (encoded->size() > inputSize) return "re-encoding is longer than the input";
  const tpdu::Bytes exact(encoded->begin(), encoded->end());
  const tpdu::Result<Message> again = decode(tpdu::ByteView(exact));
  if (!again) return "re-encoded PDU refused: " + again.error().Message();
  if (!(*again == message)) return "re-encoded PDU decodes to other fields";
  const tpdu::Result<tpdu::Bytes> twice = encode(*again);
  if (!twice || *twice != exact) return "second encoding differs";
  return "";
}

// The input with what tpdu.h lists as ignored in a mask: octets the encoder
// must write back exactly, outside the set bits of `mask`. Built for an input
// its decoder accepted (so every length in it holds).
struct Masked {
  tpdu::Bytes bytes;
  tpdu::Bytes mask;

  void Add(std::uint8_t value, std::uint8_t ignored = 0) {
    bytes.push_back(value);
    mask.push_back(ignored);
  }
  // The input's octets [from, from + count), none ignored.
  void AddRun(tpdu::ByteView input, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count && from + i < input.size(); ++i) Add(input[from + i]);
  }
};

// Sets bits [from, to) of octets `first`.. of `masked`, bit 0 first.
inline void IgnoreBits(Masked& masked, std::size_t first, std::size_t from, std::size_t to) {
  for (std::size_t bit = from; bit < to && first + bit / 8 < masked.mask.size(); ++bit) {
    masked.mask[first + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

// An address at `pos`; returns the offset after it in the input.
inline std::size_t AddAddress(Masked& masked, tpdu::ByteView input, std::size_t pos) {
  const std::size_t length = input[pos];
  const std::size_t octets = (length + 1) / 2;
  const bool alphanumeric = ((input[pos + 1] >> 4) & 0x07) == static_cast<int>(tpdu::TypeOfNumber::kAlphanumeric);
  if (!alphanumeric) {
    masked.Add(input[pos]);
    masked.Add(input[pos + 1], 0x80);
    masked.AddRun(input, pos + 2, octets);
    if (length % 2 != 0) masked.mask.back() |= 0xF0;
    return pos + 2 + octets;
  }
  const std::size_t septets = length * 4 / 7;
  const std::size_t written = (7 * septets + 7) / 8;
  masked.Add(static_cast<std::uint8_t>((7 * septets + 3) / 4));
  masked.Add(input[pos + 1], 0x80);
  const std::size_t first = masked.bytes.size();
  masked.AddRun(input, pos + 2, written);
  IgnoreBits(masked, first, 7 * septets, 8 * written);
  return pos + 2 + octets;
}

// A time stamp at `pos`: a zone of 0 may carry either sign.
inline std::size_t AddStamp(Masked& masked, tpdu::ByteView input, std::size_t pos) {
  masked.AddRun(input, pos, 7);
  const std::uint8_t zone = input[pos + 6];
  if ((zone & 0xF7) == 0) masked.mask.back() |= 0x08;
  return pos + 7;
}

// TP-UDL and TP-UD at `pos`, up to the end of the input.
inline void AddUserData(Masked& masked, tpdu::ByteView input, std::size_t pos, bool udhi, std::uint8_t dcs) {
  const std::size_t udl = input[pos];
  const std::size_t first = masked.bytes.size() + 1;
  masked.AddRun(input, pos, input.size() - pos);
  if (tpdu::BodyUnitOf(tpdu::DecodeDataCoding(dcs)) != tpdu::BodyUnit::kSeptet) return;
  if (udhi) {
    const std::size_t headerOctets = 1 + input[pos + 1];
    IgnoreBits(masked, first, 8 * headerOctets, 7 * ((8 * headerOctets + 6) / 7));
  }
  IgnoreBits(masked, first, 7 * udl, 8 * (input.size() - pos - 1));
}

inline Masked MaskedDeliver(tpdu::ByteView input, const tpdu::Deliver& deliver) {
  Masked masked;
  masked.Add(input[0], 0x10);
  std::size_t pos = AddAddress(masked, input, 1);
  masked.AddRun(input, pos, 2);  // TP-PID, TP-DCS
  pos = AddStamp(masked, input, pos + 2);
  AddUserData(masked, input, pos, deliver.userData.header.has_value(), deliver.dataCodingScheme);
  return masked;
}

inline Masked MaskedSubmit(tpdu::ByteView input, const tpdu::Submit& submit) {
  Masked masked;
  masked.AddRun(input, 0, 2);  // the first octet, TP-MR
  std::size_t pos = AddAddress(masked, input, 2);
  masked.AddRun(input, pos, 2);  // TP-PID, TP-DCS
  pos += 2;
  switch (submit.validityPeriod.format) {
    case tpdu::ValidityPeriodFormat::kNone: break;
    case tpdu::ValidityPeriodFormat::kRelative: masked.AddRun(input, pos++, 1); break;
    case tpdu::ValidityPeriodFormat::kAbsolute: pos = AddStamp(masked, input, pos); break;
    case tpdu::ValidityPeriodFormat::kEnhanced:
      masked.AddRun(input, pos, 7);
      pos += 7;
      break;
  }
  AddUserData(masked, input, pos, submit.userData.header.has_value(), submit.dataCodingScheme);
  return masked;
}

// The re-encoding is the input outside the mask, octet for octet.
inline std::string CheckExact(const Masked& expected, const tpdu::Result<tpdu::Bytes>& encoded) {
  if (!encoded) return "re-encoding refused";
  if (encoded->size() != expected.bytes.size()) {
    return "re-encoding has " + std::to_string(encoded->size()) + " octets, not " +
           std::to_string(expected.bytes.size());
  }
  for (std::size_t i = 0; i < expected.bytes.size(); ++i) {
    if (((*encoded)[i] ^ expected.bytes[i]) & ~expected.mask[i] & 0xFF) {
      return "re-encoding differs outside the ignored bits at octet " + std::to_string(i);
    }
  }
  return "";
}

inline std::string DeliverOne(tpdu::ByteView pdu) {
  const tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(pdu);
  if (!deliver) return CheckRefusal(deliver.error());
  std::string fault = CheckAddress(deliver->originatingAddress);
  if (fault.empty()) fault = CheckUserData(deliver->userData, deliver->dataCodingScheme);
  if (fault.empty()) fault = CheckRoundTrip(*deliver, pdu.size(), tpdu::DecodeDeliver, tpdu::EncodeDeliver);
  if (fault.empty()) fault = CheckExact(MaskedDeliver(pdu, *deliver), tpdu::EncodeDeliver(*deliver));
  return fault.empty() ? "" : "SMS-DELIVER: " + fault;
}

inline std::string SubmitOne(tpdu::ByteView pdu) {
  const tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(pdu);
  if (!submit) return CheckRefusal(submit.error());
  std::string fault = CheckAddress(submit->destinationAddress);
  if (fault.empty()) fault = CheckUserData(submit->userData, submit->dataCodingScheme);
  if (fault.empty()) fault = CheckRoundTrip(*submit, pdu.size(), tpdu::DecodeSubmit, tpdu::EncodeSubmit);
  if (fault.empty()) fault = CheckExact(MaskedSubmit(pdu, *submit), tpdu::EncodeSubmit(*submit));
  return fault.empty() ? "" : "SMS-SUBMIT: " + fault;
}

// The first byte is a septet count, the low bits of the second the fill, the
// rest packed septets: unpacking must refuse exactly what does not fit, and
// what it unpacks must pack back to the bits it came from.
inline std::string SeptetsOne(const std::vector<std::uint8_t>& input) {
  if (input.size() < 2) return "";
  const std::size_t count = input[0];
  const unsigned fillBits = input[1] % 8;
  const tpdu::ByteView packed = tpdu::ByteView(input).subspan(2);
  const bool fits = fillBits <= 6 && fillBits + 7 * count <= 8 * packed.size();
  const auto septets = tpdu::UnpackSeptets(packed, count, fillBits);
  if (septets.has_value() != fits) return "septets: a fit misjudged";
  if (!septets) return "";
  if (septets->size() != count) return "septets: wrong count";
  const tpdu::Bytes repacked = tpdu::PackSeptets(*septets, fillBits);
  const std::size_t bits = fillBits + 7 * count;
  for (std::size_t bit = fillBits; bit < bits; ++bit) {
    if (((repacked[bit / 8] >> (bit % 8)) & 1) != ((packed[bit / 8] >> (bit % 8)) & 1)) {
      return "septets: repacking changed bit " + std::to_string(bit);
    }
  }
  return "";
}

// The whole body: the input, copied into storage of exactly its size so that
// the sanitizers see a read past its end, through every decoder.
inline std::string TpduOne(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> exact(data, data + size);
  const tpdu::ByteView pdu(exact);
  std::string fault = DeliverOne(pdu);
  if (fault.empty()) fault = SubmitOne(pdu);
  if (fault.empty() && tpdu::DecodeDeliver(pdu) && tpdu::DecodeSubmit(pdu)) fault = "both a DELIVER and a SUBMIT";
  if (fault.empty()) fault = SeptetsOne(exact);
  return fault;
}

}  // namespace tpdufuzz
