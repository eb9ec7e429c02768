// Speed of the SMS text codecs and of the segment plan: GSM 7-bit encode and
// decode of one full 160-character message, UCS-2 encode and decode of one
// full 70-character message, and the plan of a 1000-character text (plain,
// and with extension characters that count two septets).
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/SmsSegmenter.h"
#include "utils/ByteArray.h"
#include "utils/Gsm7BitCodec.h"
#include "utils/Ucs2Codec.h"
#include "utils/WString.h"

namespace {

std::u16string Text(int nLength) {
  const std::u16string pattern = u"The quick brown fox jumps over the lazy dog 0123456789. ";
  std::u16string text;
  while (static_cast<int>(text.size()) < nLength) {
    text += pattern;
  }
  text.resize(static_cast<std::size_t>(nLength));
  return text;
}

void BM_Gsm7BitEncode160(benchmark::State& state) {
  std::u16string text = Text(160);
  RefWString view(text);
  BYTE buffer[140];
  for (auto _ : state) {
    RefStaticByteArray output(buffer, sizeof(buffer), 0);
    int nSeptets = 0;
    Gsm7BitEncode(view, output, nSeptets);
    benchmark::DoNotOptimize(nSeptets);
  }
}
BENCHMARK(BM_Gsm7BitEncode160);

void BM_Gsm7BitDecode160(benchmark::State& state) {
  std::u16string text = Text(160);
  RefWString view(text);
  ByteArray packed;
  int nSeptets = 0;
  Gsm7BitEncode(view, packed, nSeptets);
  WCHAR buffer[160];
  for (auto _ : state) {
    RefStaticWString output(buffer, 160, 0);
    Gsm7BitDecode(packed, nSeptets, output);
    benchmark::DoNotOptimize(output.GetSize());
  }
}
BENCHMARK(BM_Gsm7BitDecode160);

void BM_Ucs2Encode70(benchmark::State& state) {
  std::u16string text = Text(70);
  text[3] = u'\u00E9';
  text[40] = u'\u4E2D';
  RefWString view(text);
  BYTE buffer[140];
  for (auto _ : state) {
    RefStaticByteArray output(buffer, sizeof(buffer), 0);
    Ucs2Encode(view, output);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Ucs2Encode70);

void BM_Ucs2Decode70(benchmark::State& state) {
  std::u16string text = Text(70);
  text[3] = u'\u00E9';
  text[40] = u'\u4E2D';
  RefWString view(text);
  ByteArray encoded;
  Ucs2Encode(view, encoded);
  WCHAR buffer[70];
  for (auto _ : state) {
    RefStaticWString output(buffer, 70, 0);
    Ucs2Decode(encoded, output);
    benchmark::DoNotOptimize(output.GetSize());
  }
}
BENCHMARK(BM_Ucs2Decode70);

void BM_PlanSegments1000(benchmark::State& state) {
  std::u16string text = Text(1000);
  if (state.range(0) != 0) {
    for (std::size_t i = 0; i < text.size(); i += 10) {
      text[i] = u'\u20AC';
    }
  }
  for (auto _ : state) {
    const SmsSegmentPlan plan = PlanSegments(5000, false, static_cast<int>(text.size()), text.data(), false);
    benchmark::DoNotOptimize(plan.m_nSegmentCount);
  }
}
BENCHMARK(BM_PlanSegments1000)->Arg(0)->Arg(1);

}  // namespace
