// Randomised checks of the codecs: round trips of random GSM 7-bit and UCS-2
// texts, random GSM texts cut into segments within their budget, and a
// bounded run of random input through the header parser and the GSM
// decoder with the same bodies as the fuzz targets. Seeds are fixed, so a
// failure repeats.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "daemon/SmsSegmenter.h"
#include "tests/fuzz/codec_fuzz_bodies.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

// Every unit of the GSM alphabet but U+0000, which is sent as a bare escape
// and so cannot come back.
std::vector<WCHAR> GsmUnits() {
  std::vector<WCHAR> units;
  for (int u = 1; u <= 0xFFFF; ++u) {
    if (Gsm7BitCodecImpl::GetInstance().GetSeptetCount(static_cast<WCHAR>(u)) > 0) {
      units.push_back(static_cast<WCHAR>(u));
    }
  }
  return units;
}

std::u16string RandomGsmText(std::mt19937& rng, const std::vector<WCHAR>& units, int nMaxLength) {
  std::uniform_int_distribution<int> length(0, nMaxLength);
  std::uniform_int_distribution<std::size_t> pick(0, units.size() - 1);
  std::u16string text(static_cast<std::size_t>(length(rng)), u' ');
  for (WCHAR& unit : text) {
    unit = units[pick(rng)];
  }
  return text;
}

TEST(CodecRandom, GsmTextsSurviveEncodeAndDecode) {
  const std::vector<WCHAR> units = GsmUnits();
  ASSERT_EQ(units.size(), 127u + 9u);
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::u16string text = RandomGsmText(rng, units, 400);
    int nExpectedSeptets = 0;
    for (WCHAR unit : text) {
      nExpectedSeptets += Gsm7BitCodecImpl::GetInstance().GetSeptetCount(unit);
    }
    RefWString view(text);
    ByteArray packed;
    int nSeptets = -1;
    Gsm7BitEncode(view, packed, nSeptets);
    ASSERT_EQ(nSeptets, nExpectedSeptets) << round;
    ASSERT_EQ(packed.GetSize(), (7 * nSeptets + 7) / 8) << round;

    std::u16string back;
    RefWString backView(back);
    Gsm7BitDecode(packed, nSeptets, backView);
    ASSERT_EQ(back, text) << "round " << round;
  }
}

TEST(CodecRandom, Ucs2TextsSurviveEncodeAndDecode) {
  std::mt19937 rng(5678);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> unit(0, 0xFFFF);
  for (int round = 0; round < 2000; ++round) {
    std::u16string text(static_cast<std::size_t>(length(rng)), u' ');
    for (WCHAR& u : text) {
      u = static_cast<WCHAR>(unit(rng));
    }
    RefWString view(text);
    ByteArray bytes;
    Ucs2Encode(view, bytes);
    ASSERT_EQ(bytes.GetSize(), 2 * static_cast<int>(text.size()));
    std::u16string back;
    RefWString backView(back);
    Ucs2Decode(bytes, backView);
    ASSERT_EQ(back, text) << "round " << round;
  }
}

TEST(CodecRandom, GsmSegmentsStayWithinTheirBudget) {
  const std::vector<WCHAR> units = GsmUnits();
  std::mt19937 rng(91011);
  for (int round = 0; round < 500; ++round) {
    const std::u16string text = RandomGsmText(rng, units, 1200);
    const int nPort = round % 2 == 0 ? -1 : 5000;
    const SmsSegmentPlan plan = PlanSegments(nPort, false, static_cast<int>(text.size()), text.data(), round % 3 == 0);
    ASSERT_EQ(plan.m_nAlphabet, SMS_ALPHABET_GSM7BIT);
    SmsSegmenter segmenter(text.data(), static_cast<int>(text.size()), plan);
    std::u16string joined;
    for (int i = 0; i < plan.m_nSegmentCount; ++i) {
      std::u16string segment;
      segmenter.GetSegment(segment);
      ASSERT_TRUE(!segment.empty() || text.empty()) << "round " << round << " segment " << i;
      RefWString view(segment);
      ByteArray packed;
      int nSeptets = 0;
      Gsm7BitEncode(view, packed, nSeptets);
      ASSERT_LE(nSeptets, plan.m_nUnitsPerSegment) << "round " << round << " segment " << i;
      joined += segment;
    }
    ASSERT_EQ(joined, text) << "round " << round;
  }
}

// Headers built mostly from plausible elements, so the parser's paths past
// the first element are reached as well as its refusals.
std::vector<BYTE> RandomHeader(std::mt19937& rng) {
  static const BYTE kIds[] = {0x00, 0x08, 0x05, 0x04, 0x24, 0x70};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> elements(0, 4);
  std::uniform_int_distribution<int> choice(0, 9);
  std::vector<BYTE> header;
  for (int e = elements(rng); e > 0; --e) {
    const BYTE id = choice(rng) < 8 ? kIds[choice(rng) % 6] : static_cast<BYTE>(byte(rng));
    const int nLength = choice(rng) < 7 ? (id == 0x00 ? 3 : id == 0x24 ? 1 : 4) : byte(rng) % 8;
    header.push_back(id);
    header.push_back(static_cast<BYTE>(nLength));
    for (int i = 0; i < nLength; ++i) {
      header.push_back(static_cast<BYTE>(byte(rng)));
    }
  }
  if (!header.empty() && choice(rng) < 3) {
    header.resize(header.size() - 1 - static_cast<std::size_t>(byte(rng)) % header.size());
  }
  return header;
}

TEST(CodecRandom, ParseUdhOnRandomHeaders) {
  codecfuzz::QuietDebugOutput quiet;
  std::mt19937 rng(4242);
  for (int round = 0; round < 20000; ++round) {
    const std::vector<BYTE> header = RandomHeader(rng);
    ASSERT_EQ(codecfuzz::ParseUdhOne(header.data(), header.size()), "") << "round " << round;
  }
}

TEST(CodecRandom, Gsm7BitDecodeOnRandomInput) {
  codecfuzz::QuietDebugOutput quiet;
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 180);
  std::uniform_int_distribution<int> choice(0, 3);
  for (int round = 0; round < 20000; ++round) {
    std::vector<BYTE> data(static_cast<std::size_t>(size(rng)) + 2);
    for (BYTE& b : data) {
      b = static_cast<BYTE>(byte(rng));
    }
    if (choice(rng) != 0) {
      // Mostly a count the input can hold, or just beyond it.
      const int nMax = static_cast<int>((data.size() - 2) * 8 / 7);
      const int nCount = std::uniform_int_distribution<int>(0, nMax + 1)(rng);
      data[0] = static_cast<BYTE>(nCount >> 8);
      data[1] = static_cast<BYTE>(nCount);
    }
    ASSERT_EQ(codecfuzz::Gsm7BitDecodeOne(data.data(), data.size()), "") << "round " << round;
  }
}

}  // namespace
