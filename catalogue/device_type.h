// The device catalogue: the meter's 29-row register table and the device-type check.
#pragma once

#include <cstdint>

#include "contract/register_def.h"

// kDriverName: the device type this driver serves, also the name in its log lines.
constexpr char kDriverName[] = "KT58_2M";
// kRegisterCount: rows of the register table.
constexpr int32_t kRegisterCount = 29;

// g_RegisterTable: the registers of the meter, constant for the life of the module.
extern const RegisterDef g_RegisterTable[kRegisterCount];

// LookupDeviceType: the table (first row and count 29) when the name is this driver's device
// type, ignoring ASCII letter case; (0, null) otherwise, also for a null name.
RegisterTableRef LookupDeviceType(const char* deviceName);

// GetRegisterTable: slot 8; fills the record from LookupDeviceType and returns 1.
int32_t GetRegisterTable(const char* deviceType, RegisterTableRef* table);

// GetRegisterDef: slot 13; the row of that index, or null for another device or index >= 29.
const RegisterDef* GetRegisterDef(const char* deviceType, uint32_t index);
