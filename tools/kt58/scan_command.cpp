// placeholder until implemented
#include <cstdio>
#include "tools/kt58/commands.h"
// Refuses every scan without reading its arguments: the message goes to stderr, stdout stays
// empty, and the nonzero result tells the caller nothing ran.
int RunScanCommand(int, char**) { std::fprintf(stderr, "kt58 scan: not available yet\n"); return 1; }
