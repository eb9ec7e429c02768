// Byte arrays: the growable ByteArray and the bounded RefStaticByteArray
// with its exact refusals, the shared Append/Assign, and the hexadecimal
// rendering of ToString and FormatHexBytes.
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "utils/ByteArray.h"

using testsupport::ExpectIOException;

namespace {

std::vector<BYTE> BytesOf(const IByteArray& array) {
  std::vector<BYTE> bytes(static_cast<std::size_t>(array.GetSize()));
  if (!bytes.empty()) array.GetBytes(0, bytes.data(), array.GetSize());
  return bytes;
}

// ---- ByteArray ----

TEST(ByteArray, Empty) {
  ByteArray array;
  BYTE dest[5] = {};
  EXPECT_EQ(array.GetSize(), 0);
  EXPECT_EQ(array.GetBuffer(), nullptr);
  EXPECT_EQ(static_cast<const ByteArray&>(array).GetBuffer(), nullptr);
  EXPECT_EQ(array.GetBytes(0, dest, 5), 0);
  EXPECT_EQ(array.ToString(), u"{}");
}

TEST(ByteArray, GrowsCutsAndFillsWithZero) {
  ByteArray array;
  array.Append(0x11);
  array.Append(0x22);
  const BYTE more[] = {0x33, 0x44, 0x55};
  array.Append(more, 3);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0x11, 0x22, 0x33, 0x44, 0x55}));
  array.Resize(7);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0x11, 0x22, 0x33, 0x44, 0x55, 0, 0}));
  array.Resize(2);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0x11, 0x22}));
  array.Reserve(1000);
  EXPECT_EQ(array.GetSize(), 2);
  EXPECT_EQ(array.GetAt(1), 0x22);
  EXPECT_EQ(*array.GetBufferAt(1), 0x22);
}

TEST(ByteArray, NegativeSizeIsTheLengthError) {
  ByteArray array;
  array.Append(1);
  EXPECT_THROW(array.Resize(-1), std::length_error);
  EXPECT_EQ(array.GetSize(), 1);
}

TEST(ByteArray, CopiesAreIndependent) {
  const BYTE bytes[] = {1, 2, 3};
  ByteArray a(bytes, 3);
  ByteArray b(a);
  b.SetBytes(0, "\x09", 1);
  EXPECT_EQ(a.GetAt(0), 1);
  EXPECT_EQ(b.GetAt(0), 9);
}

// ---- operations shared by both classes ----

TEST(ByteArrayRanges, SetAndGetAreBoundedBySize) {
  ByteArray array;
  array.Resize(5);
  const BYTE source[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  EXPECT_EQ(array.SetBytes(3, source, 10), 2);
  EXPECT_EQ(array.GetSize(), 5);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0, 0, 0, 9, 8}));
  BYTE dest[2] = {0xEE, 0xEE};
  EXPECT_EQ(array.GetBytes(7, dest, 2), 0);
  EXPECT_EQ(array.GetBytes(5, dest, 2), 0);
  EXPECT_EQ(array.GetBytes(-1, dest, 2), 0);
  EXPECT_EQ(array.SetBytes(-2, source, 2), 0);
  EXPECT_EQ(array.GetBytes(4, dest, 2), 1);
  EXPECT_EQ(dest[0], 8);
  EXPECT_EQ(array.GetAt(9), 0);
}

TEST(ByteArrayRanges, AppendAndAssign) {
  ByteArray array;
  array.Append(0xA0);
  array.Append(0xA1);
  const BYTE source[] = {1, 2, 3};
  array.Append(source, 3);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0xA0, 0xA1, 1, 2, 3}));

  array.Append(array.GetBuffer(), 2);  // its own bytes, which move as it grows
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{0xA0, 0xA1, 1, 2, 3, 0xA0, 0xA1}));

  ByteArray big;
  big.Resize(10);
  ByteArray three(source, 3);
  big.Assign(three);
  EXPECT_EQ(BytesOf(big), (std::vector<BYTE>{1, 2, 3}));
  big.Assign(big);
  EXPECT_EQ(BytesOf(big), (std::vector<BYTE>{1, 2, 3}));

  BYTE buffer[8];
  RefStaticByteArray fixed(buffer, 8, 0);
  fixed.Assign(three);
  EXPECT_EQ(BytesOf(fixed), (std::vector<BYTE>{1, 2, 3}));
  ByteArray empty;
  fixed.Assign(empty);
  EXPECT_EQ(fixed.GetSize(), 0);
}

// ---- RefStaticByteArray ----

TEST(RefStaticByteArray, RefusesToGrowBeyondItsCapacity) {
  BYTE buffer[4] = {};
  RefStaticByteArray array(buffer, 4, 0);
  for (BYTE b = 1; b <= 4; ++b) array.Append(b);
  ExpectIOException([&] { array.Append(5); }, 111, u"buffer overflow");
  EXPECT_EQ(array.GetSize(), 4);
  ExpectIOException([&] { array.Resize(5); }, 8, u"not enough memory");
  ExpectIOException([&] { array.Resize(-1); }, E_INVALIDARG, u"newSize cannot be negative");
  ExpectIOException([&] { array.Reserve(5); }, 111, u"buffer overflow");
  array.Reserve(4);
  EXPECT_EQ(array.GetSize(), 4);
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{1, 2, 3, 4}));
}

TEST(RefStaticByteArray, AppendOfManyRefusesBeforeCopying) {
  BYTE buffer[4] = {0xA, 0xB, 0, 0};
  RefStaticByteArray array(buffer, 4, 2);
  const BYTE source[] = {1, 2, 3};
  ExpectIOException([&] { array.Append(source, 3); }, 8, u"not enough memory");
  EXPECT_EQ(array.GetSize(), 2);
  EXPECT_EQ(buffer[2], 0);
}

TEST(RefStaticByteArray, ViewsTheCallersBufferWithoutClearing) {
  BYTE buffer[6] = {1, 2, 3, 4, 5, 6};
  RefStaticByteArray array(buffer, 6, 2);
  EXPECT_EQ(array.GetBuffer(), buffer);
  array.Resize(5);  // the bytes between keep what the buffer held
  EXPECT_EQ(BytesOf(array), (std::vector<BYTE>{1, 2, 3, 4, 5}));
  array.Resize(1);
  array.Append(0x77);
  EXPECT_EQ(buffer[1], 0x77);
  EXPECT_EQ(array.GetCapacity(), 6);
  EXPECT_EQ(array.GetObjectSize(), ByteArray().GetObjectSize());
}

// ---- hexadecimal rendering ----

TEST(HexRendering, ToStringOfShortArrays) {
  const BYTE bytes[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(ByteArray(bytes, 3).ToString(), u"{0x01, 0xAB, 0xFF}");
  BYTE buffer[3] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(RefStaticByteArray(buffer, 3, 3).ToString(), u"{0x01, 0xAB, 0xFF}");
}

TEST(HexRendering, TwentyBytesPerLine) {
  std::vector<BYTE> bytes(21);
  std::iota(bytes.begin(), bytes.end(), 0);
  std::u16string twenty = ByteArray(bytes.data(), 20).ToString();
  EXPECT_EQ(twenty.substr(0, 12), u"{0x00, 0x01,");
  EXPECT_EQ(twenty.substr(twenty.size() - 6), u"0x13\n}");
  std::u16string twentyOne = ByteArray(bytes.data(), 21).ToString();
  EXPECT_NE(twentyOne.find(u"0x13, \n0x14}"), std::u16string::npos);
}

TEST(HexRendering, Separators) {
  const BYTE bytes[] = {0x0A, 0xB0, 0x5C};
  EXPECT_EQ(FormatHexBytes(bytes, 3, u':', 20), u"0x0A:0xB0:0x5C");
  EXPECT_EQ(FormatHexBytes(bytes, 3, 0, 2), u"0AB05C");
  EXPECT_EQ(FormatHexBytes(bytes, 3, u' ', 2), u"0x0A, 0xB0, \n0x5C");
  EXPECT_EQ(FormatHexBytes(bytes, 3, u' ', 3), u"0x0A, 0xB0, 0x5C\n");
  EXPECT_EQ(FormatHexBytes(bytes, 0, u' ', 20), u"");
  EXPECT_EQ(FormatHexBytes(nullptr, 3, u' ', 20), u"");
  EXPECT_EQ(FormatHexBytes(bytes, 2, u' ', 0), u"0x0A, 0xB0");  // no line length: no line feeds
}

}  // namespace
