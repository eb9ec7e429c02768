// The fuzz targets' shipped seeds (tests/fuzz/corpus/) through the bodies the
// targets share, and a bounded run of mutated seeds for the receiving chain
// and the radio link's frames, so the normal suite checks the same
// properties the fuzzers do. Seeds are fixed, so a failure repeats.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/codec_fuzz_bodies.h"
#include "tests/fuzz/frames_fuzz_body.h"
#include "tests/fuzz/receive_chain_fuzz_body.h"
#include "tests/fuzz/reg_file_fuzz_body.h"
#include "tests/fuzz/tpdu_fuzz_body.h"
#include "tests/support/TestSupport.h"

namespace {

using Input = std::vector<std::uint8_t>;

// Every seed of the target's corpus folder, in name order.
std::vector<std::pair<std::string, Input>> Seeds(const std::string& target) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(OSTRID_SOURCE_DIR) / "tests/fuzz/corpus" / target)) {
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, Input>> seeds;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(path.filename().string(), Input(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_FALSE(seeds.empty()) << "no seeds for " << target;
  return seeds;
}

// A seed with a few bytes changed, inserted or cut.
Input Mutated(Input input, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 1 + byte(rng) % 4; n > 0; --n) {
    const std::size_t at = input.empty() ? 0 : byte(rng) % input.size();
    switch (byte(rng) % 3) {
      case 0:
        if (!input.empty()) input[at] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 1:
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(rng)));
        break;
      default:
        if (!input.empty()) input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
        break;
    }
  }
  return input;
}

TEST(FuzzSeeds, EachBodyHoldsOnItsSeeds) {
  codecfuzz::QuietDebugOutput quiet;
  const struct {
    const char* target;
    std::string (*body)(const std::uint8_t*, std::size_t);
  } kBodies[] = {
      {"tpdu", tpdufuzz::TpduOne},
      {"udh", codecfuzz::ParseUdhOne},
      {"gsm7_decode", codecfuzz::Gsm7BitDecodeOne},
      {"reg_file", regfilefuzz::ParseRegFileOne},
      {"radio_frames", framesfuzz::RadioFramesOne},
      {"network_frames", framesfuzz::NetworkFramesOne},
  };
  for (const auto& body : kBodies) {
    for (const auto& [name, input] : Seeds(body.target)) {
      EXPECT_EQ(body.body(input.data(), input.size()), "") << body.target << "/" << name;
    }
  }
}

// The seeds reach every way out of the composition, and whatever is stored
// is what its TPDU carried.
TEST(FuzzSeeds, ReceiveChainOnSeedsAndMutations) {
  testsupport::TempDevice device;
  receivefuzz::ReceiveChainHarness harness;
  const auto seeds = Seeds("receive_chain");
  for (const auto& [name, input] : seeds) {
    ASSERT_EQ(harness.RunOne(input.data(), input.size()), "") << name;
  }
  EXPECT_GT(harness.Counts().listener, 0u);
  EXPECT_GT(harness.Counts().push, 0u);
  EXPECT_GT(harness.Counts().testKit, 0u);
  std::mt19937 rng(2009);
  for (int round = 0; round < 3000; ++round) {
    const Input input = Mutated(seeds[round % seeds.size()].second, rng);
    ASSERT_EQ(harness.RunOne(input.data(), input.size()), "") << "round " << round;
  }
}

TEST(FuzzSeeds, FramesOnMutations) {
  std::mt19937 rng(2009);
  for (const char* target : {"radio_frames", "network_frames"}) {
    const auto seeds = Seeds(target);
    for (int round = 0; round < 3000; ++round) {
      const Input input = Mutated(seeds[round % seeds.size()].second, rng);
      ASSERT_EQ(framesfuzz::RadioFramesOne(input.data(), input.size()), "") << target << " round " << round;
      ASSERT_EQ(framesfuzz::NetworkFramesOne(input.data(), input.size()), "") << target << " round " << round;
    }
  }
}

}  // namespace
