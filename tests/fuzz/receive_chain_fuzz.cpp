// libFuzzer target: arbitrary bytes as a received SMS-DELIVER, through the
// RIL's record conversion, the notification callback and the composition
// into the store, the listener, the push launch and the test-kit wait (see
// receive_chain_fuzz_body.h), on a private device root. At exit it prints
// how often each branch was taken.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "tests/fuzz/receive_chain_fuzz_body.h"

namespace {

std::unique_ptr<receivefuzz::ReceiveChainHarness> g_pHarness;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char szRoot[] = "/tmp/ostrid-fuzz-XXXXXX";
  if (mkdtemp(szRoot) != nullptr) {
    setenv("OSTRID_DEVICE", szRoot, 1);
    std::atexit([] {
      if (g_pHarness) {
        const receivefuzz::BranchCounts& counts = g_pHarness->Counts();
        std::fprintf(stderr, "receive chain: stored %lu, listener %lu, push %lu, test kit %lu\n", counts.stored,
                     counts.listener, counts.push, counts.testKit);
      }
      g_pHarness.reset();
      std::error_code ec;
      std::filesystem::remove_all(szRoot, ec);
    });
  }
  g_pHarness = std::make_unique<receivefuzz::ReceiveChainHarness>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = g_pHarness->RunOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "receive chain: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
