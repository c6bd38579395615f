// The device catalogue's device type: the check that a name is this driver's, and the slots
// that give the host the register table (register_table.h) of that device.
#pragma once

#include <cstdint>

#include "contract/register_def.h"

// kDriverName: the device type this driver serves, also the name in its log lines.
constexpr char kDriverName[] = "KT58_2M";

// LookupDeviceType: the table (first row and count 29) when the name is this driver's device
// type, ignoring ASCII letter case; (0, null) otherwise, also for a null name.
RegisterTableRef LookupDeviceType(const char* deviceName);

// GetRegisterTable: slot 8; fills the record from LookupDeviceType and returns 1.
int32_t GetRegisterTable(const char* deviceType, RegisterTableRef* table);

// GetRegisterDef: slot 13; the row of that index, or null for another device or index >= 29.
const RegisterDef* GetRegisterDef(const char* deviceType, uint32_t index);
