// Only generic POSIX code: stop requests: SIGINT and SIGTERM set a flag and interrupt blocking
// waits; the second one ends the process (only async-signal-safe calls in the handler).
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "tools/kt58/common/stop_request.h"

namespace {

volatile sig_atomic_t g_stop_requested = 0;
const char* g_notice = "";
void (*volatile g_cleanup)() = nullptr;

void OnStopSignal(int) {
  if (g_stop_requested) {
    if (g_cleanup != nullptr) g_cleanup();
    _exit(kInterruptedExit);
  }
  g_stop_requested = 1;
  const ssize_t written = write(STDERR_FILENO, g_notice, std::strlen(g_notice));
  (void)written;
}

}  // namespace

void InstallStopRequestHandler(const char* notice) {
  g_notice = notice;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in progress returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void SetQuitCleanup(void (*cleanup)()) { g_cleanup = cleanup; }

bool StopRequested() { return g_stop_requested != 0; }
