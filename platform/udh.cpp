#include "platform/udh.h"

namespace udh {

namespace {

// Reads the data of one known element; REQUIRES: `data` holds exactly the
// element's length octet's value in octets, checked by the caller.
void ReadPorts(ByteView data, Header* header) {
  header->ports = Ports{coding::DecodeFixed16BE(data.data()), coding::DecodeFixed16BE(data.data() + 2)};
}

void ReadConcatenation8(ByteView data, Header* header) {
  header->concatenation = Concatenation{data[0], 8, data[1], data[2]};
}

void ReadConcatenation16(ByteView data, Header* header) {
  header->concatenation = Concatenation{coding::DecodeFixed16BE(data.data()), 16, data[2], data[3]};
}

}  // namespace

std::optional<Malformed> Parse(ByteView elements, Header* header) {
  *header = Header();
  coding::ByteReader reader(elements);
  while (!reader.AtEnd()) {
    const std::size_t offset = reader.Position();
    std::uint8_t iei = 0;
    std::uint8_t length = 0;
    ByteView data;
    reader.ReadU8(&iei);  // cannot fail: not at the end
    if (!reader.ReadU8(&length)) return Malformed{offset, iei, "no length octet"};
    if (!reader.ReadBytes(length, &data)) return Malformed{offset, iei, "data runs past the end of the header"};
    switch (iei) {
      case kIeiConcatenated8BitReference:
        if (length != kConcatenated8BitReferenceLength) return Malformed{offset, iei, "length octet is not 3"};
        ReadConcatenation8(data, header);
        break;
      case kIeiConcatenated16BitReference:
        if (length != kConcatenated16BitReferenceLength) return Malformed{offset, iei, "length octet is not 4"};
        ReadConcatenation16(data, header);
        break;
      case kIeiApplicationPort16Bit:
        if (length != kApplicationPort16BitLength) return Malformed{offset, iei, "length octet is not 4"};
        ReadPorts(data, header);
        break;
      default: break;  // kIeiApplicationPort8Bit and every other element: passed over
    }
  }
  return std::nullopt;
}

void AppendApplicationPorts16(Bytes& elements, const Ports& ports) {
  elements.push_back(kIeiApplicationPort16Bit);
  elements.push_back(kApplicationPort16BitLength);
  coding::AppendFixed16BE(elements, ports.destination);
  coding::AppendFixed16BE(elements, ports.source);
}

void AppendConcatenation(Bytes& elements, const Concatenation& concatenation) {
  if (concatenation.referenceBits == 16) {
    elements.push_back(kIeiConcatenated16BitReference);
    elements.push_back(kConcatenated16BitReferenceLength);
    coding::AppendFixed16BE(elements, concatenation.reference);
  } else {
    elements.push_back(kIeiConcatenated8BitReference);
    elements.push_back(kConcatenated8BitReferenceLength);
    elements.push_back(static_cast<std::uint8_t>(concatenation.reference & 0xFF));
  }
  elements.push_back(concatenation.count);
  elements.push_back(concatenation.sequence);
}

Bytes Build(const Header& header) {
  Bytes elements;
  if (header.ports) AppendApplicationPorts16(elements, *header.ports);
  if (header.concatenation) AppendConcatenation(elements, *header.concatenation);
  return elements;
}

}  // namespace udh
