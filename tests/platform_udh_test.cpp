// The platform's user data header unit: what each well-formed header says,
// which element and cause a malformed one is refused for (every case in a
// buffer of exactly its size, so that the address sanitizer catches a read
// past the end), the exact octets the builders write, and that whatever is
// built parses back to itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "platform/tpdu.h"
#include "platform/udh.h"

namespace {

using udh::Bytes;
using udh::Concatenation;
using udh::Header;
using udh::Ports;

Bytes Hex(const std::string& text) {
  tpdu::Result<Bytes> bytes = tpdu::ParseHex(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? bytes.value() : Bytes{};
}

// Parses a copy of exactly the header's size.
std::optional<udh::Malformed> ParseExact(const Bytes& header, Header* parsed) {
  const Bytes exact(header);
  return udh::Parse(udh::ByteView(exact.data(), exact.size()), parsed);
}

TEST(UdhParse, WellFormedHeaders) {
  const Ports ports{5000, 50000};
  const Concatenation concat8{0x2A, 8, 2, 1};
  const struct {
    const char* hex;
    Header expected;
  } cases[] = {
      {"", {}},
      {"00 03 2A 02 01 05 04 13 88 C3 50", {ports, concat8}},
      {"05 04 13 88 C3 50 00 03 2A 02 01", {ports, concat8}},
      {"08 04 12 34 03 02", {std::nullopt, Concatenation{0x1234, 16, 3, 2}}},
      {"04 02 10 20", {}},           // 8-bit ports: passed over
      {"04 05 01 02 03 04 05", {}},  // whatever it holds
      {"24 00 05 04 00 00 FF FF", {Ports{0, 65535}, std::nullopt}},
      // A later element of a kind overrides an earlier one; both
      // concatenation elements are one kind.
      {"05 04 00 01 00 02 05 04 00 03 00 04", {Ports{3, 4}, std::nullopt}},
      {"00 03 01 02 01 08 04 AB CD 05 04", {std::nullopt, Concatenation{0xABCD, 16, 5, 4}}},
      {"08 04 AB CD 05 04 00 03 01 02 01", {std::nullopt, Concatenation{1, 8, 2, 1}}},
  };
  for (const auto& c : cases) {
    Header parsed;
    parsed.ports = Ports{1, 1};  // reset by the parser
    const std::optional<udh::Malformed> malformed = ParseExact(Hex(c.hex), &parsed);
    EXPECT_FALSE(malformed.has_value()) << c.hex << ": " << (malformed ? malformed->reason : "");
    EXPECT_EQ(parsed, c.expected) << c.hex;
  }
}

TEST(UdhParse, MalformedElementsNameWhereAndWhy) {
  const struct {
    const char* hex;
    std::size_t offset;
    std::uint8_t iei;
    std::string reason;
  } cases[] = {
      {"05 03 13 88 C3", 0, 0x05, "length octet is not 4"},
      {"05 05 13 88 C3 50 00", 0, 0x05, "length octet is not 4"},
      {"00 04 2A 02 01 00", 0, 0x00, "length octet is not 3"},
      {"08 03 12 34 03", 0, 0x08, "length octet is not 4"},
      {"05 04 13 88 C3", 0, 0x05, "data runs past the end of the header"},
      {"00 03 2A 02", 0, 0x00, "data runs past the end of the header"},
      {"24 FF", 0, 0x24, "data runs past the end of the header"},
      {"05 04 13 88 C3 50 24", 6, 0x24, "no length octet"},
      {"24 00 00", 2, 0x00, "no length octet"},
      {"05", 0, 0x05, "no length octet"},
  };
  for (const auto& c : cases) {
    Header parsed;
    const std::optional<udh::Malformed> malformed = ParseExact(Hex(c.hex), &parsed);
    ASSERT_TRUE(malformed.has_value()) << c.hex;
    EXPECT_EQ(malformed->offset, c.offset) << c.hex;
    EXPECT_EQ(malformed->iei, c.iei) << c.hex;
    EXPECT_EQ(malformed->reason, c.reason) << c.hex;
  }
}

TEST(UdhParse, ARefusalKeepsWhatTheEarlierElementsGave) {
  Header parsed;
  ASSERT_TRUE(ParseExact(Hex("05 04 13 88 C3 50 00 04 2A 02 01 00"), &parsed).has_value());
  EXPECT_EQ(parsed, (Header{Ports{5000, 50000}, std::nullopt}));
}

TEST(UdhParse, NothingBeyondTheViewIsRead) {
  // The octet after the view would complete the element.
  const Bytes buffer = Hex("05 04 13 88 C3 50");
  Header parsed;
  EXPECT_TRUE(udh::Parse(udh::ByteView(buffer.data(), 5), &parsed).has_value());
  EXPECT_FALSE(parsed.ports.has_value());
  EXPECT_FALSE(udh::Parse(udh::ByteView(buffer.data(), 6), &parsed).has_value());
  EXPECT_EQ(parsed.ports, (Ports{5000, 50000}));
}

TEST(UdhBuild, ExactOctets) {
  const struct {
    Header header;
    const char* hex;
  } cases[] = {
      {{}, ""},
      {{Ports{5000, 0}, std::nullopt}, "05 04 13 88 00 00"},
      {{std::nullopt, Concatenation{0x2A, 8, 2, 1}}, "00 03 2A 02 01"},
      // An 8-bit reference carries the low octet only.
      {{std::nullopt, Concatenation{0x1234, 8, 3, 3}}, "00 03 34 03 03"},
      {{std::nullopt, Concatenation{0x1234, 16, 3, 3}}, "08 04 12 34 03 03"},
      {{Ports{0xFFFF, 0x0102}, Concatenation{7, 8, 255, 255}}, "05 04 FF FF 01 02 00 03 07 FF FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(udh::Build(c.header), Hex(c.hex)) << c.hex;
  EXPECT_EQ(udh::ElementOctets(udh::kApplicationPort16BitLength), 6u);
  EXPECT_EQ(udh::ElementOctets(udh::kConcatenated8BitReferenceLength), 5u);
  EXPECT_EQ(udh::HeaderOctets(0), 0u);
  EXPECT_EQ(udh::HeaderOctets(11), 12u);
}

TEST(UdhBuild, WhatIsBuiltParsesBackToItself) {
  std::mt19937 random(17);
  for (int round = 0; round < 2000; ++round) {
    Header header;
    if (random() % 2 != 0)
      header.ports = Ports{static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random())};
    if (random() % 2 != 0) {
      const bool b16 = random() % 2 != 0;
      header.concatenation = Concatenation{static_cast<std::uint16_t>(b16 ? random() & 0xFFFF : random() & 0xFF),
                                           static_cast<std::uint8_t>(b16 ? 16 : 8), static_cast<std::uint8_t>(random()),
                                           static_cast<std::uint8_t>(random())};
    }
    Header parsed;
    ASSERT_FALSE(ParseExact(udh::Build(header), &parsed).has_value()) << "round " << round;
    ASSERT_EQ(parsed, header) << "round " << round;
  }
}

}  // namespace
