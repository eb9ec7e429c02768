// The SMS-DELIVER TPDUs `ostrid radio deliver` builds from its options: a
// sender, a payload (GSM 7-bit text, UCS-2 text or 8-bit data), an optional
// application port, a time stamp, and a number of concatenated parts.
//
// Contract:
// - Pure: no I/O; every refusal is one line for the user that says what to
//   change.
// - The user data header holds the 16-bit application port element
//   (05 04 dst src) when a port is given, then, for more than one part, the
//   8-bit concatenation element (00 03 ref count seq, seq from 1).
// - N parts share the payload evenly, the first ones taking the extra
//   character, and never split a character: not a GSM escape from its code,
//   not a UCS-2 surrogate pair. Each part must fit one SMS with its header.
// - TP-PID is 0; TP-DCS 0x00, 0x08 or 0x04 for the three payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coding.h"
#include "platform/tpdu.h"

namespace simnet {

struct DeliverRequest {
  enum class Payload { kGsmText, kUcs2Text, kData };

  tpdu::Address sender;  // TP-OA, from ParseSender
  Payload payload = Payload::kGsmText;
  std::string text;                   // kGsmText, kUcs2Text: UTF-8
  coding::Bytes data;                 // kData
  std::optional<std::uint16_t> port;  // destination application port
  std::uint16_t sourcePort = 0;       // with a port
  tpdu::Timestamp time;               // TP-SCTS of every part
  std::uint32_t parts = 1;            // 1..255
  std::uint8_t reference = 1;         // the concatenation reference, for parts > 1
};

// The TP-OA of --from: "+digits" an international number, "digits" a
// national one (numbering plan E.164, at most 20 digits); anything else not
// beginning with "+" an alphanumeric sender (at most 11 septets of the GSM
// 7-bit alphabet).
bool ParseSender(std::string_view text, tpdu::Address* pAddress, std::string* pProblem);

// An ISO-8601 time with its zone, "2024-05-01T12:30:00Z" or
// "2024-05-01T12:30:00+02:00" (also "+0200" and "+02"), as TP-SCTS: the
// local time as written and its zone, which must be whole quarter hours of
// at most 14 hours. The year must be one TP-SCTS can carry (1990..2089).
bool ParseIsoTime(std::string_view text, tpdu::Timestamp* pStamp, std::string* pProblem);

// The parts of the request, in order. False with the problem when the text
// holds a character its alphabet cannot carry, the payload does not fit the
// parts, or the encoder refuses a field.
bool BuildDeliveries(const DeliverRequest& request, std::vector<coding::Bytes>* pTpdus, std::string* pProblem);

}  // namespace simnet
