// placeholder until implemented
#include <cstdio>
#include "tools/kt58/commands.h"
// Simulates nothing: it ignores its arguments and reports failure by returning 1.
int RunSimCommand(int, char**) { std::fprintf(stderr, "kt58 sim: not available yet\n"); return 1; }
