// The text primitives of platform/strings.h: the UTF-16 decoding step, the
// UTF-8 encoder and the ASCII case rule. (The whole-string conversions are
// tested with the files in platform_files_test.cpp.)
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/strings.h"

namespace {

std::string Hex(const std::u16string& units) {
  std::string out;
  char digits[8];
  for (char16_t unit : units) {
    std::snprintf(digits, sizeof digits, "%04X ", static_cast<unsigned>(unit));
    out += digits;
  }
  return out;
}

TEST(DecodeUtf16At, OneCodePointFromTheUnitsGiven) {
  struct Case {
    std::u16string units;  // exactly the units readable
    char32_t expected;
    std::size_t consumed;
    bool wellFormed;  // all of the units
  };
  const Case cases[] = {
      {u"A", U'A', 1, true},
      {u"\u00E9", 0xE9, 1, true},
      {u"\uFFFD", 0xFFFD, 1, true},           // a replacement character that was there
      {{0xD83D, 0xDE00}, 0x1F600, 2, true},   // a pair
      {{0xD800, 0xDC00}, 0x10000, 2, true},   // the lowest pair
      {{0xDBFF, 0xDFFF}, 0x10FFFF, 2, true},  // the highest pair
      {{0xD83D}, 0xFFFD, 1, false},           // high surrogate at the end of the units
      {{0xD83D, u'A'}, 0xFFFD, 1, false},     // high surrogate before a plain unit
      {{0xD83D, 0xD83D}, 0xFFFD, 1, false},   // high surrogate before another
      {{0xDE00, 0xD83D}, 0xFFFD, 1, false},   // low surrogate first
      {{0xD83D, 0}, 0xFFFD, 1, false},        // high surrogate before a terminator
      {{0xE000, 0xDC00}, 0xE000, 1, false},   // just above the surrogates, then a lone low one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.units));
    // Exact-size storage, so a read past the units given is caught by the
    // address sanitizer.
    auto storage = std::make_unique<char16_t[]>(c.units.size());
    std::copy(c.units.begin(), c.units.end(), storage.get());
    std::size_t consumed = 0;
    EXPECT_EQ(c.expected, platform::DecodeUtf16At(storage.get(), c.units.size(), &consumed));
    EXPECT_EQ(c.consumed, consumed);
    EXPECT_EQ(c.wellFormed, platform::IsWellFormedUtf16(c.units));
  }
}

TEST(DecodeUtf16At, ZeroTerminatedTextMayAlwaysOfferTwoUnits) {
  const char16_t text[] = {u'a', 0xD83D, 0xDE00, 0xDC00, 0xD83D, 0};
  std::u16string decoded;
  std::u32string cps;
  for (std::size_t i = 0; text[i] != 0;) {
    std::size_t consumed = 0;
    cps.push_back(platform::DecodeUtf16At(text + i, 2, &consumed));
    i += consumed;
  }
  EXPECT_EQ((std::u32string{U'a', 0x1F600, 0xFFFD, 0xFFFD}), cps);
}

TEST(EncodeUtf8, EveryLengthAndItsEdges) {
  struct Case {
    char32_t cp;
    std::string utf8;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7F"},           {0x80, "\xC2\x80"},       {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFD, "\xEF\xBF\xBD"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0xD800, "\xEF\xBF\xBD"},  // a surrogate is no code point
      {0x110000, "\xEF\xBF\xBD"},                                // nor is anything above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    char out[platform::kMaxUtf8Bytes];
    std::size_t length = platform::EncodeUtf8(c.cp, out);
    EXPECT_EQ(c.utf8, std::string(out, length));
    EXPECT_EQ(c.utf8.size(), platform::Utf8Length(c.cp));
  }
}

TEST(FoldAsciiCase, LowersAsciiLettersOnly) {
  struct Case {
    std::u16string text;
    std::u16string folded;
  };
  const Case cases[] = {
      {u"", u""},
      {u"OstridWindowClass", u"ostridwindowclass"},
      {u"AZaz09", u"azaz09"},
      {u"@[`{", u"@[`{"},                              // the neighbours of A-Z and a-z
      {u"\u00C9\u0130\uFF21", u"\u00C9\u0130\uFF21"},  // non-ASCII capitals stay
      {{0xD83D, u'Q'}, {0xD83D, u'q'}},                // unit by unit, whatever the units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.text));
    EXPECT_EQ(c.folded, platform::FoldAsciiCase(c.text));
    EXPECT_TRUE(platform::EqualIgnoringAsciiCase(c.text, c.folded));
  }
}

TEST(FoldAsciiCase, NarrowTextFollowsTheSameRule) {
  static_assert(platform::FoldAsciiCase(u'Q') == u'q' && platform::FoldAsciiCase('Q') == 'q');
  struct Case {
    std::string text;
    std::string folded;
  };
  const Case cases[] = {
      {"HKCU\\Software", "hkcu\\software"},
      {"@[`{", "@[`{"},
      {"\xC3\x89\xC3\xA9", "\xC3\x89\xC3\xA9"},  // É and é in UTF-8 stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(c.folded, platform::FoldAsciiCase(std::string_view(c.text)));
}

TEST(EqualIgnoringAsciiCase, SameLengthAndSameFoldedUnits) {
  struct Case {
    std::u16string a;
    std::u16string b;
    bool equal;
  };
  const Case cases[] = {
      {u"", u"", true},
      {u"Class", u"cLASS", true},
      {u"Class", u"Class ", false},
      {u"\u00C9", u"\u00E9", false},  // É and é differ: only ASCII folds
      {u"[", u"{", false},            // 0x5B and 0x7B are 0x20 apart, but no letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.a) + "/ " + Hex(c.b));
    EXPECT_EQ(c.equal, platform::EqualIgnoringAsciiCase(c.a, c.b));
    EXPECT_EQ(c.equal, platform::EqualIgnoringAsciiCase(c.b, c.a));
  }
}

}  // namespace
