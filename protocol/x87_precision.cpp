// The x87 control word, read and loaded with fnstcw and fldcw. The "memory" clobbers keep the
// compiler from moving the loads and stores of the guarded computation across them.
#include "protocol/x87_precision.h"

uint16_t ReadX87ControlWord() {
  uint16_t word = 0;
#if defined(__i386__) || defined(__x86_64__)
  __asm__ __volatile__("fnstcw %0" : "=m"(word) : : "memory");
#endif
  return word;
}

void WriteX87ControlWord(uint16_t word) {
#if defined(__i386__) || defined(__x86_64__)
  __asm__ __volatile__("fldcw %0" : : "m"(word) : "memory");
#else
  (void)word;
#endif
}

X87DoublePrecision::X87DoublePrecision() : saved_(ReadX87ControlWord()) {
  constexpr uint16_t kFields = kX87PrecisionMask | kX87RoundingMask;
  WriteX87ControlWord(
      static_cast<uint16_t>((saved_ & ~kFields) | kX87PrecisionDouble | kX87RoundToNearest));
}

X87DoublePrecision::~X87DoublePrecision() { WriteX87ControlWord(saved_); }
