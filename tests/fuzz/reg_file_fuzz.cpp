// libFuzzer target: arbitrary bytes as a registry export file.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/reg_file_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = regfilefuzz::ParseRegFileOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "ParseRegFile: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
