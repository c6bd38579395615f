// Only Win32 specific code: stop requests: Ctrl-C, Ctrl-Break and closing the console set a flag;
// the second one ends the process.
#include <windows.h>

#include <cstring>

#include "tools/kt58/common/stop_request.h"

namespace {

volatile LONG g_stop_requested = 0;
const char* g_notice = "";
void (*volatile g_cleanup)() = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  if (InterlockedExchange(&g_stop_requested, 1) != 0) {
    if (g_cleanup != nullptr) g_cleanup();
    ExitProcess(kInterruptedExit);
  }
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_notice, static_cast<DWORD>(std::strlen(g_notice)),
            &written, nullptr);
  return TRUE;
}

}  // namespace

void InstallStopRequestHandler(const char* notice) {
  g_notice = notice;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void SetQuitCleanup(void (*cleanup)()) { g_cleanup = cleanup; }

bool StopRequested() { return InterlockedCompareExchange(&g_stop_requested, 0, 0) != 0; }
