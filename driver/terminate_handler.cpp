// The DLL's std::terminate handler: abort at once. It takes the place of libstdc++'s verbose
// handler, which would print the active exception's demangled type to a standard error that a
// host's process does not show, and which links the whole demangler (about 50 KB) into the DLL.
#include <cstdlib>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx
#endif
