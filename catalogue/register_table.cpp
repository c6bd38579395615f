// placeholder until implemented
#include "catalogue/device_type.h"
const RegisterDef g_RegisterTable[kRegisterCount] = {};
RegisterTableRef LookupDeviceType(const char*) { return {0, nullptr}; }
int32_t GetRegisterTable(const char*, RegisterTableRef* table) { if (table) *table = {0, nullptr}; return 1; }
const RegisterDef* GetRegisterDef(const char*, uint32_t) { return nullptr; }
