// libFuzzer target: arbitrary bytes as the console's request bodies and
// queries (see console_api_fuzz_body.h).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/console_api_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string fault = consolefuzz::ParseOne(pData, cbData);
  if (!fault.empty()) {
    std::fprintf(stderr, "console API: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
