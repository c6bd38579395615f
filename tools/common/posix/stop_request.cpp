// Only generic POSIX code: stop requests: SIGINT, SIGTERM and SIGHUP set a flag, interrupt
// blocking waits and write a byte to a pipe that waits can block on; the second one ends the
// process (only async-signal-safe calls in the handler).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tools/common/stop_request.h"

namespace {

volatile sig_atomic_t g_stop_requested = 0;
volatile sig_atomic_t g_second_quits = 1;
const char* g_notice = "";
void (*volatile g_cleanup)() = nullptr;
int g_wake[2] = {-1, -1};  // the pipe the handler writes to, readable once a stop was asked for

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int) {
  const int saved = errno;
  if (g_stop_requested && g_second_quits) {
    if (g_cleanup != nullptr) g_cleanup();
    _exit(kInterruptedExit);
  }
  if (!g_stop_requested) {
    g_stop_requested = 1;
    const ssize_t written = write(STDERR_FILENO, g_notice, std::strlen(g_notice));
    (void)written;
  }
  if (g_wake[1] >= 0) {
    const char byte = 1;
    const ssize_t woken = write(g_wake[1], &byte, 1);
    (void)woken;
  }
  errno = saved;
}

}  // namespace

void InstallStopRequestHandler(const char* notice, bool secondQuits) {
  g_notice = notice;
  g_second_quits = secondQuits ? 1 : 0;
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
  for (const int signal : kStopSignals) sigaction(signal, &action, nullptr);
}

void SetQuitCleanup(void (*cleanup)()) { g_cleanup = cleanup; }

bool StopRequested() { return g_stop_requested != 0; }

// WaitForStopRequest: the pipe stays readable once written, so every waiter sees the request.
bool WaitForStopRequest(long long milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!StopRequested()) {
    long long left = -1;
    if (milliseconds >= 0) {
      left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
    }
    if (g_wake[0] < 0) {  // no handler yet: nothing can request a stop but the time runs
      if (left < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(left));
      continue;
    }
    pollfd ready = {g_wake[0], POLLIN, 0};
    poll(&ready, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
  }
  return StopRequested();
}
