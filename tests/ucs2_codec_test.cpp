// The UCS-2 codec: units as big-endian byte pairs both ways, surrogates
// copied as they are, odd input refused, fixed outputs bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "utils/ByteArray.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

using testsupport::ExpectIOException;

namespace {

std::vector<BYTE> Encode(std::u16string text) {
  RefWString view(text);
  ByteArray output;
  Ucs2Encode(view, output);
  return output.Bytes();
}

std::u16string Decode(const std::vector<BYTE>& bytes) {
  ByteArray input(bytes.data(), static_cast<int>(bytes.size()));
  std::u16string text;
  RefWString output(text);
  Ucs2Decode(input, output);
  return text;
}

TEST(Ucs2Codec, KnownTexts) {
  const struct {
    std::u16string text;
    std::vector<BYTE> bytes;
  } cases[] = {
      {u"", {}},
      {u"sms", {0x00, 0x73, 0x00, 0x6D, 0x00, 0x73}},
      {u"\u4E2D", {0x4E, 0x2D}},
      {u"A\u20AC", {0x00, 0x41, 0x20, 0xAC}},
      {u"\U0001F600", {0xD8, 0x3D, 0xDE, 0x00}},     // a surrogate pair stays two units
      {std::u16string(1, u'\xDC00'), {0xDC, 0x00}},  // so does a lone surrogate
      {std::u16string(1, u'\0'), {0x00, 0x00}},
      {u"\uFFFF", {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.text), c.bytes);
    EXPECT_EQ(Decode(c.bytes), c.text);
  }
}

TEST(Ucs2Encode, OverwritesTheOutputFromItsFirstByte) {
  std::u16string text = u"a";
  RefWString view(text);
  const BYTE old[] = {0x11, 0x22, 0x33};
  ByteArray output(old, 3);
  Ucs2Encode(view, output);
  EXPECT_EQ(output.Bytes(), (std::vector<BYTE>{0x00, 0x61, 0x33}));
}

TEST(Ucs2Encode, FixedBufferTooSmallThrowsBeforeWriting) {
  BYTE buffer[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  RefStaticByteArray output(buffer, 4, 0);
  std::u16string text = u"abc";
  RefWString view(text);
  ExpectIOException([&] { Ucs2Encode(view, output); }, 111, u"buffer overflow");
  EXPECT_EQ(output.GetSize(), 0);
  EXPECT_EQ(buffer[0], 0xAA);
}

TEST(Ucs2Encode, FillsA512ByteMessageBuffer) {
  BYTE buffer[512] = {};
  RefStaticByteArray output(buffer, 512, 0);
  std::u16string text(256, u'\u4E2D');
  RefWString view(text);
  Ucs2Encode(view, output);
  EXPECT_EQ(output.GetSize(), 512);
  EXPECT_EQ(buffer[510], 0x4E);
  EXPECT_EQ(buffer[511], 0x2D);
}

TEST(Ucs2Decode, OddInputIsRefusedAndNothingDecoded) {
  for (const std::vector<BYTE>& bytes : {std::vector<BYTE>{0x00}, std::vector<BYTE>{0x00, 0x41, 0x00}}) {
    ByteArray input(bytes.data(), static_cast<int>(bytes.size()));
    std::u16string text = u"keep";
    RefWString output(text);
    try {
      Ucs2Decode(input, output);
      ADD_FAILURE() << "no exception for " << bytes.size() << " bytes";
    } catch (const IOException& e) {
      EXPECT_EQ(e.m_hr, E_INVALIDARG);
      EXPECT_EQ(e.m_strMessage, u"byte array input must be even number ");
    }
    EXPECT_EQ(text, u"keep");
  }
}

TEST(Ucs2Decode, AppendsToTheExistingText) {
  const BYTE bytes[] = {0x00, 0x62};
  RefStaticByteArray input(const_cast<BYTE*>(bytes), 2, 2);
  std::u16string text = u"a";
  RefWString output(text);
  Ucs2Decode(input, output);
  EXPECT_EQ(text, u"ab");
}

TEST(Ucs2Decode, FixedOutputTooSmallThrowsBufferOverflow) {
  const std::vector<BYTE> bytes = Encode(u"abc");
  ByteArray input(bytes.data(), static_cast<int>(bytes.size()));
  WCHAR buffer[2];
  RefStaticWString output(buffer, 2, 0);
  ExpectIOException([&] { Ucs2Decode(input, output); }, 111, u"buffer overflow");
}

}  // namespace
