// libFuzzer target: arbitrary bytes as a received user data header.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/codec_fuzz_bodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  codecfuzz::DiscardDebugOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = codecfuzz::ParseUdhOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "ParseUdh: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
