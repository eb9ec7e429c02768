// The user data header of an SMS (3GPP TS 23.040, 9.2.3.24): the information
// elements this system reads and writes, the parser of a received header and
// the builders of the elements a sender puts in front of a segment. The SMS
// library, the daemon's send and receive sides and the tool's simulated
// network all use this one definition.
//
// A header here is its elements only, without the header-length octet: the
// radio's records carry that octet's value as a length field of its own.
//
// Contract:
// - Pure: no logging, no globals, no exceptions but std::bad_alloc from the
//   builders.
// - The header comes from the radio, so from anyone who can send an SMS.
//   Parse reads nothing outside the view it is given: every element's length
//   octet is checked to be there, and its data against the end of the header,
//   before anything of it is read.
// - Parse understands the two concatenation elements and the 16-bit
//   application port element; every other element (8-bit ports among them) is
//   passed over whatever it holds. What Build writes, Parse reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/coding.h"

namespace udh {

using coding::Bytes;
using coding::ByteView;

// ---- information element identifiers (9.2.3.24) ---------------------------

// Concatenated short messages, 8-bit reference number (9.2.3.24.1).
constexpr std::uint8_t kIeiConcatenated8BitReference = 0x00;
// Application port addressing scheme, 8 bit address (9.2.3.24.3).
constexpr std::uint8_t kIeiApplicationPort8Bit = 0x04;
// Application port addressing scheme, 16 bit address (9.2.3.24.4).
constexpr std::uint8_t kIeiApplicationPort16Bit = 0x05;
// Concatenated short messages, 16-bit reference number (9.2.3.24.8).
constexpr std::uint8_t kIeiConcatenated16BitReference = 0x08;

// The value of each element's length octet: the octets of its data.
constexpr std::uint8_t kConcatenated8BitReferenceLength = 3;   // reference, count, sequence
constexpr std::uint8_t kApplicationPort16BitLength = 4;        // destination, source
constexpr std::uint8_t kConcatenated16BitReferenceLength = 4;  // reference (2), count, sequence

// The octets an element with `dataLength` octets of data takes: its
// identifier and length octets included.
constexpr std::size_t ElementOctets(std::uint8_t dataLength) { return 2u + dataLength; }

// The octets a header of `elementOctets` takes in the user data, the
// header-length octet included; none without elements.
constexpr std::size_t HeaderOctets(std::size_t elementOctets) { return elementOctets == 0 ? 0 : elementOctets + 1; }

// ---- what a header says ----------------------------------------------------

struct Ports {
  std::uint16_t destination = 0;
  std::uint16_t source = 0;

  bool operator==(const Ports&) const = default;
};

struct Concatenation {
  std::uint16_t reference = 0;     // below 256 for an 8-bit reference
  std::uint8_t referenceBits = 8;  // 8 or 16: which element carries it
  std::uint8_t count = 0;          // the message's number of parts
  std::uint8_t sequence = 0;       // this part's number, from 1

  bool operator==(const Concatenation&) const = default;
};

struct Header {
  std::optional<Ports> ports;                  // the 16-bit port element
  std::optional<Concatenation> concatenation;  // either concatenation element

  bool operator==(const Header&) const = default;
};

// ---- parsing ---------------------------------------------------------------

// Why a header was refused: the element at `offset` (its identifier octet),
// with a fixed text for the cause.
struct Malformed {
  std::size_t offset = 0;
  std::uint8_t iei = 0;
  const char* reason = "";
};

// Parses the elements in `elements` into *header, which is reset first; a
// later element of a kind overrides an earlier one (the two concatenation
// elements are one kind). std::nullopt when every element is well formed,
// else the first malformed one: a known element whose length octet is not its
// own, or any element whose length octet is missing or whose data runs past
// the end. After a refusal *header holds what the elements before gave. An
// empty view is a header without elements.
std::optional<Malformed> Parse(ByteView elements, Header* header);

// ---- building --------------------------------------------------------------

// Appends the 16-bit application port element: 05 04, destination, source,
// each most significant octet first.
void AppendApplicationPorts16(Bytes& elements, const Ports& ports);

// Appends the concatenation element of `concatenation.referenceBits`: 08 04
// with the 16-bit reference for 16, else 00 03 with the reference's low 8
// bits; then the count and the sequence number.
void AppendConcatenation(Bytes& elements, const Concatenation& concatenation);

// The elements of `header`: the port element first, then the concatenation
// element, as the senders of this system write them.
Bytes Build(const Header& header);

}  // namespace udh
