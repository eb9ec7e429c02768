// libFuzzer target: arbitrary bytes as a received SMS-DELIVER, through the
// RIL's record conversion, the notification callback and the composition
// into the store, the listener, the push launch and the test-kit wait (see
// receive_chain_fuzz_body.h), on a private device root. At exit it prints
// how often each branch was taken.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tests/fuzz/receive_chain_fuzz_body.h"
#include "tests/fuzz/receiver_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  receiverfuzz::StartTarget<receivefuzz::ReceiveChainHarness>([](const receivefuzz::ReceiveChainHarness& harness) {
    const receivefuzz::BranchCounts& counts = harness.Counts();
    std::fprintf(stderr, "receive chain: stored %lu, listener %lu, push %lu, test kit %lu\n", counts.stored,
                 counts.listener, counts.push, counts.testKit);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  return receiverfuzz::RunTarget<receivefuzz::ReceiveChainHarness>("receive chain", pData, cbData);
}
