// libFuzzer target: arbitrary bytes as what a modem sends while a command is
// in flight.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/at_reader_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string fault = atfuzz::AtReaderOne(pData, cbData);
  if (!fault.empty()) {
    std::fprintf(stderr, "AtReader: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
