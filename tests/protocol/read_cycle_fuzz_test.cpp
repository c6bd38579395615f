// Drives the read cycle's fuzz target with a fixed seed: random bytes, 2 KB bursts, and valid
// poll and ratio replies with random corruption, cut anywhere and split into chunks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/protocol/meter_fixture.h"
#include "tests/protocol/read_cycle_fuzz.h"

namespace protocol_test {
namespace {

// kReadPollFlags: the flag bits that keep a read block of type 0 named "KT58_2M".
constexpr uint8_t kReadPollFlags = 0x93;

class InputMaker {
 public:
  explicit InputMaker(uint32_t seed) : random_(seed) {}

  Bytes Make(int kind) {
    Bytes input = {Byte()};
    switch (kind) {
      case 0: AddRandomChunks(input, 1 + Below(4), 300); break;
      case 1: AddRandomChunks(input, 1 + Below(3), 2100, 2000); break;
      default:
        if (Below(8) != 0) input[0] &= kReadPollFlags;  // mostly a read poll of the meter
        AddCorruptedReplies(input);
        break;
    }
    return input;
  }

 private:
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }
  size_t Below(size_t n) { return n == 0 ? 0 : random_() % n; }

  void AddArrival(Bytes& input, const Bytes& bytes, uint32_t maxDelay = 120) {
    input.push_back(static_cast<uint8_t>(1 + Below(maxDelay)));  // 10 ms units after the one before
    input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    input.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
    input.insert(input.end(), bytes.begin(), bytes.end());
  }

  void AddRandomChunks(Bytes& input, size_t chunks, size_t maxLength, size_t minLength = 0) {
    for (size_t c = 0; c < chunks; ++c) {
      Bytes bytes(minLength + Below(maxLength - minLength + 1));
      for (uint8_t& b : bytes) b = Byte();
      AddArrival(input, bytes);
    }
  }

  // Corrupt: a few bytes changed (often none), and cut somewhere (now and then).
  Bytes Corrupt(Bytes frame) {
    for (size_t flips = Below(2) * Below(4); flips > 0; --flips) frame[Below(frame.size())] = Byte();
    if (Below(4) == 0) frame.resize(Below(frame.size() + 1));
    return frame;
  }

  // A poll reply in up to four chunks a few tens of milliseconds apart, then the ratio reply,
  // each of them possibly corrupted.
  void AddCorruptedReplies(Bytes& input) {
    const bool meter255 = (input[0] & 0x80) != 0;
    const Bytes poll = Corrupt(meter255 ? Recrc(WithByte(kSampleReply, 0, 0xFF)) : kSampleReply);
    size_t at = 0;
    for (size_t chunks = 1 + Below(4); chunks > 0 && at < poll.size(); --chunks) {
      const size_t length = chunks == 1 ? poll.size() - at : Below(poll.size() - at + 1);
      AddArrival(input, Bytes(poll.begin() + at, poll.begin() + at + length), 5);
      at += length;
    }
    AddArrival(input, Corrupt(meter255 ? Recrc(WithByte(kRatioReply, 0, 0xFF)) : kRatioReply), 20);
  }

  std::mt19937 random_;
};

TEST(ReadCycleFuzz, TagsOnlyEverGetStatusZeroOrAValue) {
  InputMaker maker(0x4B543538u);
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = maker.Make(i % 3);
    ASSERT_TRUE(RunReadCycleInput(input.data(), input.size())) << "input " << i;
  }
}

TEST(ReadCycleFuzz, DegenerateInputs) {
  const Bytes inputs[] = {{}, {0x00}, {0xFF}, {0x00, 0x00}, {0x00, 0x00, 0xFF, 0xFF}, {0x10, 0x00, 0x00, 0x3F}};
  for (const Bytes& input : inputs) EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
}

}  // namespace
}  // namespace protocol_test
