// The store's encodings of its tiers: a meter's raw polls of one minute as one compressed block,
// and a meter's minute aggregate as a short record. A register's values are kept bit for bit:
// where each of them is a decimal number of few places read back exactly (220.1 as 2201 at one
// place), they are written as the differences of those integers, else as their 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/gateway/store/backlog.h"
#include "tools/gateway/store/energy.h"

namespace store {

// kOkResult: the result id of a good poll; the store numbers the other results from 1.
constexpr int kOkResult = 0;

// BlockPoll: one poll as a block holds it.
struct BlockPoll {
  int64_t position = 0;
  int64_t timeMs = 0;
  int result = kOkResult;
  std::array<float, kStoredRegisters> values{};  // only for kOkResult
};

// BlockHeader: what a block's polls are read against: the counters after its first poll and
// the gap limit they were integrated with, so that reading replays the other polls' counters.
struct BlockHeader {
  EnergyCounters start;
  int64_t maxGapMs = 0;
};

// EncodeBlock: the polls (position order, at least one) as one compressed block.
std::string EncodeBlock(const BlockHeader& header, const std::vector<BlockPoll>& polls);

// DecodeBlock: a block back; false for one that is damaged.
bool DecodeBlock(const std::string& block, BlockHeader* header, std::vector<BlockPoll>* polls);

// EncodeMinute: the polls' minute aggregate: their counts, and min, mean and max of the good
// ones (a mean from the exact sum of the integers where the values are decimal numbers).
std::string EncodeMinute(const std::vector<BlockPoll>& polls);

// DecodeMinute: the counts and registers into *minute (NaN where no poll was good); its line,
// meter and minute are the row's. False for a damaged record.
bool DecodeMinute(const std::string& record, MinuteAggregate* minute);

}  // namespace store
