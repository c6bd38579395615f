// Terminals and files on Windows: a stream on a console, or on a disk file.
#include <io.h>
#include <sys/stat.h>

#include "tools/kt58/terminal.h"

bool IsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }

bool IsNonEmptyFile(FILE* stream) {
  struct _stat64 info {};
  return _fstat64(_fileno(stream), &info) == 0 && (info.st_mode & _S_IFREG) != 0 &&
         info.st_size > 0;
}
