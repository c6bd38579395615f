// TagAddressSpec and TagAddress: the host's description of a tag and its parsed address.
// Offsets are fixed by the host (32-bit pointers there) and asserted for the 32-bit build.
#pragma once

#include <cstddef>
#include <cstdint>

// TagAddressSpec: read by ParseRegisterAddress, never written. Nothing after offset 10 is read.
struct TagAddressSpec {
  const char* deviceType;   // device type name, GBK
  const char* addressText;  // register address text, GBK
  uint16_t typeFlags;       // the tag's host data-type flags
};

// TagAddress: the parsed address of one tag.
struct TagAddress {
  int32_t deviceAddress;  // meter address, 0 to 255
  int32_t registerIndex;  // row of the register table
  uint32_t subNumber;     // number after a ranged register's name; 0 otherwise
};

static_assert(sizeof(TagAddress) == 12, "TagAddress is 12 bytes");
static_assert(offsetof(TagAddress, deviceAddress) == 0, "TagAddress layout");
static_assert(offsetof(TagAddress, registerIndex) == 4, "TagAddress layout");
static_assert(offsetof(TagAddress, subNumber) == 8, "TagAddress layout");
static_assert(offsetof(TagAddressSpec, deviceType) == 0, "TagAddressSpec layout");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(TagAddressSpec, addressText) == 4, "TagAddressSpec layout");
static_assert(offsetof(TagAddressSpec, typeFlags) == 8, "TagAddressSpec layout");
#endif
