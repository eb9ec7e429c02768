// The platform's GSM 7-bit codec where its callers differ: the two
// repertoires (the standard one of the SMS library, the TPDU codec and the
// tool; the daemon's, without the form feed and with U+0000 sent as a space)
// unit by unit over all of UTF-16, the two receivers' readings of the same
// septets, and the packing primitives the decoders and the TPDU codec share.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gsm7_alphabet.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/WString.h"

namespace {

using Septets = std::vector<std::uint8_t>;

std::optional<Septets> Encoded(char16_t unit, gsm7::Repertoire repertoire) {
  std::uint8_t septets[2] = {0xEE, 0xEE};
  const std::size_t count = gsm7::EncodeUnit(unit, septets, repertoire);
  if (count == 0) return std::nullopt;
  return Septets(septets, septets + count);
}

TEST(Gsm7Repertoire, WhereTheStandardAndTheDaemonsDiffer) {
  const gsm7::Repertoire standard = gsm7::kStandardRepertoire;
  const gsm7::Repertoire daemon = kGsm7BitCodecRepertoire;
  const struct {
    const char* name;
    char16_t unit;
    std::optional<Septets> standard;
    std::optional<Septets> daemon;
  } cases[] = {
      {"@", u'@', Septets{0x00}, Septets{0x00}},
      {"capital C cedilla", u'\u00C7', Septets{0x09}, Septets{0x09}},
      {"small c cedilla", u'\u00E7', std::nullopt, std::nullopt},
      {"euro sign", u'\u20AC', Septets{0x1B, 0x65}, Septets{0x1B, 0x65}},
      {"form feed", u'\f', Septets{0x1B, 0x0A}, std::nullopt},
      {"U+0000", u'\0', std::nullopt, Septets{0x20}},
      {"U+FFFF, the escape's slot", u'\uFFFF', std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded(c.unit, standard), c.standard) << c.name;
    EXPECT_EQ(Encoded(c.unit, daemon), c.daemon) << c.name;
  }
}

// The daemons is the standard one without the form feed and with aspace for zero.
TEST(Gsm7Repertoire, DaemonsIsStandardLessFormFeed) {
  for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
    const auto unit = static_cast<char16_t>(u);
    const std::optional<Septets> standard = Encoded(unit, gsm7::kStandardRepertoire);
    std::optional<Septets> expected = standard;
    if (unit == u'\f') expected = std::nullopt;
    if (unit == u'\0') expected = Septets{0x20};
    ASSERT_EQ(Encoded(unit, kGsm7BitCodecRepertoire), expected) << std::hex << u;
    ASSERT_EQ(gsm7::SeptetCount(unit, kGsm7BitCodecRepertoire), expected ? expected->size() : 0u) << std::hex << u;
    ASSERT_EQ(gsm7::SentUnit(unit, kGsm7BitCodecRepertoire), unit == u'\0' ? u' ' : unit) << std::hex << u;
    ASSERT_EQ(gsm7::SentUnit(unit), unit) << std::hex << u;
  }
  EXPECT_TRUE(gsm7::IsEncodable(u"a\f"));
  EXPECT_FALSE(gsm7::IsEncodable(u"a\f", kGsm7BitCodecRepertoire));
  EXPECT_FALSE(gsm7::IsEncodable(std::u16string(1, u'\0')));
  EXPECT_TRUE(gsm7::IsEncodable(std::u16string(1, u'\0'), kGsm7BitCodecRepertoire));
  EXPECT_EQ(gsm7::TextToSeptets(u"\f\u20ACa"), (Septets{0x1B, 0x0A, 0x1B, 0x65, 0x61}));
  EXPECT_FALSE(gsm7::TextToSeptets(u"\f\u20ACa", kGsm7BitCodecRepertoire));
}

// The daemon's decoder (utils/Gsm7BitCodec.h) of `count` packed septets, and
// the platform's reading of the same septet values.
std::u16string DaemonReads(const Septets& septets, int count) {
  const std::vector<std::uint8_t> packed = gsm7::PackSeptets(septets);
  ByteArray input(packed.data(), static_cast<int>(packed.size()));
  std::u16string text;
  RefWString output(text);
  Gsm7BitDecode(input, count, output);
  return text;
}

TEST(Gsm7Receivers, WhereTheyReadTheSameSeptetsDifferently) {
  const struct {
    const char* name;
    Septets septets;
    int count;  // of them, for the daemon's decoder
    std::u16string platform;
    std::u16string daemon;
  } cases[] = {
      {"letters", {0x61, 0x62}, 2, u"ab", u"ab"},
      {"an extension character", {0x1B, 0x65}, 2, u"\u20AC", u"\u20AC"},
      // 23.038's receiver rule against the daemon's drop with a WARN line.
      {"the form feed", {0x61, 0x1B, 0x0A}, 3, u"a\f", u"a"},
      {"an unknown extension code", {0x1B, 0x41}, 2, u"A", u""},
      {"two escapes", {0x1B, 0x1B, 0x61}, 3, u" a", u"a"},
      // The daemon takes the follower of a last escape from the bits after.
      {"an escape that ends the septets", {0x61, 0x1B, 0x65}, 2, u"a ", u"a\u20AC"},
  };
  for (const auto& c : cases) {
    const Septets counted(c.septets.begin(), c.septets.begin() + c.count);
    EXPECT_EQ(gsm7::SeptetsToText(counted), c.platform) << c.name;
    EXPECT_EQ(DaemonReads(c.septets, c.count), c.daemon) << c.name;
  }
  EXPECT_EQ(gsm7::ExtensionUnit(0x0A), u'\f');
  EXPECT_EQ(gsm7::ExtensionUnit(0x0A, kGsm7BitCodecRepertoire), std::nullopt);
  EXPECT_EQ(gsm7::ExtensionUnit(0x1B), std::nullopt);
  EXPECT_EQ(gsm7::ExtensionUnit(0x65, kGsm7BitCodecRepertoire), u'\u20AC');
}

TEST(Gsm7Packing, HeaderSeptetsAndFillBits) {
  const struct {
    std::size_t headerOctets;
    std::size_t septets;
    unsigned fillBits;
  } cases[] = {
      {0, 0, 0}, {1, 2, 6}, {6, 7, 1}, {7, 8, 0}, {8, 10, 6}, {12, 14, 2}, {13, 15, 1}, {140, 160, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gsm7::HeaderSeptets(c.headerOctets), c.septets) << c.headerOctets;
    EXPECT_EQ(gsm7::FillBits(c.headerOctets), c.fillBits) << c.headerOctets;
  }
}

TEST(Gsm7Packing, SeptetAtBitReadsZerosPastTheEndAndNothingBeyondIt) {
  const std::vector<std::uint8_t> one = {0xFF};
  EXPECT_EQ(gsm7::SeptetAtBit(one, 0), 0x7F);
  EXPECT_EQ(gsm7::SeptetAtBit(one, 1), 0x7F);
  EXPECT_EQ(gsm7::SeptetAtBit(one, 7), 0x01);  // one bit inside, six past the end
  EXPECT_EQ(gsm7::SeptetAtBit(one, 8), std::nullopt);
  EXPECT_EQ(gsm7::SeptetAtBit({}, 0), std::nullopt);
  const std::vector<std::uint8_t> hello = {0xE8, 0x32, 0x9B, 0xFD, 0x06};
  const Septets expected = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(gsm7::SeptetAtBit(hello, 7 * i), expected[i]) << i;
  EXPECT_EQ(gsm7::PackSeptets(expected), hello);
  EXPECT_EQ(gsm7::UnpackSeptets(hello, 5), expected);
}

}  // namespace
