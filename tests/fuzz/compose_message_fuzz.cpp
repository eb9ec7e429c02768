// libFuzzer target: arbitrary bytes as a received message record (see
// compose_message_fuzz_body.h for how they are laid out), through the RIL's
// notification callback into the composition, the store and the test-kit
// wait, on a private device root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "tests/fuzz/compose_message_fuzz_body.h"
#include "tests/fuzz/receiver_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetDebugOutputHook([](const std::u16string&) {});
  receiverfuzz::StartTarget<composefuzz::ComposeHarness>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  return receiverfuzz::RunTarget<composefuzz::ComposeHarness>("ComposeMessage", pData, cbData);
}
