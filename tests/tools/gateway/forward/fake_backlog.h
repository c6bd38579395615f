// An in-memory store::Backlog for the forwarder's tests: polls appended at consecutive
// positions, the oldest removed on demand (as the store's budget does), cursors in a map, and a
// switch that makes every call fail as a store that is away does.
#pragma once

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/gateway/store/backlog.h"

namespace forward_test {

class FakeBacklog : public store::Backlog {
 public:
  // Add: a poll of meter "m<meter>" on line "l" at timeMs; ok polls get values of their own.
  int64_t Add(int meter, int64_t timeMs, bool ok = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    store::StoredPoll poll;
    poll.position = ++newest_;
    poll.line = "l";
    poll.address = meter;
    poll.meter = "m" + std::to_string(meter);
    poll.timeMs = timeMs;
    poll.result = ok ? "ok" : "timeout";
    for (size_t i = 0; ok && i < poll.values.size(); ++i)
      poll.values[i] = static_cast<float>(newest_ % 1000) / 8 + static_cast<float>(i);
    poll.activeEnergyKwh = newest_ * 0.001;
    polls_.push_back(poll);
    return newest_;
  }
  // Trim: the polls up to position are gone.
  void Trim(int64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!polls_.empty() && polls_.front().position <= position) polls_.erase(polls_.begin());
  }
  void AddMinute(const store::MinuteAggregate& minute) {
    std::lock_guard<std::mutex> lock(mutex_);
    minutes_.push_back(minute);
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  int64_t Cursor(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursors_.count(name) ? cursors_[name] : 0;
  }

  bool ReadAfter(int64_t after, size_t max, std::vector<store::StoredPoll>* polls,
                 std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return Failed(error);
    polls->clear();
    for (const store::StoredPoll& poll : polls_)
      if (poll.position > after && polls->size() < max) polls->push_back(poll);
    return true;
  }
  int64_t Newest() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return newest_;
  }
  bool ReadMinutes(int64_t fromMs, int64_t toMs, std::vector<store::MinuteAggregate>* minutes,
                   std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return Failed(error);
    minutes->clear();
    for (const store::MinuteAggregate& minute : minutes_)
      if (minute.minuteMs >= fromMs && minute.minuteMs < toMs) minutes->push_back(minute);
    return true;
  }
  bool LoadCursor(const std::string& target, int64_t* position, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return Failed(error);
    *position = cursors_.count(target) ? cursors_[target] : 0;
    return true;
  }
  bool SaveCursor(const std::string& target, int64_t position, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return Failed(error);
    cursors_[target] = position;
    return true;
  }

 private:
  static bool Failed(std::string* error) {
    *error = "disk I/O error";
    return false;
  }
  std::mutex mutex_;
  std::vector<store::StoredPoll> polls_;
  std::vector<store::MinuteAggregate> minutes_;
  std::map<std::string, int64_t> cursors_;
  int64_t newest_ = 0;
  bool failing_ = false;
};

}  // namespace forward_test
