// DriverError: the closed set of codes a driver object keeps as its last error, their GBK
// message texts, and slot 10, which tells the object's last one. Only the operations named
// beside each code store it.
#pragma once

#include <cstdint>

#include "state/driver_state.h"

enum DriverError : int32_t {
  ERR_ADDRESS_RANGE = 0,             // ParseDeviceAddress: number outside 0..255
  ERR_REGISTER_NAME = 1,             // ParseRegisterAddress: empty, unknown device, no row
  ERR_BELOW_LOWER_BOUND = 2,         // ParseRegisterAddress: number below the lower bound
  ERR_ABOVE_UPPER_BOUND = 3,         // ParseRegisterAddress: number above the upper bound
  ERR_DATA_TYPE = 4,                 // ParseRegisterAddress: data type flags not allowed
  ERR_OPEN_PORT = 5,                 // OpenComm: the port cannot be opened or configured
  ERR_INIT_DEVICE = 6,               // stored by nothing
  ERR_NO_RESPONSE = 7,               // SendAndReceive: reply incomplete at the time-out;
                                     // FetchRatios: no ratio reply within its wait
  ERR_REPLY_FORMAT = 8,              // FetchRatios: ratio reply of another length or header
  ERR_ACCESS_MODE = 9,               // stored by nothing
  ERR_DEVICE_NAME = 10,              // TestLink: not this driver's device type
  ERR_PORT_FAULT = 11,               // SendData: the write to the port failed
  ERR_ADDRESS_EMPTY = 12,            // ParseDeviceAddress: empty text
  ERR_ADDRESS_NOT_NUMERIC = 13,      // ParseDeviceAddress: a character outside "0123456789.:"
  ERR_BAD_ARGUMENT = 14,             // a null text or record where one is needed
  ERR_REGISTER_NUMBER_MISSING = 15,  // ParseRegisterAddress: ranged register without number
  ERR_CHECKSUM = 16,                 // FetchRatios: ratio reply with a wrong CRC
  ERR_IP_ADDRESS_FORMAT = 17,        // stored by nothing
  ERR_RESERVED_18 = 18,
  ERR_RESERVED_19 = 19,
  ERR_RESERVED_20 = 20,
};

// ErrorText: the constant GBK message of a code; codes outside 0..20 share the fallback text.
const char* ErrorText(int32_t code);

// GetErrorText: slot 10; the message of the state's last error code.
const char* GetErrorText(const DriverState& state);
