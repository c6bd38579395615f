// Terminals on POSIX: isatty.
#include <unistd.h>

#include "tools/kt58/terminal.h"

bool IsTerminal(FILE* stream) { return isatty(fileno(stream)) != 0; }
