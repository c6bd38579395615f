// placeholder until implemented
#include "catalogue/address_parser.h"
#include "catalogue/error_codes.h"
int32_t ParseDeviceAddress(DriverState&, const char*, int32_t*) { return 0; }
int32_t ParseRegisterAddress(DriverState&, const TagAddressSpec*, TagAddress*) { return 0; }
int32_t ParseRegisterAddressIn(DriverState&, TableLookup, const TagAddressSpec*, TagAddress*) { return 0; }
const char* GetErrorText(const DriverState& state) { return ErrorText(state.m_nLastError); }
