// What a stream of the tool writes to: a terminal, for progress bars and refreshed tables, or
// a file that already holds output, which appended rows continue without a second header.
#pragma once

#include <cstdio>

// IsTerminal: true when the stream writes to a terminal (a console on Windows).
bool IsTerminal(FILE* stream);

// IsNonEmptyFile: true when the stream writes to a regular file that is not empty ('>>' onto
// an earlier run's output).
bool IsNonEmptyFile(FILE* stream);
