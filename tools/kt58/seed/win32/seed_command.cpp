// Only Win32 specific code: kt58 seed's stand-in. The store it writes is the site gateway's,
// which runs on Linux (tools/gateway/); kt58.exe keeps to what Windows XP offers.
#include <cstdio>

#include "tools/kt58/commands.h"

int RunSeedCommand(int, char**) {
  std::fprintf(stderr, "kt58 seed: not available on Windows; run 'kt58 seed' on Linux\n");
  return 1;
}
