// libFuzzer target: arbitrary bytes as an SMS-DELIVER, as an SMS-SUBMIT and
// as packed septets; every decode that succeeds is re-encoded and decoded
// again.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/tpdu_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = tpdufuzz::TpduOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "TPDU: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
