// Drives the read cycle's fuzz target with a fixed seed: random bytes, 2 KB bursts, and valid
// poll and ratio replies with random corruption, cut anywhere and split into chunks, now and
// then on a failing port, for an odd block or with a partly filled ratio cache. Inputs that
// a libFuzzer campaign (scripts/fuzz read_cycle) found are kept in kFindings.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/protocol/meter_fixture.h"
#include "tests/protocol/read_cycle_fuzz.h"

namespace protocol_test {
namespace {

// Header: the four header bytes of the target's input.
Bytes Header(uint8_t block, uint8_t typeAndCache, uint8_t port, uint8_t reads = 0) {
  return {block, typeAndCache, port, reads};
}

// Arrival: one arrival of the target's input, delay in 10 ms units.
Bytes Arrival(uint8_t delay, const Bytes& bytes) {
  Bytes out = {delay, static_cast<uint8_t>(bytes.size() >> 8),
               static_cast<uint8_t>(bytes.size() & 0xFF)};
  return Concat(out, bytes);
}

class InputMaker {
 public:
  explicit InputMaker(uint32_t seed) : random_(seed) {}

  Bytes Make(int kind) {
    Bytes input = {Byte(), Byte(), Byte(), static_cast<uint8_t>(Below(4) == 0 ? Byte() : 0)};
    switch (kind) {
      case 0:
        AddRandomChunks(input, 1 + Below(4), 300);
        break;
      case 1:
        AddRandomChunks(input, 1 + Below(3), 2100, 2000);
        break;
      default:
        if (Below(8) != 0) MostlyAPoll(input);
        AddCorruptedReplies(input);
        break;
    }
    return input;
  }

 private:
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }
  size_t Below(size_t n) { return n == 0 ? 0 : random_() % n; }

  // MostlyAPoll: a read block of "KT58_2M", type 0, at meter 1 or 255, usually on a sound port.
  void MostlyAPoll(Bytes& input) {
    input[0] &= static_cast<uint8_t>(~(kWriteBlock | kNameBits | kAddressBits));
    if (Below(2) != 0) input[0] |= kMeter255;
    input[1] &= static_cast<uint8_t>(~kTypeBits);
    if (Below(4) != 0) input[2] = 0;
  }

  void AddArrival(Bytes& input, const Bytes& bytes, uint32_t maxDelay = 120) {
    input = Concat(input, Arrival(static_cast<uint8_t>(1 + Below(maxDelay)), bytes));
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
    for (size_t flips = Below(2) * Below(4); flips > 0; --flips)
      frame[Below(frame.size())] = Byte();
    if (Below(4) == 0) frame.resize(Below(frame.size() + 1));
    return frame;
  }

  // A poll reply in up to four chunks a few tens of milliseconds apart, then the ratio reply,
  // each of them possibly corrupted.
  void AddCorruptedReplies(Bytes& input) {
    const bool meter255 = (input[0] & kAddressBits) == kMeter255;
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

// The meter answers the poll and the ratio request at once, as a sound meter 1 does.
const Bytes kAnswers = Concat(Arrival(1, kSampleReply), Arrival(2, kRatioReply));

struct Finding {
  const char* what;
  Bytes input;
};

// kFindings: inputs that reach the target's rarer paths, and those that campaigns found.
// clang-format off
const Finding kFindings[] = {
    {"sound poll", Concat(Header(0, 0, 0), kAnswers)},
    {"every write fails", Concat(Header(0, 0, kFailWrite), kAnswers)},
    {"every read fails", Concat(Header(0, 0, kFailRead), kAnswers)},
    {"reads fail after 20 bytes", Concat(Header(0, 0, 0, 5), kAnswers)},
    {"reads fail after the poll reply", Concat(Header(0, 0, 0, 16), kAnswers)},
    {"three reads answer nothing", Concat(Header(0, 0, 0, kEmptyReadBits), kAnswers)},
    {"closed port", Concat(Header(0, 0, kClosedPort), kAnswers)},
    {"no port opened", Concat(Header(0, 0, kNoPort), kAnswers)},
    {"ratio request's write fails", Concat(Header(0, 0, kFailSecondWrite), kAnswers)},
    {"short writes", Concat(Header(0, 0, kShortWrites), kAnswers)},
    {"empty tag list", Concat(Header(0, 0, kEmptyTagList), kAnswers)},
    {"no block", Concat(Header(0, 0, kNullBlock), kAnswers)},
    {"meter 256", Concat(Header(0x60, 0, 0), kAnswers)},
    {"meter -1", Concat(Header(0x80, 0, 0), kAnswers)},
    {"meter 257, low byte 1", Concat(Header(0xA0, 0, 0), kAnswers)},
    {"meter INT32_MIN", Concat(Header(0xE0, 0, 0), kAnswers)},
    {"PT cached without CT", Concat(Header(0, kCachePtOnly, 0), kAnswers)},
    {"CT cached without PT", Concat(Header(0, kCacheCtOnly, 0), kAnswers)},
    {"both cached, no ratio reply", Concat(Header(0, kCacheBoth, 0), Arrival(1, kSampleReply))},
    {"PT cached without CT, no ratio reply", Concat(Header(0, kCachePtOnly, 0), Arrival(1, kSampleReply))},
    {"type 28", Concat(Header(0, 28, 0), kAnswers)},
    {"type 29", Concat(Header(0, 29, 0), kAnswers)},
    {"type -1", Concat(Header(0, 48, 0), kAnswers)},
    {"write block on a dead port", Concat(Header(kWriteBlock, 0, kFailWrite | kFailRead), kAnswers)},
    {"another device, dead port", Concat(Header(0x10, 0, kClosedPort), kAnswers)},
    {"no name, PT only, empty list", Concat(Header(0x18, kCachePtOnly, kEmptyTagList), kAnswers)},
};
// clang-format on

TEST(ReadCycleFuzz, Findings) {
  for (const Finding& finding : kFindings) {
    EXPECT_TRUE(RunReadCycleInput(finding.input.data(), finding.input.size())) << finding.what;
  }
}

TEST(ReadCycleFuzz, DegenerateInputs) {
  const Bytes inputs[] = {{},
                          {0x00},
                          {0xFF, 0xFF},
                          {0x00, 0x00, 0x00},
                          {0xFF, 0xFF, 0xFF},
                          {0x00, 0x00, 0x00, 0xFF, 0xFF},
                          {0x10, 0x00, 0x00, 0x00, 0x00, 0x3F}};
  for (const Bytes& input : inputs)
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
}

}  // namespace
}  // namespace protocol_test
