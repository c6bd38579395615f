#!/bin/sh
# Compiler and linker launcher: runs the win32 thread-model twin of the mingw-w64 compiler that
# CMake names (i686-w64-mingw32-g++-posix -> i686-w64-mingw32-g++-win32) with the same arguments.
# usage: win32-thread-model.sh COMPILER ARG...
compiler=$1
shift
case $compiler in
  *-posix) twin=${compiler%-posix}-win32 ;;
  *) echo "win32-thread-model.sh: not a posix thread-model compiler: $compiler" >&2; exit 2 ;;
esac
if ! command -v "$twin" >/dev/null 2>&1; then
  echo "win32-thread-model.sh: $twin is missing (Debian: g++-mingw-w64-i686-win32)" >&2
  exit 2
fi
exec "$twin" "$@"
