// Only Win32 specific code: stop requests: Ctrl-C, Ctrl-Break and closing the console set a flag
// and an event that waits can block on; the second one ends the process.
#include <windows.h>

#include <cstring>

#include "tools/common/stop_request.h"

namespace {

volatile LONG g_stop_requested = 0;
volatile LONG g_second_quits = 1;
const char* g_notice = "";
void (*volatile g_cleanup)() = nullptr;
HANDLE g_stop_event = nullptr;  // manual reset: set once a stop was asked for

BOOL WINAPI OnConsoleControl(DWORD) {
  if (InterlockedExchange(&g_stop_requested, 1) != 0) {
    if (g_second_quits == 0) return TRUE;
    if (g_cleanup != nullptr) g_cleanup();
    ExitProcess(kInterruptedExit);
  }
  if (g_stop_event != nullptr) SetEvent(g_stop_event);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_notice, static_cast<DWORD>(std::strlen(g_notice)),
            &written, nullptr);
  return TRUE;
}

}  // namespace

void InstallStopRequestHandler(const char* notice, bool secondQuits) {
  g_notice = notice;
  g_second_quits = secondQuits ? 1 : 0;
  if (g_stop_event == nullptr) g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void SetQuitCleanup(void (*cleanup)()) { g_cleanup = cleanup; }

bool StopRequested() { return InterlockedCompareExchange(&g_stop_requested, 0, 0) != 0; }

bool WaitForStopRequest(long long milliseconds) {
  if (StopRequested()) return true;
  const DWORD wait =
      milliseconds < 0 || milliseconds >= INFINITE ? INFINITE : static_cast<DWORD>(milliseconds);
  if (g_stop_event != nullptr) {
    WaitForSingleObject(g_stop_event, wait);
  } else if (wait != INFINITE) {
    Sleep(wait);
  }
  return StopRequested();
}
