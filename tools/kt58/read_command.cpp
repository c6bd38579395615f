// placeholder until implemented
#include <cstdio>
#include "tools/kt58/commands.h"
int RunReadCommand(int, char**) { std::fprintf(stderr, "kt58 read: not available yet\n"); return 1; }
