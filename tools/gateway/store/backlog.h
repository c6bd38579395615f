// The store's polls as a forwarder reads them: every poll the gateway kept, in the order the
// store took them, each at a position of its own, with a cursor per forward target kept in the
// same file, so that a target resumes after a restart where its receiver last answered 2xx.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace store {

// kStoredRegisters: the meter's registers, in the register table's order.
constexpr size_t kStoredRegisters = 29;

// StoredPoll: one poll of one meter as the store keeps it.
struct StoredPoll {
  int64_t position = 0;  // consecutive, one per poll, never reused: a gap is polls lost
  std::string line;      // the line's name in the site file
  int address = 0;
  std::string meter;                             // the meter's name
  int64_t timeMs = 0;                            // when the poll began, Unix milliseconds
  std::string result;                            // "ok", or the reason key of a failed poll
  std::array<float, kStoredRegisters> values{};  // as the driver gave them; only when "ok"
  double activeEnergyKwh = 0;                    // the meter's counters after this poll
  double reactiveEnergyKvarh = 0;
  double unmeasuredSeconds = 0;
};

// MinuteAggregate: one meter's registers over one minute.
struct MinuteAggregate {
  std::string line;
  int address = 0;
  std::string meter;
  int64_t minuteMs = 0;  // the minute's start, Unix milliseconds
  uint32_t polls = 0;
  uint32_t failed = 0;
  std::array<float, kStoredRegisters> min{}, mean{}, max{};  // over the minute's good polls
};

// Backlog: what a forwarder reads from the store. Every call may fail (the file is away or
// broken): false with *error, and nothing else changed.
class Backlog {
 public:
  virtual ~Backlog() = default;
  // ReadAfter: up to max polls whose position is above after, oldest first; fewer, or none,
  // when the store holds no more. The first position returned may be above after + 1: the
  // polls between were removed by the store's budget.
  virtual bool ReadAfter(int64_t after, size_t max, std::vector<StoredPoll>* polls,
                         std::string* error) = 0;
  // Newest: the position of the newest poll kept; 0 when none.
  virtual int64_t Newest() = 0;
  // ReadMinutes: the minute aggregates from fromMs (inclusive) to toMs (exclusive), oldest
  // first, for the stretches whose raw polls are gone.
  virtual bool ReadMinutes(int64_t fromMs, int64_t toMs, std::vector<MinuteAggregate>* minutes,
                           std::string* error) = 0;
  // LoadCursor: the last position the target's receiver acknowledged; 0 when none yet.
  virtual bool LoadCursor(const std::string& target, int64_t* position, std::string* error) = 0;
  // SaveCursor: keeps the target's cursor, durably, before it returns true.
  virtual bool SaveCursor(const std::string& target, int64_t position, std::string* error) = 0;
};

}  // namespace store
