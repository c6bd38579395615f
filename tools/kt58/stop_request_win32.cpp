// Stop requests on Windows: Ctrl-C, Ctrl-Break and closing the console set a flag.
#include <windows.h>

#include "tools/kt58/stop_request.h"

namespace {

volatile LONG g_stop_requested = 0;

BOOL WINAPI OnConsoleControl(DWORD) {
  InterlockedExchange(&g_stop_requested, 1);
  return TRUE;
}

}  // namespace

void InstallStopRequestHandler() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

bool StopRequested() { return InterlockedCompareExchange(&g_stop_requested, 0, 0) != 0; }
