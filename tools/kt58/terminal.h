// Whether a stream of the tool is a terminal, for progress bars and refreshed tables.
#pragma once

#include <cstdio>

// IsTerminal: true when the stream writes to a terminal (a console on Windows).
bool IsTerminal(FILE* stream);
