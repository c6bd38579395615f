// Stop requests on Windows: Ctrl-C, Ctrl-Break and closing the console set a flag; the second
// one ends the process.
#include <windows.h>

#include <cstring>

#include "tools/kt58/stop_request.h"

namespace {

volatile LONG g_stop_requested = 0;
const char* g_notice = "";

BOOL WINAPI OnConsoleControl(DWORD) {
  if (InterlockedExchange(&g_stop_requested, 1) != 0) ExitProcess(kInterruptedExit);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_notice, static_cast<DWORD>(std::strlen(g_notice)), &written, nullptr);
  return TRUE;
}

}  // namespace

void InstallStopRequestHandler(const char* notice) {
  g_notice = notice;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool StopRequested() { return InterlockedCompareExchange(&g_stop_requested, 0, 0) != 0; }
