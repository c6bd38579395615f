// Address parsing: the meter address and register address checks of the host's tags.
#pragma once

#include <cstdint>

#include "contract/register_def.h"
#include "contract/tag_address.h"
#include "state/driver_state.h"

// ParseDeviceAddress: slot 11; 1 with the address 0..255 in *address, or 0 with the result 0
// and a code stored.
int32_t ParseDeviceAddress(DriverState& state, const char* text, int32_t* address);

// ParseRegisterAddress: slot 12; 1 with registerIndex and subNumber written, or 0 with a code.
int32_t ParseRegisterAddress(DriverState& state, const TagAddressSpec* spec, TagAddress* address);

// TableLookup: how the register parser finds a device type's table.
using TableLookup = RegisterTableRef (*)(const char* deviceName);

// ParseRegisterAddressIn: the register parser over the table that lookup gives.
int32_t ParseRegisterAddressIn(DriverState& state, TableLookup lookup, const TagAddressSpec* spec,
                               TagAddress* address);
