// Only Win32 specific code: kt58 serve's stand-in. The site gateway runs on Linux
// (tools/gateway/); kt58.exe keeps to what Windows XP offers.
#include <cstdio>

#include "tools/kt58/commands.h"

int RunServeCommand(int, char**) {
  std::fprintf(stderr, "kt58 serve: not available on Windows; run 'kt58 serve' on Linux\n");
  return 1;
}
