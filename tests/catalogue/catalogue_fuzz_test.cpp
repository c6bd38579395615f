// A seeded, deterministic driver for the catalogue fuzz target: seed texts (names, blanks,
// digit runs, long texts past 64 and 4096 bytes) and their random mutations. Inputs that a
// libFuzzer campaign (scripts/fuzz catalogue) found are kept in kFindings.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "catalogue/device_type.h"
#include "catalogue/register_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Input = std::vector<uint8_t>;

constexpr uint32_t kSeed = 0x4B543538;
constexpr int kMutatedInputs = 20000;
constexpr int kRandomInputs = 2000;
constexpr size_t kMaxSize = 9000;

Input FromText(const std::string& text) { return Input(text.begin(), text.end()); }

// Flags first, then a device type, a zero byte and an address, as the split check reads them.
Input Split(const std::string& device, const std::string& address) {
  return FromText(std::string("\x80\x00", 2) + device + std::string(1, '\0') + address);
}

std::vector<Input> Seeds() {
  std::vector<Input> seeds;
  for (const char* text :
       {"", "0", "255", "256", "12.7", "1:2", "192.168.0.7", ".", "-1", " 5", "KT58_2M", "kt58_2m",
        "KT58_2M ", "X5", "X", "X5.7", "X:3", "Z4294967295", "Z4294967296"}) {
    seeds.push_back(FromText(text));
  }
  for (const RegisterDef& row : g_RegisterTable) {
    seeds.push_back(FromText(std::string("  ") + row.registerName + "  "));
    seeds.push_back(Split(kDriverName, row.registerName));
  }
  for (size_t n : {31, 32, 33, 63, 64, 65, 200}) {
    seeds.push_back(FromText(std::string(n, ' ') + g_RegisterTable[3].registerName));
    seeds.push_back(FromText(std::string(n, '9')));
    seeds.push_back(FromText("X" + std::string(n, '.') + "a"));
  }
  seeds.push_back(FromText(std::string(4097, '7')));
  seeds.push_back(FromText(std::string(5000, ' ')));
  seeds.push_back(Split(std::string(100, 'K'), std::string(4100, '1')));
  return seeds;
}

// Mutator: byte edits biased towards the characters the parsers care about.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : random_(seed) {}

  Input Mutate(Input input) {
    const int edits = 1 + Below(8);
    for (int i = 0; i < edits; ++i) Edit(input);
    if (input.size() > kMaxSize) input.resize(kMaxSize);
    return input;
  }

  Input RandomBytes() {
    Input input(Below(Below(2) ? 80 : 6000));
    for (uint8_t& b : input) b = static_cast<uint8_t>(random_());
    return input;
  }

 private:
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : random_() % n; }

  uint8_t InterestingByte() {
    static const char kBytes[] = " 0123456789.:-+XZKTkt_\t\xCF\xE0\xB5\xE7";
    return Below(4) == 0 ? static_cast<uint8_t>(random_())
                         : static_cast<uint8_t>(kBytes[Below(sizeof kBytes)]);
  }

  void Edit(Input& input) {
    const size_t at = Below(static_cast<uint32_t>(input.size() + 1));
    switch (Below(5)) {
      case 0:
        input.insert(input.begin() + at, InterestingByte());
        break;
      case 1:
        if (at < input.size()) input.erase(input.begin() + at);
        break;
      case 2:
        if (at < input.size()) input[at] = InterestingByte();
        break;
      case 3:
        input.insert(input.begin() + at, 1 + Below(Below(2) ? 40 : 5000), ' ');
        break;
      default:
        input.insert(input.begin() + at, 1 + Below(Below(2) ? 20 : 5000), '9');
        break;
    }
  }

  std::mt19937 random_;
};

// kFindings: inputs at the edges of the split and of GBK text, and those that campaigns found.
const Input kFindings[] = {
    {0x80},                              // flags cut after their first byte
    {0x80, 0x00, 0x00},                  // empty device type and empty address
    {0x80, 0x00, 'K', 'T', 0x00, 0xCF},  // a GBK lead byte without its trail byte
    {0x80, 0x00, 0x00, 0x00, 0x00},      // zero bytes inside the address
    {0xCF, 0xE0, 0xB5},                  // a register name cut inside a character
};

TEST(CatalogueFuzz, Findings) {
  for (const Input& input : kFindings) LLVMFuzzerTestOneInput(input.data(), input.size());
}

TEST(CatalogueFuzz, SeedsPassTheInvariants) {
  for (const Input& seed : Seeds()) LLVMFuzzerTestOneInput(seed.data(), seed.size());
}

TEST(CatalogueFuzz, MutatedAndRandomInputsPassTheInvariants) {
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
