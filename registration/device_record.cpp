// The built-in device record of the KT58_2M meter.
#include "registration/device_record.h"

// The value at offset 124 belongs to the host's library format and has no meaning for this
// driver; it is 0 here, like the zero tail after it, and the update writes it unchanged.
const DeviceRecord g_DeviceRecords[kDeviceRecordCount] = {
    {
        "KT58_2M",
        "vrok",
        // {13AA5A8B-291C-4145-8BDB-D721E9AECD4F}: Data1, Data2, Data3 little-endian, then Data4.
        {0x8B, 0x5A, 0xAA, 0x13, 0x1C, 0x29, 0x45, 0x41, 0x8B, 0xDB, 0xD7, 0x21, 0xE9, 0xAE, 0xCD,
         0x4F},
        3,
        0,
        0,
        {},
    },
};
