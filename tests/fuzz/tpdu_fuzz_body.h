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
// read, decode to the same fields, and encode again to the same octets.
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

inline std::string DeliverOne(tpdu::ByteView pdu) {
  const tpdu::Result<tpdu::Deliver> deliver = tpdu::DecodeDeliver(pdu);
  if (!deliver) return CheckRefusal(deliver.error());
  std::string fault = CheckAddress(deliver->originatingAddress);
  if (fault.empty()) fault = CheckUserData(deliver->userData, deliver->dataCodingScheme);
  if (fault.empty()) fault = CheckRoundTrip(*deliver, pdu.size(), tpdu::DecodeDeliver, tpdu::EncodeDeliver);
  return fault.empty() ? "" : "SMS-DELIVER: " + fault;
}

inline std::string SubmitOne(tpdu::ByteView pdu) {
  const tpdu::Result<tpdu::Submit> submit = tpdu::DecodeSubmit(pdu);
  if (!submit) return CheckRefusal(submit.error());
  std::string fault = CheckAddress(submit->destinationAddress);
  if (fault.empty()) fault = CheckUserData(submit->userData, submit->dataCodingScheme);
  if (fault.empty()) fault = CheckRoundTrip(*submit, pdu.size(), tpdu::DecodeSubmit, tpdu::EncodeSubmit);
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
