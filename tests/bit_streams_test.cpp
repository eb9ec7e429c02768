// Bit streams: GSM 7-bit packing order (least significant bit first), the
// writer's 32-bit accumulator and flush, the reader's 8-byte window and its
// end-of-source and size checks, and a writer whose target refuses to grow.
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "utils/BitStreams.h"
#include "utils/ByteArray.h"

using testsupport::ExpectIOException;

namespace {

using Bytes = std::vector<BYTE>;

constexpr HRESULT kEndOfFile = static_cast<HRESULT>(0x80070026u);

// ---- writer ----

TEST(BitOutput, PacksSeptetsLeastSignificantBitFirst) {
  ByteArray target;
  {
    GeneralBitOutputStream out(target);
    out.WriteBits(0x41, 7);
    out.WriteBits(0x42, 7);
    out.WriteBits(0x43, 7);
    EXPECT_EQ(out.GetSize(), 21);
    out.Flush();
    EXPECT_EQ(out.GetSize(), 24);
  }
  EXPECT_EQ(target.Bytes(), (Bytes{0x41, 0xE1, 0x10}));
}

TEST(BitOutput, EightSeptetsFillSevenBytes) {
  ByteArray target;
  {
    GeneralBitOutputStream out(target);
    for (int i = 0; i < 8; ++i) out.WriteBits(0x7F, 7);
  }  // the destructor flushes
  EXPECT_EQ(target.Bytes(), Bytes(7, 0xFF));
}

TEST(BitOutput, NothingWrittenAppendsNothing) {
  const BYTE old[] = {0x99};
  ByteArray target(old, 1);
  GeneralBitOutputStream out(target);
  EXPECT_EQ(out.GetSize(), 8);
  out.WriteBits(0x1, 0);  // a count below 1 does nothing
  out.Flush();
  EXPECT_EQ(target.Bytes(), (Bytes{0x99}));
  ByteArray empty;
  EXPECT_EQ(GeneralBitOutputStream(empty).GetSize(), 0);
}

TEST(BitOutput, FiveBitsCountFiveThenEight) {
  ByteArray target;
  GeneralBitOutputStream out(target);
  out.WriteBits(0x15, 5);
  EXPECT_EQ(out.GetSize(), 5);
  out.Flush();
  EXPECT_EQ(out.GetSize(), 8);
  EXPECT_EQ(target.Bytes(), (Bytes{0x15}));
}

TEST(BitOutput, WholeWordsAndCarriedBits) {
  ByteArray target;
  GeneralBitOutputStream out(target);
  out.WriteBits(0x12345678, 32);
  EXPECT_EQ(target.Bytes(), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(out.GetSize(), 32);
  out.WriteBits(0x5, 3);
  out.WriteBits(0xFFFFFFFF, 32);  // 3 bits carry over into the next word
  EXPECT_EQ(target.GetSize(), 8);
  EXPECT_EQ(out.GetSize(), 67);
  out.Flush();
  EXPECT_EQ(target.Bytes(), (Bytes{0x78, 0x56, 0x34, 0x12, 0xFD, 0xFF, 0xFF, 0xFF, 0x07}));
}

TEST(BitOutput, BitsAboveTheCountAreIgnored) {
  ByteArray target;
  {
    GeneralBitOutputStream out(target);
    out.WriteBits(0xFF, 1);
    out.WriteBits(0x00, 7);
  }
  EXPECT_EQ(target.Bytes(), (Bytes{0x01}));
}

TEST(BitOutput, BoundedTargetRefusalLeavesTheWholeWordsWritten) {
  BYTE buffer[5] = {};
  RefStaticByteArray target(buffer, 5, 0);
  GeneralBitOutputStream out(target);
  out.WriteBits(0xAABBCCDD, 32);
  out.WriteBits(0x7FFFFFFF, 31);
  EXPECT_THROW(out.WriteBits(0x3, 2), IOException);  // the second word does not fit
  EXPECT_EQ(target.GetSize(), 4);
  EXPECT_EQ(out.GetSize(), 32);  // the pending bits were dropped
  out.WriteBits(0x3F, 6);
  out.WriteBits(0x3, 4);
  ExpectIOException([&] { out.Flush(); }, 8, u"not enough memory");  // 2 bytes into 1 free byte
  EXPECT_EQ(out.GetSize(), 32);
  EXPECT_TRUE(out.Flush());
}

TEST(BitOutput, DestructorDuringUnwindingDoesNotThrowAgain) {
  BYTE buffer[1] = {};
  RefStaticByteArray target(buffer, 0, 0);
  try {
    GeneralBitOutputStream out(target);
    out.WriteBits(0x1, 3);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(target.GetSize(), 0);
}

TEST(BitOutput, DestructorFlushFailureOtherwisePropagates) {
  BYTE buffer[1] = {};
  RefStaticByteArray target(buffer, 0, 0);
  EXPECT_THROW(
      {
        GeneralBitOutputStream out(target);
        out.WriteBits(0x1, 3);
      },
      IOException);
}

// ---- reader ----

TEST(BitInput, UnpacksSeptets) {
  const BYTE bytes[] = {0x41, 0xE1, 0x10};
  ByteArray source(bytes, 3);
  GeneralBitInputStream in(source, 21);
  EXPECT_EQ(in.GetSize(), 21);
  EXPECT_EQ(in.ReadBits(7), 0x41);
  EXPECT_EQ(in.ReadBits(7), 0x42);
  EXPECT_EQ(in.ReadBits(7), 0x43);
  EXPECT_EQ(in.ReadBits(7), 0);  // padding and missing bytes read as zero
  EXPECT_EQ(in.GetPosition(), 28);
  try {
    in.ReadBits(7);  // position 28 is past the last byte
    ADD_FAILURE() << "no exception";
  } catch (const EOFException& e) {
    EXPECT_EQ(e.m_hr, kEndOfFile);
    EXPECT_EQ(e.getMessage(), u"");
  }
  EXPECT_EQ(in.GetPosition(), 28);
}

TEST(BitInput, WideGroupsAtAnyOffset) {
  const BYTE bytes[] = {0xFF, 0x78, 0x56, 0x34, 0x12, 0xAB};
  ByteArray source(bytes, 6);
  GeneralBitInputStream in(source, 48);
  EXPECT_EQ(in.ReadBits(8), 0xFF);
  EXPECT_EQ(static_cast<std::uint32_t>(in.ReadBits(32)), 0x12345678u);
  EXPECT_EQ(in.ReadBits(4), 0xB);
  EXPECT_EQ(in.ReadBits(4), 0xA);
  GeneralBitInputStream odd(source, 48);
  odd.ReadBits(4);
  EXPECT_EQ(static_cast<std::uint32_t>(odd.ReadBits(32)), 0x2345678Fu);
}

TEST(BitInput, EndOfSourceIsCheckedNotTheDeclaredSize) {
  const BYTE bytes[] = {0xAA, 0x55};
  ByteArray source(bytes, 2);
  GeneralBitInputStream in(source, 4);
  EXPECT_EQ(in.ReadBits(8), 0xAA);  // beyond the declared 4 bits, inside the source
  EXPECT_EQ(in.ReadBits(8), 0x55);
  EXPECT_THROW(in.ReadBits(1), EOFException);
}

TEST(BitInput, DeclaredSizeMustFitTheSource) {
  const BYTE bytes[] = {0xAA, 0x55};
  ByteArray source(bytes, 2);
  EXPECT_NO_THROW(GeneralBitInputStream(source, 16));
  ExpectIOException([&] { GeneralBitInputStream in(source, 17); }, E_INVALIDARG, u"");
  EXPECT_THROW(GeneralBitInputStream(source, -1), IOException);
  ByteArray empty;
  GeneralBitInputStream none(empty, 0);
  EXPECT_THROW(none.ReadBits(7), EOFException);
}

TEST(BitStreams, RoundTripOfManyGroups) {
  ByteArray target;
  {
    GeneralBitOutputStream out(target);
    for (std::uint32_t i = 0; i < 300; ++i) out.WriteBits(i % 128, 7);
  }
  EXPECT_EQ(target.GetSize(), (300 * 7 + 7) / 8);
  GeneralBitInputStream in(target, 300 * 7);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(in.ReadBits(7), i % 128) << i;
}

}  // namespace
