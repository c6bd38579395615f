// Only Win32 specific code: kt58 sim's stand-in. The simulator serves pseudo-terminals, which
// Windows does not have: run it on Linux and map the Windows port to its terminal (under Wine:
// HKLM\Software\Wine\Ports).
#include <cstdio>

#include "tools/kt58/commands.h"

int RunSimCommand(int, char**) {
  std::fprintf(stderr, "kt58 sim: not available on Windows; run 'kt58 sim' on Linux\n");
  return 1;
}
