// Cost of the printf dialect: a typical trace message into the log's fixed
// buffer, complete results short (stack buffer) and long (second pass), and
// the data streams over memory for a small IPC answer.
#include <cstdarg>
#include <string>

#include <benchmark/benchmark.h>

#include "core/FormatString.h"
#include "utils/ByteArray.h"
#include "utils/DataOutputStream.h"
#include "utils/MemoryStreams.h"

namespace {

int Bounded(char* pBuffer, int nCapacity, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  int n = FormatBoundedA(pBuffer, nCapacity, pszFormat, args);
  va_end(args);
  return n;
}

void BM_BoundedTraceMessage(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Bounded(buf, sizeof buf,
                                     "regObj.SetValue(strPath='%S', strValueName='%S') failed, error=%d",
                                     u"Software\\Ostrid", u"OstridDaemon", 5));
  }
}
BENCHMARK(BM_BoundedTraceMessage);

void BM_FormatStringShort(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FormatString(u"%s:%d", u"10.0.0.1", 27021));
}
BENCHMARK(BM_FormatStringShort);

void BM_FormatStringLong(benchmark::State& state) {
  std::u16string text(4000, u'x');
  for (auto _ : state) benchmark::DoNotOptimize(FormatString(u"<%s|%08X>", text.c_str(), 0xBEEFu));
}
BENCHMARK(BM_FormatStringLong);

void BM_DataStreamAnswer(benchmark::State& state) {
  std::string strAddress = "sms://+15555550100:5000";
  ByteArray payload;
  payload.Resize(140);
  for (auto _ : state) {
    ByteArray answer;
    GeneralByteArrayOutputStream memory(answer);
    DataOutputStream out(memory);
    out << std::int32_t{0} << strAddress << true << std::int64_t{1243814400000} << payload;
    benchmark::DoNotOptimize(answer.GetBuffer());
  }
}
BENCHMARK(BM_DataStreamAnswer);

}  // namespace
