// The text views (RefStaticWString over a fixed buffer, RefWString over a
// growable string), widening of 8-bit text and the UTF-8 conversions.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "utils/WString.h"

using testsupport::ExpectIOException;

namespace {

constexpr HRESULT kBufferOverflow = 111;

// ---- RefStaticWString ----

TEST(RefStaticWString, ViewsAZeroTerminatedTextFull) {
  WCHAR text[] = u"abc";
  RefStaticWString str(text, -1, -1);
  EXPECT_EQ(str.GetSize(), 3);
  EXPECT_EQ(str.GetCapacity(), 3);
  EXPECT_EQ(str.GetAt(1), u'b');
  EXPECT_EQ(str.GetBufferAt(2), text + 2);
  ExpectIOException([&] { str.Append(u'd'); }, kBufferOverflow, u"buffer overflow");
  EXPECT_EQ(str.GetSize(), 3);
  EXPECT_EQ(std::u16string(text), u"abc");  // no unit written, no zero added
}

TEST(RefStaticWString, LengthMinusOneCountsUpToTheFirstZero) {
  WCHAR text[8] = u"ab";
  RefStaticWString str(text, 8, -1);
  EXPECT_EQ(str.GetSize(), 2);
  str.Append(u'c');
  EXPECT_EQ(str.GetSize(), 3);
  EXPECT_EQ(text[2], u'c');
}

TEST(RefStaticWString, BoundedGrowth) {
  WCHAR buf[4] = {u'w', u'x', u'y', u'z'};
  RefStaticWString str(buf, 4, 2);
  str.Reserve(4);
  ExpectIOException([&] { str.Reserve(5); }, kBufferOverflow, u"buffer overflow");
  str.Resize(4);
  EXPECT_EQ(str.GetSize(), 4);
  EXPECT_EQ(str.GetAt(3), u'z');  // units beyond the old length are not cleared
  ExpectIOException([&] { str.Resize(5); }, kBufferOverflow, u"buffer overflow");
  EXPECT_EQ(str.GetSize(), 4);
  ExpectIOException([&] { str.Resize(-1); }, E_INVALIDARG, u"newSize cannot be negative");
  EXPECT_EQ(str.GetSize(), 4);
  str.Resize(0);
  EXPECT_EQ(str.GetSize(), 0);
}

TEST(RefStaticWString, AppendTextClipsAtTheCapacity) {
  WCHAR buf[8] = {};
  RefStaticWString str(buf, 8, 5);
  str.AppendText(u"0123456789", 10);
  EXPECT_EQ(str.GetSize(), 8);
  EXPECT_EQ(std::u16string(buf + 5, 3), u"012");
  str.AppendText(u"more", 4);  // full: nothing, no exception
  EXPECT_EQ(str.GetSize(), 8);

  WCHAR buf2[6] = {};
  RefStaticWString narrow(buf2, 6, 0);
  narrow.AppendText("A\xE9", 2);
  narrow.AppendText(static_cast<const char*>(nullptr), 3);
  narrow.AppendText("xyz", -1);
  narrow.AppendText("0123456", 7);
  EXPECT_EQ(narrow.GetSize(), 6);
  EXPECT_EQ(std::u16string(buf2, 6),
            u"A\x00E9"
            u"0123");
}

TEST(RefStaticWString, GetCharsCopiesUpToTheEnd) {
  WCHAR text[] = u"hello";
  RefStaticWString str(text, -1, -1);
  WCHAR dest[10] = {};
  EXPECT_EQ(str.GetChars(2, dest, 10), 3);
  EXPECT_EQ(std::u16string(dest, 3), u"llo");
  EXPECT_EQ(str.GetChars(5, dest, 1), 0);
  EXPECT_EQ(str.GetChars(9, dest, 1), 0);
  EXPECT_EQ(str.GetChars(-1, dest, 3), 0);
  EXPECT_EQ(str.GetChars(0, dest, -3), 0);
  EXPECT_EQ(str.GetAt(7), 0);  // outside the text: 0, no read past it
}

TEST(RefStaticWString, EmptyTextArea) {
  WCHAR buf[256];
  RefStaticWString str(buf, 256, 0);
  EXPECT_EQ(str.GetSize(), 0);
  for (int i = 0; i < 256; ++i) str.Append(static_cast<WCHAR>(u'a' + i % 26));
  ExpectIOException([&] { str.Append(u'!'); }, kBufferOverflow, u"buffer overflow");
  EXPECT_EQ(str.GetSize(), 256);
}

TEST(RefStaticWString, InconsistentConstructionIsBroughtInRange) {
  WCHAR buf[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(RefStaticWString(buf, 2, 3).GetSize(), 2);
  EXPECT_EQ(RefStaticWString(buf, 4, -7).GetSize(), 0);
  EXPECT_EQ(RefStaticWString(nullptr, 10, 5).GetSize(), 0);
}

// ---- RefWString ----

TEST(RefWString, ActsOnTheCallersString) {
  std::u16string text = u"abc";
  RefWString str(text);
  str.Append(u'd');
  EXPECT_EQ(text, u"abcd");
  str.Resize(6);  // longer: zero units appended
  EXPECT_EQ(text, std::u16string(u"abcd\0\0", 6));
  str.Resize(2);  // shorter: cut
  EXPECT_EQ(text, u"ab");
  EXPECT_EQ(str.GetSize(), 2);
  str.Reserve(100);
  EXPECT_GE(text.capacity(), 100u);
  EXPECT_EQ(text, u"ab");
  *str.GetBufferAt(1) = u'z';
  EXPECT_EQ(text, u"az");
  WCHAR dest[4] = {};
  EXPECT_EQ(str.GetChars(1, dest, 4), 1);
  EXPECT_EQ(dest[0], u'z');
  EXPECT_EQ(str.GetAt(5), 0);
  EXPECT_THROW(str.Resize(-1), std::length_error);
  EXPECT_EQ(text, u"az");
}

// ---- widening ----

TEST(Widening, ByteByByte) {
  std::u16string str = u"old";
  WidenAssign(str, "A\xE9");
  EXPECT_EQ(str, u"A\x00E9");
  WidenAssign(str, nullptr);
  EXPECT_EQ(str, u"(null)");
  WidenAppend(str, "+\xFF");
  EXPECT_EQ(str, u"(null)+\x00FF");
  WidenAppend(str, std::string("a\0b", 3));
  EXPECT_EQ(str, std::u16string(u"(null)+\x00FF"
                                u"a\0b",
                                11));
  WidenAppend(str, static_cast<const char*>(nullptr));
  EXPECT_EQ(str.substr(11), u"(null)");
}

// ---- UTF-8 ----

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string ToUtf8(const WCHAR* p, int n) {
  std::unique_ptr<char, FreeDeleter> result(WideToUtf8(p, n));
  return result ? std::string(result.get()) : std::string("<null>");
}

std::u16string ToWide(const char* p, int n) {
  std::unique_ptr<WCHAR, FreeDeleter> result(Utf8ToWide(p, n));
  return result ? std::u16string(result.get()) : std::u16string(u"<null>");
}

TEST(Utf8, WorkedConversions) {
  EXPECT_EQ(ToWide("\xC3\xA9", -1), u"\x00E9");
  EXPECT_EQ(ToUtf8(u"\x20AC", -1), "\xE2\x82\xAC");
  EXPECT_EQ(ToUtf8(u"a\xD83D\xDE00z", -1), "a\xF0\x9F\x98\x80z");
  EXPECT_EQ(ToWide("a\xF0\x9F\x98\x80z", -1), u"a\xD83D\xDE00z");
}

TEST(Utf8, CountsLimitTheInputAndTheResultIsTerminated) {
  EXPECT_EQ(ToUtf8(u"abcdef", 3), "abc");
  EXPECT_EQ(ToWide("abcdef", 2), u"ab");
  EXPECT_EQ(ToUtf8(u"abc", 0), "");
  EXPECT_EQ(ToWide("abc", 0), u"");
  EXPECT_EQ(ToUtf8(u"", -1), "");
  EXPECT_EQ(ToWide("", -1), u"");
}

TEST(Utf8, IllFormedInputIsReplacedNotRefused) {
  EXPECT_EQ(ToUtf8(u"a\xD800"
                   "b",
                   -1),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToWide("a\xFF"
                   "b",
                   -1),
            u"a\xFFFD"
            u"b");
  EXPECT_EQ(ToWide("\xE2\x82", -1), u"\xFFFD");  // a truncated sequence
}

TEST(Utf8, NullTextGivesNull) {
  EXPECT_EQ(WideToUtf8(nullptr, 3), nullptr);
  EXPECT_EQ(Utf8ToWide(nullptr, -1), nullptr);
  EXPECT_EQ(WideToUtf8(u"abc", -5), nullptr);
}

}  // namespace
