// libFuzzer target: arbitrary bytes as a received message record (see
// compose_message_fuzz_body.h for how they are laid out), through the RIL's
// notification callback into the composition, the store and the test-kit
// wait, on a private device root.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/files.h"
#include "tests/fuzz/compose_message_fuzz_body.h"

namespace {

std::unique_ptr<composefuzz::ComposeHarness> g_pHarness;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char szRoot[] = "/tmp/ostrid-fuzz-XXXXXX";
  if (mkdtemp(szRoot) != nullptr) {
    setenv("OSTRID_DEVICE", szRoot, 1);
    std::atexit([] {
      g_pHarness.reset();
      std::error_code ec;
      std::filesystem::remove_all(szRoot, ec);
    });
  }
  platform::SetDebugOutputHook([](const std::u16string&) {});
  g_pHarness = std::make_unique<composefuzz::ComposeHarness>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t cbData) {
  const std::string strFault = g_pHarness->RunOne(pData, cbData);
  if (!strFault.empty()) {
    std::fprintf(stderr, "ComposeMessage: %s\n", strFault.c_str());
    std::abort();
  }
  return 0;
}
