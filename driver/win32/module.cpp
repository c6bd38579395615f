// The DLL entry point of the Windows module: loading registers the class factory. The C++
// runtime has constructed the module's static objects before it calls this.
#include <windows.h>

#include "driver/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ModuleInit();
  return TRUE;
}
