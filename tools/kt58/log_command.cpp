// placeholder until implemented
#include <cstdio>
#include "tools/kt58/commands.h"
// Prints a notice on stderr and returns 1, ignoring its arguments.
int RunLogCommand(int, char**) { std::fprintf(stderr, "kt58 log: not available yet\n"); return 1; }
