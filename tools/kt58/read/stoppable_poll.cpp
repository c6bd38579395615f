// Running a poll on a worker thread and leaving it after a stop and a failed attempt.
#include "tools/kt58/read/stoppable_poll.h"

#include <memory>

#include "log/log_texts.h"
#include "tools/common/stop_request.h"
#include "tools/common/tool_threads.h"
#include "tools/poll/line_session.h"

namespace {

constexpr unsigned kLookMs = 20;

// PollState: shared with the worker, which may outlive the caller's wait.
struct PollState {
  ToolMutex mutex;
  ToolCondition finished;
  bool done = false;
};

}  // namespace

bool RunStoppablePoll(const std::function<void()>& poll, LineSession* session) {
  auto state = std::make_shared<PollState>();
  ToolThread worker;
  const bool started = worker.Start([state, poll] {
    poll();
    std::lock_guard<ToolMutex> lock(state->mutex);
    state->done = true;
    state->finished.NotifyAll();
  });
  if (!started) {  // no thread to spare: the poll runs here, and a stop waits for its end
    poll();
    return true;
  }
  bool stopSeen = false;
  size_t retriesAtStop = 0;
  ToolLock lock(state->mutex);
  while (!state->finished.WaitFor(lock, kLookMs, [&] { return state->done; })) {
    if (!StopRequested()) continue;
    const size_t retries = session->CountLogMessages(LogMark(kLogRetry));
    if (!stopSeen) retriesAtStop = retries;
    stopSeen = true;
    if (retries == retriesAtStop) continue;
    worker.Detach();
    return false;
  }
  lock.unlock();
  worker.Join();
  return true;
}
