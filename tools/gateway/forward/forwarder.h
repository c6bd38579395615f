// One forward target's sender of the store's polls. Its cursors live in the store: all polls
// up to the cursor are the receiver's (a 2xx) or were refused by it for good (a 4xx), so a
// restart resends at most the batch under way, never leaves a gap.
//
// Two streams share the receiver. The head sends the newest polls every flushMs. When the
// receiver comes back with more than a batch waiting, the head jumps to the newest poll and
// the stretch behind it becomes the backlog, sent oldest first, a batch at a time, at no more
// than backlogRate polls a second, so that the newest readings are never starved by it. Its
// bounds are cursors of their own ("NAME/live_from", "NAME/live"). Where the store's budget
// removed polls before they went out, they are counted as lost and the minute aggregates of
// their stretch go instead ("NAME/ms": the time up to which those went).
//
// A 5xx, a 429, a time-out or a lost connection is tried again after 1 s, doubled up to 60 s,
// or after the receiver's Retry-After (at most 10 minutes). Any other 4xx drops the batch,
// counted and logged with the receiver's reason.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/forward/batch_body.h"
#include "tools/gateway/forward/http_sender.h"
#include "tools/gateway/site/forward_target.h"
#include "tools/gateway/store/backlog.h"

namespace forward {

// ForwardLog: where the forwarder's lines go (one line each, no line break).
using ForwardLog = std::function<void(const std::string&)>;

class Forwarder {
 public:
  Forwarder(const ForwardTarget& target, MeterLabels meterLabels, store::Backlog* backlog,
            ForwardLog log);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Open: the sender's credentials and handle, and the cursors; false with *error.
  bool Open(std::string* error);

  // Cycle: one round at nowMs (the wall clock's Unix milliseconds): the head, then a backlog
  // batch when one is due. Returns when the next round is due.
  int64_t Cycle(int64_t nowMs);

  // Start, Stop: rounds on a thread of its own; Stop aborts a request under way (retried at
  // the next start) and joins the thread.
  void Start();
  void Stop();

  ForwardCounts counts() const;
  const std::string& name() const { return target_.name; }
  ForwardStatus status() const { return {target_.name, target_.kind, counts()}; }

 private:
  // Gap: polls the store removed before they went out, and their minutes still to send.
  struct Gap {
    bool open = false;
    int64_t upTo = 0;    // the last lost position
    int64_t fromMs = 0;  // the minutes still to send: [fromMs, toMs)
    int64_t toMs = 0;
  };
  enum class Step { kDone, kMore, kRetry };

  void Load();
  Step Head(int64_t nowMs);
  Step BacklogBatch(int64_t nowMs);
  Step SendPolls(const std::vector<store::StoredPoll>& polls, int64_t nowMs);
  bool OpenGap(int64_t after, int64_t limit, const store::StoredPoll& first);
  Step GapMinutes(int64_t nowMs);
  Outcome Deliver(const std::string& body, size_t polls, int64_t nowMs);
  void Advance(int64_t position, int64_t timeMs, bool low);
  void MaybeSplit(int64_t newest);
  void Merge();
  bool Save(const std::string& cursor, int64_t position);
  bool Read(int64_t after, std::vector<store::StoredPoll>* polls);
  void StoreFailed(const std::string& error);
  bool split() const { return liveFrom_ > acked_; }
  int64_t Pending() const;
  void Run();

  ForwardTarget target_;
  BatchBody body_;
  store::Backlog* backlog_;
  ForwardLog log_;
  Sender sender_;

  int64_t acked_ = 0;      // every position up to it is done
  int64_t liveFrom_ = 0;   // with a split: the backlog is (acked_, liveFrom_]
  int64_t liveAcked_ = 0;  // the head has done (liveFrom_, liveAcked_]
  int64_t newest_ = 0;     // the store's newest position, as last read
  int64_t doneMs_ = 0;     // the time of the last poll (or minute) done at the low end
  Gap gap_;
  int64_t nowMs_ = 0;  // the round's time
  int64_t retryAtMs_ = 0;
  int64_t backoffMs_ = 0;
  int64_t nextBacklogMs_ = 0;
  bool storeFailing_ = false;
  std::string storeError_;  // the store's last error logged

  mutable std::mutex mutex_;  // guards counts_, oldestMs_ and newestMs_
  ForwardCounts counts_;
  int64_t oldestMs_ = 0;  // the time of the oldest poll not yet done, as last read
  int64_t newestMs_ = 0;  // the time of the newest poll read

  std::atomic<bool> stop_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// AppendForwardMetrics: the targets' families in the Prometheus text format, appended to a
// /metrics page: kt58_forward_up, _backlog_samples, _backlog_seconds, _sent_samples_total,
// _retries_total, _dropped_samples_total, _lost_samples_total, each with the label target.
void AppendForwardMetrics(const std::vector<const Forwarder*>& forwarders, std::string* page);

}  // namespace forward
