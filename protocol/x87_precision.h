// The x87 unit's precision control. On 32-bit x86 doubles are computed on the x87 unit, which
// rounds to the precision its control word names: 53 bits in the hosts' runtimes, 64 bits after
// the mingw start-up of our own programs. A computation that must give the double-precision
// result on every host runs inside an X87DoublePrecision scope.
#pragma once

#include <cstdint>

// kX87PrecisionMask: the precision-control field of the x87 control word (bits 8 and 9).
constexpr uint16_t kX87PrecisionMask = 0x0300;
// The field's values: 24-bit (single), 53-bit (double) and 64-bit (extended) significands.
constexpr uint16_t kX87PrecisionSingle = 0x0000;
constexpr uint16_t kX87PrecisionDouble = 0x0200;
constexpr uint16_t kX87PrecisionExtended = 0x0300;

// HasX87: whether this build's processor has an x87 unit (x86, 32 or 64 bits).
constexpr bool HasX87() {
#if defined(__i386__) || defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

// ReadX87ControlWord: the x87 control word; 0 without an x87 unit.
uint16_t ReadX87ControlWord();
// WriteX87ControlWord: loads word into the x87 control word; does nothing without an x87 unit.
void WriteX87ControlWord(uint16_t word);

// X87DoublePrecision: sets precision control to 53 bits for its lifetime, leaving the other
// fields (rounding, exception masks) as they were, and restores the caller's control word.
class X87DoublePrecision {
 public:
  X87DoublePrecision();
  ~X87DoublePrecision();
  X87DoublePrecision(const X87DoublePrecision&) = delete;
  X87DoublePrecision& operator=(const X87DoublePrecision&) = delete;

 private:
  uint16_t saved_;
};
