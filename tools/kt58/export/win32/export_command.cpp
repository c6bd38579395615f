// Only Win32 specific code: kt58 export's stand-in. The store it reads is the site gateway's,
// which runs on Linux (tools/gateway/store/); kt58.exe keeps to what Windows XP offers.
#include <cstdio>

#include "tools/kt58/commands.h"

int RunExportCommand(int, char**) {
  std::fprintf(stderr, "kt58 export: not available on Windows; run 'kt58 export' on Linux\n");
  return 1;
}
