// A DLL that breaks each rule of dll_check.sh, for its negative case: scalar SSE2 arithmetic
// (built with -msse2 -mfpmath=sse), SSE to SSE4.2 instructions that name no xmm register, an
// import from Windows Vista (GetTickCount64), its own exports, and a PE header for Vista's
// console subsystem. Nothing calls its functions.
#include <windows.h>

extern "C" __declspec(dllexport) double ProbeQuotient(double x, double y) { return x / y; }

extern "C" __declspec(dllexport) ULONGLONG ProbeTicks() { return GetTickCount64(); }

extern "C" __declspec(dllexport) void ProbeNoXmm(unsigned* word) {
  __asm__ __volatile__(
      "stmxcsr %0\n\tldmxcsr %0\n\tsfence\n\tlfence\n\tmfence\n\tprefetchnta %0\n\t"
      "fld1\n\tfisttpl %0\n\tcvttsd2si %0,%%eax\n\tcrc32l %0,%%eax\n\tpopcnt %0,%%eax"
      : "+m"(*word)
      :
      : "eax");
}
