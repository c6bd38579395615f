// Running a poll on a worker thread and leaving it after a stop and a failed attempt.
#include "tools/kt58/stoppable_poll.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/kt58/line_session.h"
#include "tools/kt58/stop_request.h"

namespace {

constexpr char kRetryLine[] = " Retry communication.";
constexpr auto kLookMs = std::chrono::milliseconds(20);

// PollState: shared with the worker, which may outlive the caller's wait.
struct PollState {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

}  // namespace

bool RunStoppablePoll(const std::function<void()>& poll, LineSession* session) {
  auto state = std::make_shared<PollState>();
  std::thread worker([state, poll] {
    poll();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->finished.notify_all();
  });
  bool stopSeen = false;
  size_t retriesAtStop = 0;
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->finished.wait_for(lock, kLookMs, [&] { return state->done; })) {
    if (!StopRequested()) continue;
    const size_t retries = session->CountLogLines(kRetryLine);
    if (!stopSeen) retriesAtStop = retries;
    stopSeen = true;
    if (retries == retriesAtStop) continue;
    worker.detach();
    return false;
  }
  lock.unlock();
  worker.join();
  return true;
}
