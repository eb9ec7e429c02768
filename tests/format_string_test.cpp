// The printf dialect of FormatString, FormatStringA and the bounded forms:
// which string width each conversion takes, the fixed-width %p, 32/64-bit
// integers, "(null)", %n, the zero that ends a text, numbers as the C
// library prints them, complete results of any length, and cutting in the
// bounded forms.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/FormatString.h"
#include "tests/support/TestSupport.h"

namespace {

std::u16string Widen(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(static_cast<unsigned char>(c));
  return w;
}

template <class... Args>
std::string CFormat(const char* pszFormat, Args... args) {
  char buf[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int n = std::snprintf(buf, sizeof buf, pszFormat, args...);
#pragma GCC diagnostic pop
  return std::string(buf, n < 0 ? 0 : n);
}

int BoundedA(char* pBuffer, int nCapacity, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  int n = FormatBoundedA(pBuffer, nCapacity, pszFormat, args);
  va_end(args);
  return n;
}

int BoundedW(WCHAR* pBuffer, int nCapacity, const WCHAR* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  int n = FormatBoundedW(pBuffer, nCapacity, pszFormat, args);
  va_end(args);
  return n;
}

void ReplaceV(std::u16string& strResult, const WCHAR* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatStringV(strResult, pszFormat, args);
  va_end(args);
}

void ReplaceVA(std::string& strResult, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  FormatStringVA(strResult, pszFormat, args);
  va_end(args);
}

// ---- the daemon's own texts ----

TEST(FormatDialect, ServerAddressAndMessagingUrl) {
  EXPECT_EQ(FormatString(u"%s:%d", u"10.0.0.1", 27021), u"10.0.0.1:27021");
  EXPECT_EQ(FormatStringA("sms://%S", u"+123:50"), "sms://+123:50");
}

TEST(FormatDialect, PointerIsEightUpperCaseHexDigits) {
  void* p = reinterpret_cast<void*>(std::uintptr_t{28});
  EXPECT_EQ(FormatStringA("hresult = 0x%p", p), "hresult = 0x0000001C");
  EXPECT_EQ(FormatString(u"hresult = 0x%p", p), u"hresult = 0x0000001C");
  // Only the low 32 bits of a wider pointer; width pads, precision is fixed.
  void* pWide = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x123456789ABCDEF0ull));
  EXPECT_EQ(FormatStringA("%p", pWide), "9ABCDEF0");
  EXPECT_EQ(FormatStringA("[%10p]", p), "[  0000001C]");
  EXPECT_EQ(FormatStringA("[%-10p]", p), "[0000001C  ]");
  EXPECT_EQ(FormatStringA("[%.2p]", p), "[0000001C]");
  EXPECT_EQ(FormatStringA("%p", static_cast<void*>(nullptr)), "00000000");
}

TEST(FormatDialect, ZeroCharacterEndsTheText) {
  EXPECT_EQ(FormatString(u"ab%cde%d", 0, 5), u"ab");
  EXPECT_EQ(FormatStringA("ab%cde%d", 0, 5), "ab");
  EXPECT_EQ(FormatStringA("%3c|", 0), "  ");
}

// ---- string and character widths ----

TEST(FormatDialect, StringConversionsTakeTheWidthOfTheirPrefixOrFormat) {
  const char* pszNarrow = "nar";
  const WCHAR* pszWide = u"wide";
  // In a wide format: s and c wide, S and C narrow; h narrow, l and w wide.
  EXPECT_EQ(FormatString(u"%s|%S|%hs|%ls|%ws|%hS|%lS", pszWide, pszNarrow, pszNarrow, pszWide, pszWide, pszNarrow,
                         pszWide),
            u"wide|nar|nar|wide|wide|nar|wide");
  // In a narrow format: s and c narrow, S and C wide.
  EXPECT_EQ(FormatStringA("%s|%S|%hs|%ls|%ws|%hS|%lS", pszNarrow, pszWide, pszNarrow, pszWide, pszWide, pszNarrow,
                          pszWide),
            "nar|wide|nar|wide|wide|nar|wide");
}

TEST(FormatDialect, CharacterConversionsTakeTheWidthOfTheirPrefixOrFormat) {
  // A 16-bit unit arrives promoted to int.
  EXPECT_EQ(FormatString(u"%c%C%hc%lc%wc", u'\x20AC', 'a', 'b', u'\x00E9', u'z'),
            u"\x20AC"
            u"ab\x00E9z");
  EXPECT_EQ(FormatStringA("%c%C%hc%lc%wc", 'a', u'\x00E9', 'b', u'\x20AC', u'z'),
            "a\xC3\xA9"
            "b\xE2\x82\xAC"
            "z");
  EXPECT_EQ(FormatStringA("[%3c][%-3c]", 'x', 'y'), "[  x][y  ]");
  // A lone surrogate unit has no UTF-8 form of its own.
  EXPECT_EQ(FormatStringA("%C", u'\xD800'), "\xEF\xBF\xBD");
}

TEST(FormatDialect, WideTextInNarrowFormatIsUtf8) {
  const WCHAR* pszText = u"\x00E9\x20AC\xD83D\xDE00";  // e-acute, euro, one emoji (a surrogate pair)
  EXPECT_EQ(FormatStringA("%S", pszText), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(FormatStringA("%S",
                          u"a\xDC00"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Precision and width count bytes; precision keeps whole characters.
  EXPECT_EQ(FormatStringA("[%.4S]", pszText), "[\xC3\xA9]");
  EXPECT_EQ(FormatStringA("[%.5S]", pszText), "[\xC3\xA9\xE2\x82\xAC]");
  EXPECT_EQ(FormatStringA("[%5S]", u"\x00E9"), "[   \xC3\xA9]");
  EXPECT_EQ(FormatStringA("[%-4S]", u"\x00E9"), "[\xC3\xA9  ]");
}

TEST(FormatDialect, NarrowTextInWideFormatIsWidenedByteByByte) {
  EXPECT_EQ(FormatString(u"%S", "A\xE9"), u"A\x00E9");
  EXPECT_EQ(FormatString(u"%C", 0xE9), u"\x00E9");
}

TEST(FormatDialect, NullStringPrintsNull) {
  const char* pszNull = nullptr;
  const WCHAR* pwszNull = nullptr;
  EXPECT_EQ(FormatStringA("%s|%S", pszNull, pwszNull), "(null)|(null)");
  EXPECT_EQ(FormatString(u"%s|%S", pwszNull, pszNull), u"(null)|(null)");
  EXPECT_EQ(FormatStringA("[%8s][%.3s]", pszNull, pszNull), "[  (null)][(nu]");
}

TEST(FormatDialect, StringWidthAndPrecision) {
  EXPECT_EQ(FormatStringA("[%5s][%-5s][%.2s][%5.1s]", "ab", "ab", "abc", "xyz"), "[   ab][ab   ][ab][    x]");
  EXPECT_EQ(FormatString(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abc"), u"[   ab][ab   ][ab]");
  EXPECT_EQ(FormatStringA("[%*s][%-*s][%.*s]", 4, "a", 4, "b", 1, "cd"), "[   a][b   ][c]");
  EXPECT_EQ(FormatStringA("[%*s]", -3, "a"), "[a  ]");     // a negative width means '-'
  EXPECT_EQ(FormatStringA("[%.*s]", -1, "abc"), "[abc]");  // a negative precision means none
}

// ---- integers: as the C library prints them, 32-bit unless marked ----

class SignedIntFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(SignedIntFormats, MatchTheCLibrary) {
  for (int n : {0, 1, -1, 7, 42, -42, 255, 100000, INT_MAX, INT_MIN}) {
    std::string expected = CFormat(GetParam(), n);
    EXPECT_EQ(FormatStringA(GetParam(), n), expected) << GetParam() << " " << n;
    EXPECT_EQ(FormatString(Widen(GetParam()).c_str(), n), Widen(expected)) << GetParam() << " " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SignedIntFormats,
                         ::testing::Values("%d", "%i", "[%5d]", "[%-5d]", "[%05d]", "[%+d]", "[% d]", "[%.3d]",
                                           "[%.0d]", "[%+.5d]", "[%-+8.3d]", "[%08.3d]", "[% 06d]", "[%-05d]",
                                           "[%+-6i]", "[%12d]"));

class UnsignedIntFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsignedIntFormats, MatchTheCLibrary) {
  for (unsigned n : {0u, 1u, 8u, 42u, 255u, 0xABCDu, 0x80000000u, UINT_MAX}) {
    std::string expected = CFormat(GetParam(), n);
    EXPECT_EQ(FormatStringA(GetParam(), n), expected) << GetParam() << " " << n;
    EXPECT_EQ(FormatString(Widen(GetParam()).c_str(), n), Widen(expected)) << GetParam() << " " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsignedIntFormats,
                         ::testing::Values("%u", "%x", "%X", "%o", "[%#x]", "[%#X]", "[%#o]", "[%08X]", "[%#010x]",
                                           "[%-#8x]", "[%.0x]", "[%#.0o]", "[%#.3o]", "[%10u]", "[%.10X]", "[%#5o]"));

TEST(FormatDialect, SizesOfIntegers) {
  // %ld is 32-bit, as %d; ll and I64 are 64-bit; h and hh narrow the value.
  EXPECT_EQ(FormatStringA("%ld %lu %lx", -5, 4294967295u, 0xDEADBEEFu), "-5 4294967295 deadbeef");
  EXPECT_EQ(FormatStringA("%I64d %lld", INT64_MIN, static_cast<long long>(INT64_MAX)),
            "-9223372036854775808 9223372036854775807");
  EXPECT_EQ(FormatStringA("%I64u %I64X %llo", UINT64_MAX, 0x123456789ABCDEF0ull, 8ull),
            "18446744073709551615 123456789ABCDEF0 10");
  EXPECT_EQ(FormatStringA("%I32d %I32u", -7, 7u), "-7 7");
  EXPECT_EQ(FormatStringA("%hd %hu %hhd %hhu", 70000, 70000, 200, 257), "4464 4464 -56 1");
  EXPECT_EQ(FormatString(u"%I64d|%d", -1234567890123ll, 9), u"-1234567890123|9");
}

TEST(FormatDialect, StarWidthAndPrecision) {
  EXPECT_EQ(FormatStringA("[%*d][%-*d][%.*d][%*.*d]", 5, 42, -5, 42, 4, 7, 6, 3, 1), "[   42][42   ][0007][   001]");
}

// ---- the rest of the dialect ----

TEST(FormatDialect, PercentCountAndUnknownConversions) {
  int nCounted = 12345;
  EXPECT_EQ(FormatStringA("100%% a%nb%d", &nCounted, 7), "100% ab7");
  EXPECT_EQ(nCounted, 12345);  // %n consumes its argument and writes nothing
  EXPECT_EQ(FormatString(u"%d%%%n|%d", 1, &nCounted, 2), u"1%|2");
  // Unknown conversions are copied as they stand and take no argument.
  EXPECT_EQ(FormatStringA("%y%d", 5), "%y5");
  EXPECT_EQ(FormatStringA("%-5k|%d", 6), "%-5k|6");
  EXPECT_EQ(FormatStringA("abc%"), "abc%");
  EXPECT_EQ(FormatStringA("abc%-08"), "abc%-08");
}

TEST(FormatDialect, NullFormatGivesEmptyText) {
  EXPECT_EQ(FormatStringA(nullptr), "");
  EXPECT_EQ(FormatString(nullptr), u"");
}

class FloatFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(FloatFormats, MatchTheCLibrary) {
  for (double d : {0.0, -0.0, 1.0, 3.14159265, -2.5e-10, 123456.789, 1e300, -1e-300, DBL_MAX, DBL_MIN, HUGE_VAL,
                   -HUGE_VAL, std::nan("")}) {
    std::string expected = CFormat(GetParam(), d);
    EXPECT_EQ(FormatStringA(GetParam(), d), expected) << GetParam() << " " << d;
    EXPECT_EQ(FormatString(Widen(GetParam()).c_str(), d), Widen(expected)) << GetParam() << " " << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FloatFormats,
                         ::testing::Values("%f", "%e", "%E", "%g", "%G", "%F", "%a", "[%.2f]", "[%10.3f]", "[%-12.2e]",
                                           "[%+f]", "[% f]", "[%010.2f]", "[%#g]", "[%#.0f]", "[%+012.3e]",
                                           "[%-010.1f]", "[%.0e]", "[%20g]", "[%012a]"));

TEST(FormatDialect, FloatPrecisionIsBounded) {
  std::string text = FormatStringA("%.1000f", 1.0);
  EXPECT_EQ(text, "1." + std::string(400, '0'));
  EXPECT_EQ(FormatStringA("[%*.1f]", 8, 2.25), "[     2.2]");
}

TEST(FormatDialect, LongDoubleArgumentIsRead) { EXPECT_EQ(FormatStringA("%.1Lf|%d", 2.5L, 3), "2.5|3"); }

// ---- complete results ----

TEST(FormatComplete, LongResultsAreNeverCut) {
  std::string strLong(10000, 'x');
  std::u16string wstrLong(10000, u'y');
  EXPECT_EQ(FormatStringA("<%s>", strLong.c_str()), "<" + strLong + ">");
  EXPECT_EQ(FormatString(u"<%s>", wstrLong.c_str()), u"<" + wstrLong + u">");
  EXPECT_EQ(FormatStringA("%3000d", 1), std::string(2999, ' ') + "1");
  EXPECT_EQ(FormatString(u"%-3000d|", 1), u"1" + std::u16string(2999, u' ') + u"|");
  // Widths and precisions are bounded, so a stray one cannot ask for gigabytes.
  EXPECT_EQ(FormatStringA("%999999999d", 1).size(), 65536u);
  EXPECT_EQ(FormatStringA("%*d", INT_MIN, 1).size(), 65536u);
}

TEST(FormatComplete, VariantsReplaceTheContent) {
  std::u16string wstr = u"old content";
  ReplaceV(wstr, u"%d-%s", 1, u"a");
  EXPECT_EQ(wstr, u"1-a");
  std::string str = "old content";
  ReplaceVA(str, "%d-%S", 2, u"b");
  EXPECT_EQ(str, "2-b");
  ReplaceVA(str, "%s", std::string(1000, 'z').c_str());
  EXPECT_EQ(str, std::string(1000, 'z'));
  // The result may be an argument as well, short or long.
  ReplaceVA(str, "<%s>", str.c_str());
  EXPECT_EQ(str, "<" + std::string(1000, 'z') + ">");
  wstr = u"ab";
  ReplaceV(wstr, u"%s%s", wstr.c_str(), wstr.c_str());
  EXPECT_EQ(wstr, u"abab");
}

// ---- bounded forms ----

TEST(FormatBounded, CutsAtTheBufferAndTerminates) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(BoundedA(buf, 8, "%s-%d", "abcdefghij", 5), 7);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(BoundedA(buf, 8, "%d", 42), 2);
  EXPECT_STREQ(buf, "42");
  EXPECT_EQ(BoundedA(buf, 1, "abc"), 0);
  EXPECT_EQ(buf[0], '\0');

  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(BoundedA(buf, 0, "abc"), 0);
  EXPECT_EQ(buf[0], '#');  // nothing written without room for the zero
  EXPECT_EQ(BoundedA(nullptr, 8, "abc"), 0);
}

TEST(FormatBounded, WideFormsTakeNarrowAndWideText) {
  WCHAR buf[256];
  EXPECT_EQ(BoundedW(buf, 256, u"%s=%S(%d)", u"name", "value", -3), 14);
  EXPECT_EQ(std::u16string(buf), u"name=value(-3)");
  std::string strLong(300, 'm');
  EXPECT_EQ(BoundedW(buf, 256, u"%S", strLong.c_str()), 255);
  EXPECT_EQ(std::u16string(buf), std::u16string(255, u'm'));
  EXPECT_EQ(BoundedW(buf, 256, u"a%cb", 0), 1);
  EXPECT_EQ(std::u16string(buf), u"a");
}

TEST(FormatBounded, NarrowCutMayFallInsideAUtf8Sequence) {
  // The bounded form cuts by units; the text before the cut stays intact.
  char buf[4];
  EXPECT_EQ(BoundedA(buf, 4, "a%S", u"\x20AC"), 3);
  EXPECT_EQ(std::string(buf), "a\xE2\x82");
}

}  // namespace
