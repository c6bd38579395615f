// The x87 unit's precision and rounding control. On 32-bit x86 doubles are computed on the x87
// unit, which rounds to the precision and in the direction its control word names: 53 bits in
// the hosts' runtimes, 64 bits after the mingw start-up of our own programs, and whatever
// rounding a host (or a library it loaded) left. A computation that must give the
// double-precision, round-to-nearest result on every host runs inside an X87DoublePrecision
// scope.
#pragma once

#include <cstdint>

// kX87PrecisionMask: the precision-control field of the x87 control word (bits 8 and 9).
constexpr uint16_t kX87PrecisionMask = 0x0300;
// The field's values: 24-bit (single), 53-bit (double) and 64-bit (extended) significands.
constexpr uint16_t kX87PrecisionSingle = 0x0000;
constexpr uint16_t kX87PrecisionDouble = 0x0200;
constexpr uint16_t kX87PrecisionExtended = 0x0300;

// kX87RoundingMask: the rounding-control field of the x87 control word (bits 10 and 11).
constexpr uint16_t kX87RoundingMask = 0x0C00;
// The field's values: to nearest (ties to even), down, up and toward zero.
constexpr uint16_t kX87RoundToNearest = 0x0000;
constexpr uint16_t kX87RoundDown = 0x0400;
constexpr uint16_t kX87RoundUp = 0x0800;
constexpr uint16_t kX87RoundTowardZero = 0x0C00;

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

// X87DoublePrecision: sets precision control to 53 bits and rounding to nearest for its
// lifetime, leaving the other fields (the exception masks) as they were, and restores the
// caller's whole control word.
class X87DoublePrecision {
 public:
  X87DoublePrecision();
  ~X87DoublePrecision();
  X87DoublePrecision(const X87DoublePrecision&) = delete;
  X87DoublePrecision& operator=(const X87DoublePrecision&) = delete;

 private:
  uint16_t saved_;
};
