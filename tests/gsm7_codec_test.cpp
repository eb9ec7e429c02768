// The GSM 7-bit default alphabet codec: packing, the two tables, the
// compatibility test, and the decoder's handling of unknown pairs and of
// input that ends early (with its exact trace lines).
#include <gtest/gtest.h>

#include <barrier>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "core/Exceptions.h"
#include "tests/support/ExpectException.h"
#include "tests/support/TestSupport.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/WString.h"

namespace {

using testsupport::DebugCapture;
using testsupport::ExpectIOException;

std::vector<BYTE> Bytes(const ByteArray& array) { return array.Bytes(); }

struct Encoded {
  std::vector<BYTE> bytes;
  int nSeptets = -1;
};

Encoded Encode(std::u16string text) {
  RefWString view(text);
  ByteArray output;
  Encoded result;
  Gsm7BitEncode(view, output, result.nSeptets);
  result.bytes = Bytes(output);
  return result;
}

std::u16string Decode(const std::vector<BYTE>& bytes, int numSeptets) {
  ByteArray input(bytes.data(), static_cast<int>(bytes.size()));
  std::u16string text;
  RefWString output(text);
  Gsm7BitDecode(input, numSeptets, output);
  return text;
}

bool Compatible(const std::u16string& text) {
  return Gsm7BitCodecImpl::GetInstance().IsGsm7BitCompatible(text.data(), static_cast<int>(text.size()));
}

// Packs septets by hand, low bits first, for inputs the encoder cannot make.
std::vector<BYTE> Pack(const std::vector<int>& septets) {
  std::vector<BYTE> bytes((septets.size() * 7 + 7) / 8, 0);
  for (std::size_t i = 0; i < septets.size(); ++i) {
    for (int bit = 0; bit < 7; ++bit) {
      if (septets[i] & (1 << bit)) {
        const std::size_t nBit = i * 7 + bit;
        bytes[nBit / 8] |= static_cast<BYTE>(1 << (nBit % 8));
      }
    }
  }
  return bytes;
}

TEST(Gsm7BitEncode, HelloPacksIntoFiveBytes) {
  const Encoded encoded = Encode(u"hello");
  EXPECT_EQ(encoded.bytes, (std::vector<BYTE>{0xE8, 0x32, 0x9B, 0xFD, 0x06}));
  EXPECT_EQ(encoded.nSeptets, 5);
  EXPECT_EQ(Decode(encoded.bytes, 5), u"hello");
}

TEST(Gsm7BitEncode, EuroSignIsEscapeAndCode) {
  const Encoded encoded = Encode(u"\u20AC");
  EXPECT_EQ(encoded.bytes, (std::vector<BYTE>{0x9B, 0x32}));
  EXPECT_EQ(encoded.nSeptets, 2);
  EXPECT_EQ(Decode(encoded.bytes, 2), u"\u20AC");
}

TEST(Gsm7BitEncode, EightCharactersFillSevenBytesAndANinthStartsAnEighth) {
  const Encoded eight = Encode(u"abcdefgh");
  EXPECT_EQ(eight.bytes.size(), 7u);
  EXPECT_EQ(eight.nSeptets, 8);
  EXPECT_EQ(Decode(eight.bytes, 8), u"abcdefgh");

  const Encoded nine = Encode(u"abcdefghi");
  EXPECT_EQ(nine.bytes.size(), 8u);
  EXPECT_EQ(Decode(nine.bytes, 9), u"abcdefghi");
}

TEST(Gsm7BitEncode, EmptyTextWritesNothing) {
  const Encoded encoded = Encode(u"");
  EXPECT_TRUE(encoded.bytes.empty());
  EXPECT_EQ(encoded.nSeptets, 0);
}

TEST(Gsm7BitEncode, AppendsAfterWhatTheOutputHolds) {
  std::u16string text = u"A";
  RefWString view(text);
  ByteArray output;
  output.Append(BYTE{0x77});
  int nSeptets = 0;
  Gsm7BitEncode(view, output, nSeptets);
  EXPECT_EQ(Bytes(output), (std::vector<BYTE>{0x77, 0x41}));
}

TEST(Gsm7BitEncode, UnitOutsideTheAlphabetIsDroppedWithAnErrorLine) {
  DebugCapture capture;
  const Encoded encoded = Encode(u"a\u4E2Db");
  EXPECT_EQ(encoded.bytes, (std::vector<BYTE>{0x61, 0x31}));
  EXPECT_EQ(encoded.nSeptets, 2);
  EXPECT_EQ(capture.Text(), "[ERROR][Gsm7BitCodecImpl::Encode]wc(\u4E2D) is not Gsm7BitCompatible\n");
}

TEST(Gsm7BitEncode, FixedBufferTooSmallThrowsBeforeWriting) {
  BYTE buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  RefStaticByteArray output(buffer, 7, 0);  // nine septets need 8 bytes
  std::u16string text = u"abcdefghi";
  RefWString view(text);
  int nSeptets = -1;
  ExpectIOException([&] { Gsm7BitEncode(view, output, nSeptets); }, 111, u"buffer overflow");
  EXPECT_EQ(output.GetSize(), 0);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(nSeptets, -1);
}

TEST(Gsm7BitCompatibility, CedillaCapitalOnlyAndZeroTravelsAsASpace) {
  EXPECT_FALSE(Compatible(u"\u00E7"));
  EXPECT_TRUE(Compatible(u"\u00C7"));
  EXPECT_EQ(Encode(u"\u00C7").bytes, (std::vector<BYTE>{0x09}));

  EXPECT_TRUE(Compatible(std::u16string(1, u'\0')));
  const Encoded zero = Encode(std::u16string(1, u'\0'));
  EXPECT_EQ(zero.bytes, (std::vector<BYTE>{0x20}));
  EXPECT_EQ(zero.nSeptets, 1);
  EXPECT_EQ(Gsm7BitCodecImpl::GetInstance().GetSeptetCount(u'\0'), 1);
  // The character after it survives: no lone escape swallows it.
  const std::u16string text = std::u16string(u"a") + u'\0' + u"b";
  const Encoded encoded = Encode(text);
  EXPECT_EQ(encoded.bytes, Pack({'a', 0x20, 'b'}));
  EXPECT_EQ(Decode(encoded.bytes, encoded.nSeptets), u"a b");
}

TEST(Gsm7BitCompatibility, TextCases) {
  const struct {
    std::u16string text;
    bool bCompatible;
  } cases[] = {
      {u"", true},
      {u"Hello, world! 0123456789", true},
      {u"\u00A3\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00D8\u00F8\u00C5\u00E5\u0394\u03A6\u0393\u039B\u03A9", true},
      {u"\u03A0\u03A8\u03A3\u0398\u039E\u00C6\u00E6\u00DF\u00C9\u00A4\u00A1\u00C4\u00D6\u00D1\u00DC\u00A7", true},
      {u"\u00BF\u00E4\u00F6\u00F1\u00FC\u00E0@$_\r\n", true},
      {u"^{}\\[~]|\u20AC", true},
      {u"a\u4E2Db", false},
      {u"\u000C", false},  // the form feed of the published extension table
      {u"`", false},
      {u"\u00E7", false},
      {u"\U0001F600", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compatible(c.text), c.bCompatible) << testsupport::ToUtf8(c.text);
  }
}

TEST(Gsm7BitCompatibility, LengthMinusOneStopsAtTheFirstZero) {
  const WCHAR text[] = u"ab\u4E2D";
  const WCHAR shortText[] = {u'a', u'b', 0, 0x4E2D, 0};
  const Gsm7BitCodecImpl& codec = Gsm7BitCodecImpl::GetInstance();
  EXPECT_FALSE(codec.IsGsm7BitCompatible(text, -1));
  EXPECT_TRUE(codec.IsGsm7BitCompatible(shortText, -1));
  EXPECT_TRUE(codec.IsGsm7BitCompatible(text, 2));
}

// Spot checks of the default table where tables are commonly got wrong,
// and every septet but the escape surviving a round trip.
TEST(Gsm7BitTables, DefaultAlphabet) {
  const struct {
    int nSeptet;
    WCHAR unit;
  } points[] = {
      {0x00, u'@'},      {0x01, u'\u00A3'}, {0x06, u'\u00F9'}, {0x09, u'\u00C7'}, {0x0A, u'\n'},
      {0x0D, u'\r'},     {0x10, u'\u0394'}, {0x11, u'_'},      {0x1F, u'\u00C9'}, {0x24, u'\u00A4'},
      {0x40, u'\u00A1'}, {0x5B, u'\u00C4'}, {0x5F, u'\u00A7'}, {0x60, u'\u00BF'}, {0x7F, u'\u00E0'},
  };
  for (const auto& point : points) {
    EXPECT_EQ(Decode(Pack({point.nSeptet}), 1), std::u16string(1, point.unit)) << point.nSeptet;
  }
  for (int k = 0; k < 128; ++k) {
    if (k == 0x1B) {
      continue;
    }
    const std::u16string unit = Decode(Pack({k}), 1);
    ASSERT_EQ(unit.size(), 1u) << k;
    EXPECT_EQ(Encode(unit).bytes, Pack({k})) << k;
  }
}

TEST(Gsm7BitTables, ExtensionTableHasExactlyNineEntries) {
  const struct {
    WCHAR unit;
    int nCode;
  } entries[] = {
      {u'^', 0x14}, {u'{', 0x28}, {u'}', 0x29}, {u'\\', 0x2F},     {u'[', 0x3C},
      {u'~', 0x3D}, {u']', 0x3E}, {u'|', 0x40}, {u'\u20AC', 0x65},
  };
  for (const auto& entry : entries) {
    const std::u16string unit(1, entry.unit);
    const Encoded encoded = Encode(unit);
    EXPECT_EQ(encoded.bytes, Pack({0x1B, entry.nCode})) << entry.nCode;
    EXPECT_EQ(encoded.nSeptets, 2);
    EXPECT_EQ(Gsm7BitCodecImpl::GetInstance().GetSeptetCount(entry.unit), 2);
  }
  DebugCapture capture;
  int nMapped = 0;
  for (int code = 0; code < 128; ++code) {
    nMapped += Decode(Pack({0x1B, code}), 2).size();
  }
  EXPECT_EQ(nMapped, 9);
  EXPECT_EQ(capture.Count("cannot map to UCS2"), 119u);
}

TEST(Gsm7BitDecode, UnknownExtensionPairIsDroppedWithAWarnLine) {
  DebugCapture capture;
  EXPECT_EQ(Decode(Pack({'a', 0x1B, 0x0A, 'b'}), 4), u"ab");
  EXPECT_EQ(capture.Text(), "[WARN][Gsm7BitCodecImpl::Decode]SeptetPair(0x1B,0x0A) cannot map to UCS2\n");
}

TEST(Gsm7BitDecode, ZeroSeptetsAppendNothing) {
  EXPECT_EQ(Decode({}, 0), u"");
  EXPECT_EQ(Decode({0x41}, 0), u"");
}

TEST(Gsm7BitDecode, AppendsAfterTheExistingText) {
  ByteArray input(Pack({'b'}).data(), 1);
  std::u16string text = u"a";
  RefWString output(text);
  Gsm7BitDecode(input, 1, output);
  EXPECT_EQ(text, u"ab");
}

TEST(Gsm7BitDecode, InputEndingInsideAnEscapeKeepsWhatWasDecoded) {
  DebugCapture capture;
  // Eight septets in seven bytes, the last one an escape whose follower
  // would lie beyond the input.
  const std::vector<BYTE> bytes = Pack({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x1B});
  ASSERT_EQ(bytes.size(), 7u);
  EXPECT_EQ(Decode(bytes, 8), u"abcdefg");
  EXPECT_EQ(capture.Text(), "[ERROR][Gsm7BitCodecImpl::Decode]caught -2147024858, i=7, numSeptets=8\n");
}

TEST(Gsm7BitDecode, EscapeAsLastSeptetTakesItsFollowerFromTheBitsAfterIt) {
  EXPECT_EQ(Decode({0x9B, 0x32}, 1), u"\u20AC");
}

TEST(Gsm7BitDecode, SeptetCountBeyondTheInputIsRefused) {
  const struct {
    std::vector<BYTE> bytes;
    int numSeptets;
  } cases[] = {
      {{0x41}, 2}, {{0x41}, -1}, {{0x41, 0x42}, INT_MAX}, {{0x41, 0x42}, INT_MIN}, {{}, 1},
  };
  for (const auto& c : cases) {
    std::u16string text = u"x";
    try {
      ByteArray input(c.bytes.data(), static_cast<int>(c.bytes.size()));
      RefWString output(text);
      Gsm7BitDecode(input, c.numSeptets, output);
      ADD_FAILURE() << "no exception for " << c.numSeptets;
    } catch (const IOException& e) {
      EXPECT_EQ(e.m_hr, E_INVALIDARG);
      EXPECT_EQ(e.m_strMessage, u"");
    }
    EXPECT_EQ(text, u"x");
  }
}

TEST(Gsm7BitDecode, SevenBytesHoldExactlyEightSeptets) {
  const std::vector<BYTE> bytes = Encode(u"abcdefgh").bytes;
  EXPECT_EQ(Decode(bytes, 8), u"abcdefgh");
}

TEST(Gsm7BitDecode, FixedOutputTooSmallThrowsBufferOverflow) {
  const std::vector<BYTE> bytes = Encode(u"hello").bytes;
  ByteArray input(bytes.data(), static_cast<int>(bytes.size()));
  WCHAR buffer[4];
  RefStaticWString output(buffer, 4, 0);
  ExpectIOException([&] { Gsm7BitDecode(input, 5, output); }, 111, u"buffer overflow");
  EXPECT_EQ(output.GetSize(), 0);
}

TEST(Gsm7BitCodecImpl, ThreadsArrivingAtOnceShareOneCodec) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<const Gsm7BitCodecImpl*> seen(kThreads, nullptr);
  std::vector<std::vector<BYTE>> packed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = &Gsm7BitCodecImpl::GetInstance();
      packed[t] = Encode(u"hello").bytes;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(packed[t], (std::vector<BYTE>{0xE8, 0x32, 0x9B, 0xFD, 0x06}));
  }
}

}  // namespace
