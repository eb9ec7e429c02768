// libFuzzer target: arbitrary bytes as a stream on the radio link, read into
// frames and each decoded as the RIL's frames of its kind (see
// frames_fuzz_body.h).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/frames_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = framesfuzz::RadioFramesOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "frames: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
