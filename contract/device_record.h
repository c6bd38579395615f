// DeviceRecord: the 196-byte device descriptor of the host's device library.
#pragma once

#include <cstddef>
#include <cstdint>

// kDeviceNameSize, kVendorNameSize: field sizes, the terminating zero included.
constexpr size_t kDeviceNameSize = 33;
constexpr size_t kVendorNameSize = 67;

// DeviceRecord: the layout is the host's library format; texts are GBK, zero-terminated and
// zero-filled to the end of their field; integers are little-endian.
struct DeviceRecord {
  char deviceName[kDeviceNameSize];  // the library's key, compared ignoring ASCII case
  char vendorName[kVendorNameSize];
  uint8_t driverClsid[16];  // the driver class's CLSID in GUID byte layout
  int32_t formatValue116;   // host-defined integer
  int32_t formatValue120;   // host-defined integer
  uint32_t formatValue124;  // host-defined value, written as it stands
  uint8_t reserved[68];     // zero
};

static_assert(sizeof(DeviceRecord) == 196, "DeviceRecord is 196 bytes");
static_assert(offsetof(DeviceRecord, deviceName) == 0, "deviceName at 0");
static_assert(offsetof(DeviceRecord, vendorName) == 33, "vendorName at 33");
static_assert(offsetof(DeviceRecord, driverClsid) == 100, "driverClsid at 100");
static_assert(offsetof(DeviceRecord, formatValue116) == 116, "host integer at 116");
static_assert(offsetof(DeviceRecord, formatValue120) == 120, "host integer at 120");
static_assert(offsetof(DeviceRecord, formatValue124) == 124, "host value at 124");
static_assert(offsetof(DeviceRecord, reserved) == 128, "zero tail at 128");
