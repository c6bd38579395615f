// Only Win32 specific code: terminals and files: a stream on a console, or on a disk file.
#include <windows.h>

#include <io.h>

#include "tools/common/terminal.h"

bool IsTerminal(FILE* stream) { return _isatty(_fileno(stream)) != 0; }

// IsNonEmptyFile: the stream's handle is a disk file with at least one byte (GetFileSize, as
// Windows XP has it).
bool IsNonEmptyFile(FILE* stream) {
  const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) return false;
  DWORD high = 0;
  const DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  return low != 0 || high != 0;
}
