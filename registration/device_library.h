// The host's device library "rawdev.lib": 512-byte slots, slot 0 the host's header, the
// others one DeviceRecord each. Registration adds or rewrites this driver's record.
#pragma once

// UpdateDeviceLibrary: finds the library and records the built-in devices in it.
void UpdateDeviceLibrary();
