# Cross toolchain: 32-bit Windows (i686) with Debian's mingw-w64 compilers. The build's own
# compilers use the posix thread model (GoogleTest and kt58 need std::mutex and std::thread;
# winpthread is linked statically). The product DLL and its copy of the core are compiled and
# linked by the win32 thread-model twins instead (KT58_WIN32_THREADS_LAUNCHER), so that no thread
# runtime, and none of its imports from Windows Vista and later, goes into the DLL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(KT58_WIN32_THREADS_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/win32-thread-model.sh)
# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
