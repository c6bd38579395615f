// Terminals on Windows: a stream on a console.
#include <io.h>

#include "tools/kt58/terminal.h"

bool IsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }
