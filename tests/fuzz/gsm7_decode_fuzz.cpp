// libFuzzer target: a septet count and arbitrary bytes through the GSM 7-bit
// decoder.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/codec_fuzz_bodies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  codecfuzz::DiscardDebugOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = codecfuzz::Gsm7BitDecodeOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "Gsm7BitDecode: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
