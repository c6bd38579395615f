// A seeded, deterministic driver for the RFC 2217 options fuzz target: the seed files of a
// campaign (a server's greeting, acknowledgements, floods, cut and overlong subnegotiations)
// and their random mutations. Inputs that a libFuzzer campaign (scripts/fuzz rfc2217_options)
// found are kept in kFindings.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

constexpr uint32_t kSeed = 0x52464332;
constexpr int kMutatedInputs = 20000;
constexpr int kRandomInputs = 2000;

// kSeedFiles: the seeds beside this file, which scripts/fuzz also starts from.
const char* const kSeedFiles[] = {
    "ser2net_greeting", "line_acks", "acks_with_iac", "data_with_iac", "flood",
    "overlong_sb",      "cut_sb",    "nested_sb",     "lone_iac",
};

Input ReadSeed(const std::string& name) {
  std::ifstream file(std::string(KT58_RFC2217_SEEDS) + "/" + name, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<Input> Seeds() {
  std::vector<Input> seeds;
  for (const char* name : kSeedFiles) seeds.push_back(ReadSeed(name));
  return seeds;
}

// Mutator: byte edits biased towards the telnet command bytes and the option's codes.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : random_(seed) {}

  Input Mutate(Input input) {
    const int edits = 1 + Below(8);
    for (int i = 0; i < edits; ++i) Edit(input);
    return input;
  }

  Input RandomBytes() {
    Input input(Below(Below(2) ? 64 : 3000));
    for (uint8_t& b : input)
      b = Below(3) == 0 ? InterestingByte() : static_cast<uint8_t>(random_());
    return input;
  }

 private:
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : random_() % n; }

  uint8_t InterestingByte() {
    static const uint8_t kBytes[] = {255, 254, 253, 252, 251, 250, 240,
                                     241, 44,  0,   3,   101, 104, 106};
    return kBytes[Below(sizeof kBytes)];
  }

  void Edit(Input& input) {
    const size_t at = Below(static_cast<uint32_t>(input.size() + 1));
    switch (Below(4)) {
      case 0:
        input.insert(input.begin() + at, InterestingByte());
        break;
      case 1:
        if (at < input.size()) input.erase(input.begin() + at);
        break;
      case 2:
        if (at < input.size()) input[at] = InterestingByte();
        break;
      default:
        input.insert(input.begin() + at, 1 + Below(200), InterestingByte());
        break;
    }
  }

  std::mt19937 random_;
};

// kFindings: inputs at the edges of the parser's states, and those that campaigns found.
const Input kFindings[] = {
    {255},                        // a lone IAC, the split at 0
    {1, 255, 250},                // SB cut before its option
    {3, 255, 250, 44, 255},       // an IAC at the end of a payload
    {0, 255, 250, 44, 255, 255},  // IAC IAC ending the input inside a payload
};

TEST(Rfc2217OptionsFuzz, Findings) {
  for (const Input& input : kFindings) LLVMFuzzerTestOneInput(input.data(), input.size());
}

TEST(Rfc2217OptionsFuzz, SeedsPassTheInvariants) {
  for (const Input& seed : Seeds()) {
    ASSERT_FALSE(seed.empty()) << "a seed file is missing";
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
  }
}

TEST(Rfc2217OptionsFuzz, MutatedAndRandomInputsPassTheInvariants) {
  const std::vector<Input> seeds = Seeds();
  Mutator mutator(kSeed);
  for (int i = 0; i < kMutatedInputs; ++i) {
    const Input input = mutator.Mutate(seeds[i % seeds.size()]);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  for (int i = 0; i < kRandomInputs; ++i) {
    const Input input = mutator.RandomBytes();
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
