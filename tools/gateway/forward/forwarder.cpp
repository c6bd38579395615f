// A target's rounds: the head, the backlog and the minutes of lost polls, each a batch at a
// time behind cursors kept in the store.
#include "tools/gateway/forward/forwarder.h"

#include <algorithm>
#include <chrono>

namespace forward {
namespace {

constexpr int64_t kFirstBackoffMs = 1000;
constexpr int64_t kLastBackoffMs = 60000;
constexpr int64_t kMostRetryAfterMs = 10 * 60 * 1000;  // a longer Retry-After is cut to this
constexpr int kHeadBatches = 8;                        // per round, before the backlog's turn
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kMinuteWindowMs = 10 * kMinuteMs;  // a request's stretch of minute aggregates

int64_t MinuteOf(int64_t ms) { return ms - ms % kMinuteMs; }

int64_t WallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Forwarder::Forwarder(const ForwardTarget& target, MeterLabels meterLabels, store::Backlog* backlog,
                     ForwardLog log)
    : target_(target),
      body_(target, std::move(meterLabels)),
      backlog_(backlog),
      log_(std::move(log)),
      sender_(target) {
  sender_.SetAbort(&stop_);
}

Forwarder::~Forwarder() { Stop(); }

bool Forwarder::Open(std::string* error) {
  if (!sender_.Open(error)) return false;
  Load();
  return true;
}

// Load: the cursors; a failing store leaves them at 0 until a round reads them again.
void Forwarder::Load() {
  int64_t liveFrom = 0, live = 0;
  std::string error;
  if (!backlog_->LoadCursor(target_.name, &acked_, &error) ||
      !backlog_->LoadCursor(target_.name + "/live_from", &liveFrom, &error) ||
      !backlog_->LoadCursor(target_.name + "/live", &live, &error) ||
      !backlog_->LoadCursor(target_.name + "/ms", &doneMs_, &error)) {
    StoreFailed(error);
    return;
  }
  storeFailing_ = false;
  storeError_.clear();
  liveFrom_ = liveFrom > acked_ ? liveFrom : acked_;
  liveAcked_ = std::max(live, liveFrom_);
}

int64_t Forwarder::Cycle(int64_t nowMs) {
  if (nowMs < retryAtMs_) return retryAtMs_;
  nowMs_ = nowMs;
  if (storeFailing_) Load();
  if (storeFailing_) return retryAtMs_;
  MaybeSplit(backlog_->Newest());
  Step head = Step::kMore;
  for (int i = 0; i < kHeadBatches && head == Step::kMore; ++i) {
    head = Head(nowMs);
    // the receiver may have just answered again after failing: the rest becomes the backlog
    if (head == Step::kMore) MaybeSplit(backlog_->Newest());
  }
  if (head == Step::kRetry) return retryAtMs_;
  if (split() && nowMs >= nextBacklogMs_ && BacklogBatch(nowMs) == Step::kRetry) return retryAtMs_;
  int64_t next = nowMs + target_.flushMs;
  if (head == Step::kMore) next = nowMs;
  if (split()) next = std::min(next, std::max(nowMs, nextBacklogMs_));
  return next;
}

// MaybeSplit: once the receiver answers again with more than a batch behind the head, the
// head jumps to the newest poll and what lies behind becomes the backlog.
void Forwarder::MaybeSplit(int64_t newest) {
  if (split() || gap_.open || !counts().up || newest - acked_ <= target_.batchPolls) return;
  if (!Save(target_.name + "/live_from", newest) || !Save(target_.name + "/live", newest)) return;
  liveFrom_ = liveAcked_ = newest;
  nextBacklogMs_ = 0;
  log_("backlog of " + std::to_string(newest - acked_) + " poll(s) to send, oldest first");
}

// Merge: the backlog reached the head's start: one cursor again.
void Forwarder::Merge() {
  if (!Save(target_.name, liveAcked_)) return;
  acked_ = liveFrom_ = liveAcked_;
  log_("backlog sent");
}

Forwarder::Step Forwarder::Head(int64_t nowMs) {
  if (!split() && gap_.open) return GapMinutes(nowMs);
  std::vector<store::StoredPoll> polls;
  if (!Read(liveAcked_, &polls)) return Step::kRetry;
  if (polls.empty()) return Step::kDone;
  if (!split() && OpenGap(acked_, polls.front().position - 1, polls.front()))
    return GapMinutes(nowMs);
  const Step step = SendPolls(polls, nowMs);
  if (step == Step::kRetry) return step;
  Advance(polls.back().position, polls.back().timeMs, false);
  return polls.size() < static_cast<size_t>(target_.batchPolls) ? Step::kDone : Step::kMore;
}

Forwarder::Step Forwarder::BacklogBatch(int64_t nowMs) {
  if (gap_.open) return GapMinutes(nowMs);
  std::vector<store::StoredPoll> polls;
  if (!Read(acked_, &polls)) return Step::kRetry;
  if (!polls.empty() &&
      OpenGap(acked_, std::min(polls.front().position - 1, liveFrom_), polls.front()))
    return GapMinutes(nowMs);
  while (!polls.empty() && polls.back().position > liveFrom_) polls.pop_back();
  if (polls.empty()) {
    Merge();
    return Step::kDone;
  }
  const Step step = SendPolls(polls, nowMs);
  if (step == Step::kRetry) return step;
  nextBacklogMs_ = nowMs + static_cast<int64_t>(polls.size()) * 1000 / target_.backlogRate;
  Advance(polls.back().position, polls.back().timeMs, true);
  return Step::kDone;
}

// OpenGap: the polls (after, upTo] are gone from the store. They are lost unless the target
// never had a poll yet (a new target starts at the oldest poll kept).
bool Forwarder::OpenGap(int64_t after, int64_t upTo, const store::StoredPoll& first) {
  if (upTo <= after) return false;
  if (acked_ == 0) {
    acked_ = upTo;
    if (!split()) liveFrom_ = liveAcked_ = upTo;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.lostSamples += static_cast<uint64_t>(upTo - after);
  }
  log_(std::to_string(upTo - after) +
       " poll(s) removed by the store's budget before they went out: their minute "
       "aggregates go instead");
  const int64_t toMs = MinuteOf(first.timeMs) + kMinuteMs;
  gap_ = Gap{true, upTo, doneMs_ > 0 ? MinuteOf(doneMs_) : toMs, toMs};
  return true;
}

// GapMinutes: the next stretch of a gap's minute aggregates; once all went, the cursor
// moves past the gap.
Forwarder::Step Forwarder::GapMinutes(int64_t nowMs) {
  if (gap_.fromMs >= gap_.toMs) {
    gap_.open = false;
    Advance(gap_.upTo, doneMs_, true);
    return Step::kMore;
  }
  const int64_t toMs = std::min(gap_.toMs, gap_.fromMs + kMinuteWindowMs);
  std::vector<store::MinuteAggregate> minutes;
  std::string error;
  if (!backlog_->ReadMinutes(gap_.fromMs, toMs, &minutes, &error))
    return StoreFailed(error), Step::kRetry;
  if (!minutes.empty()) {
    size_t samples = 0;
    const std::string body = body_.Minutes(minutes, &samples);
    if (Deliver(body, 0, nowMs) == Outcome::kRetry) return Step::kRetry;
  }
  if (Save(target_.name + "/ms", toMs)) doneMs_ = gap_.fromMs = toMs;
  return Step::kMore;
}

Forwarder::Step Forwarder::SendPolls(const std::vector<store::StoredPoll>& polls, int64_t nowMs) {
  size_t samples = 0;
  const std::string body = body_.Polls(polls, &samples);
  return Deliver(body, polls.size(), nowMs) == Outcome::kRetry ? Step::kRetry : Step::kDone;
}

// Deliver: one request; a retry sets the time of the next try, a drop is counted and logged.
Outcome Forwarder::Deliver(const std::string& body, size_t polls, int64_t nowMs) {
  const Answer answer = sender_.Post(body);
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.up = answer.outcome == Outcome::kSent;
  const std::string status = answer.status ? "HTTP " + std::to_string(answer.status) + ": " : "";
  if (answer.outcome != Outcome::kSent) {
    counts_.lastError = status + answer.reason;
    counts_.lastErrorMs = nowMs;
  }
  if (answer.outcome == Outcome::kRetry) {
    ++counts_.retries;
    backoffMs_ = std::clamp(backoffMs_ * 2, kFirstBackoffMs, kLastBackoffMs);
    const int64_t waitMs =
        answer.retryAfterMs >= 0 ? std::min(answer.retryAfterMs, kMostRetryAfterMs) : backoffMs_;
    retryAtMs_ = nowMs + waitMs;
    log_("tried again in " + std::to_string(waitMs / 1000.0).substr(0, 5) + " s: " + status +
         answer.reason);
    return answer.outcome;
  }
  backoffMs_ = 0;
  if (answer.outcome == Outcome::kDrop) {
    counts_.droppedSamples += polls;
    log_(status + "batch of " + std::to_string(polls) + " poll(s) dropped: " + answer.reason);
  } else {
    counts_.sentSamples += polls;
    counts_.lastSentMs = nowMs;
  }
  return answer.outcome;
}

// Advance: the polls up to position, the last at timeMs, are done: by the low end (the
// backlog, a gap's minutes, or the head when there is no backlog) or by the head.
void Forwarder::Advance(int64_t position, int64_t timeMs, bool low) {
  if (split() && !low) {
    if (Save(target_.name + "/live", position)) liveAcked_ = position;
  } else if (Save(target_.name, position) && Save(target_.name + "/ms", timeMs)) {
    const bool wasSplit = split();
    doneMs_ = timeMs;
    if (!wasSplit) liveFrom_ = liveAcked_ = position;
    acked_ = position;
    // also when the backlog ends before the head took a poll of its own
    if (wasSplit && acked_ >= liveFrom_ && liveAcked_ >= acked_) Merge();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.backlogSamples = Pending();
}

bool Forwarder::Save(const std::string& cursor, int64_t position) {
  std::string error;
  if (backlog_->SaveCursor(cursor, position, &error)) return true;
  StoreFailed(error);
  return false;
}

// Read: the next batch after a position; the counts' backlog follows what it saw.
bool Forwarder::Read(int64_t after, std::vector<store::StoredPoll>* polls) {
  std::string error;
  if (!backlog_->ReadAfter(after, target_.batchPolls, polls, &error)) {
    StoreFailed(error);
    return false;
  }
  storeError_.clear();
  newest_ = backlog_->Newest();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!polls->empty()) newestMs_ = std::max(newestMs_, polls->back().timeMs);
  if (after == acked_) oldestMs_ = polls->empty() ? newestMs_ : polls->front().timeMs;
  counts_.backlogSamples = Pending();
  return true;
}

// Pending: the polls up to the newest read that are not yet done.
int64_t Forwarder::Pending() const {
  const int64_t pending = newest_ - acked_ - (split() ? liveAcked_ - liveFrom_ : 0);
  return std::max<int64_t>(0, pending);
}

// StoreFailed: the store is away: its cursors are read again at the next round, in a second.
void Forwarder::StoreFailed(const std::string& error) {
  if (error != storeError_) log_("the store: " + error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.lastError = "the store: " + error;
    counts_.lastErrorMs = nowMs_;
  }
  storeError_ = error;
  storeFailing_ = true;
  retryAtMs_ = nowMs_ + kFirstBackoffMs;
}

ForwardCounts Forwarder::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ForwardCounts counts = counts_;
  counts.backlogSeconds =
      counts.backlogSamples > 0 ? std::max<int64_t>(0, newestMs_ - oldestMs_) / 1000.0 : 0;
  counts.oldestUnsentMs = counts.backlogSamples > 0 ? oldestMs_ : 0;
  return counts;
}

void Forwarder::Start() {
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Forwarder::Stop() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Forwarder::Run() {
  while (!stop_) {
    const int64_t next = Cycle(WallMs());
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, next - WallMs())),
                   [this] { return stop_.load(); });
  }
}

}  // namespace forward
