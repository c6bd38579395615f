// placeholder until implemented
#include <cstdio>
#include "tools/kt58/commands.h"
// Both commands ignore their arguments, print a notice on stderr and return 1.
int RunRegisterCommand(int, char**) { std::fprintf(stderr, "kt58 register: not available yet\n"); return 1; }
int RunUnregisterCommand(int, char**) { std::fprintf(stderr, "kt58 unregister: not available yet\n"); return 1; }
