// RegisterDef and RegisterTableRef: the register descriptor and the table reference that the
// host reads by offset. The layouts are fixed by the host and asserted here.
#pragma once

#include <cstddef>
#include <cstdint>

// RegisterDef: one measurement register of the meter, 44 bytes.
struct RegisterDef {
  char registerName[24];  // GBK name, zero-terminated and zero-filled
  uint32_t lowerBound;    // lowest number of a ranged register
  uint32_t upperBound;    // highest number; the register is ranged when above lowerBound
  uint16_t typeMask;      // host data-type flags a tag on this register may carry
  uint8_t wordIndex;      // 16-bit word of the register in the poll reply's data
  uint8_t decimals;       // the raw value is divided by 10 to this power
  uint8_t scaleClass;     // decoding rule: 0 signed, 1 unsigned x CT, 3 signed x CT
  uint8_t reserved[7];    // zero, never read
};

static_assert(sizeof(RegisterDef) == 44, "RegisterDef is 44 bytes");
static_assert(offsetof(RegisterDef, registerName) == 0, "RegisterDef layout");
static_assert(offsetof(RegisterDef, lowerBound) == 24, "RegisterDef layout");
static_assert(offsetof(RegisterDef, upperBound) == 28, "RegisterDef layout");
static_assert(offsetof(RegisterDef, typeMask) == 32, "RegisterDef layout");
static_assert(offsetof(RegisterDef, wordIndex) == 34, "RegisterDef layout");
static_assert(offsetof(RegisterDef, decimals) == 35, "RegisterDef layout");
static_assert(offsetof(RegisterDef, scaleClass) == 36, "RegisterDef layout");
static_assert(offsetof(RegisterDef, reserved) == 37, "RegisterDef layout");

// RegisterTableRef: what GetRegisterTable fills in the caller's memory.
struct RegisterTableRef {
  int32_t registerCount;         // 29, or 0 for another device type
  const RegisterDef* registers;  // first row, or null for another device type
};

static_assert(offsetof(RegisterTableRef, registerCount) == 0, "RegisterTableRef layout");
static_assert(offsetof(RegisterTableRef, registers) == sizeof(void*), "RegisterTableRef layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(RegisterTableRef) == 8, "RegisterTableRef is 8 bytes on the host's platform");
static_assert(offsetof(RegisterTableRef, registers) == 4, "RegisterTableRef layout");
#endif
