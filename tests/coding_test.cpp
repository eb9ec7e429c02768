// Fixed-width coding: both byte orders against known bytes, the appenders,
// and the reader's refusal of short views without consuming anything.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coding.h"

namespace {

using coding::ByteReader;
using coding::Bytes;

TEST(Coding, BothByteOrdersMatchKnownBytes) {
  Bytes le;
  coding::AppendFixed16LE(le, 0x1388);
  coding::AppendFixed32LE(le, 0x800700B7u);
  coding::AppendFixed64LE(le, 0x0000012197E4FC00ull);
  EXPECT_EQ(le, (Bytes{0x88, 0x13, 0xB7, 0x00, 0x07, 0x80, 0x00, 0xFC, 0xE4, 0x97, 0x21, 0x01, 0x00, 0x00}));
  Bytes be;
  coding::AppendFixed16BE(be, 0x1388);
  coding::AppendFixed32BE(be, 0x800700B7u);
  coding::AppendFixed64BE(be, 0x0000012197E4FC00ull);
  EXPECT_EQ(be, (Bytes{0x13, 0x88, 0x80, 0x07, 0x00, 0xB7, 0x00, 0x00, 0x01, 0x21, 0x97, 0xE4, 0xFC, 0x00}));

  EXPECT_EQ(coding::DecodeFixed16LE(le.data()), 0x1388);
  EXPECT_EQ(coding::DecodeFixed32LE(le.data() + 2), 0x800700B7u);
  EXPECT_EQ(coding::DecodeFixed64LE(le.data() + 6), 0x0000012197E4FC00ull);
  EXPECT_EQ(coding::DecodeFixed16BE(be.data()), 0x1388);
  EXPECT_EQ(coding::DecodeFixed32BE(be.data() + 2), 0x800700B7u);
  EXPECT_EQ(coding::DecodeFixed64BE(be.data() + 6), 0x0000012197E4FC00ull);
}

TEST(Coding, ExtremesRoundTrip) {
  for (std::uint64_t v : {0ull, 1ull, 0x80ull, 0xFFFFFFFFull, 0x8000000000000000ull, ~0ull}) {
    std::uint8_t buf[8];
    coding::EncodeFixed64LE(buf, v);
    EXPECT_EQ(coding::DecodeFixed64LE(buf), v);
    coding::EncodeFixed64BE(buf, v);
    EXPECT_EQ(coding::DecodeFixed64BE(buf), v);
    coding::EncodeFixed32LE(buf, static_cast<std::uint32_t>(v));
    EXPECT_EQ(coding::DecodeFixed32LE(buf), static_cast<std::uint32_t>(v));
    coding::EncodeFixed32BE(buf, static_cast<std::uint32_t>(v));
    EXPECT_EQ(coding::DecodeFixed32BE(buf), static_cast<std::uint32_t>(v));
  }
}

TEST(Coding, ReaderRefusesShortViewsAndConsumesNothing) {
  // Exactly sized storage, so a one-byte over-read shows under the sanitizers.
  std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03};
  ByteReader reader(bytes);
  std::uint32_t v32 = 7;
  EXPECT_FALSE(reader.ReadFixed32BE(&v32));
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(reader.Position(), 0u);
  std::uint16_t v16 = 0;
  ASSERT_TRUE(reader.ReadFixed16BE(&v16));
  EXPECT_EQ(v16, 0x0102);
  coding::ByteView view;
  EXPECT_FALSE(reader.ReadBytes(2, &view));
  EXPECT_FALSE(reader.Skip(2));
  std::uint8_t v8 = 0;
  ASSERT_TRUE(reader.ReadU8(&v8));
  EXPECT_EQ(v8, 0x03);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadU8(&v8));
  EXPECT_TRUE(reader.ReadBytes(0, &view));
  EXPECT_TRUE(view.empty());
}

TEST(Coding, ReaderViewsShareStorage) {
  std::string text = "\x05Hello";
  ByteReader reader(coding::AsBytes(text));
  std::uint8_t n = 0;
  ASSERT_TRUE(reader.ReadU8(&n));
  coding::ByteView body;
  ASSERT_TRUE(reader.ReadBytes(n, &body));
  EXPECT_EQ(reinterpret_cast<const char*>(body.data()), text.data() + 1);
  EXPECT_EQ(body.size(), 5u);
}

}  // namespace
