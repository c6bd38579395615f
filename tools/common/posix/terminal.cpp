// Only generic POSIX code: terminals and files, by isatty and fstat.
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/terminal.h"

bool IsTerminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

bool IsNonEmptyFile(FILE* stream) {
  struct stat info {};
  return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}
