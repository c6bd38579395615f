// The class ID of the driver's COM class and the ID of its (member-less) automation
// interface. IID_IDeviceDriver belongs to the host's contract (contract/device_driver.h).
#pragma once

#include "contract/com.h"

// CLSID_KT58_2MAccess {13AA5A8B-291C-4145-8BDB-D721E9AECD4F}
extern const CLSID CLSID_KT58_2MAccess;
// IID_IKT58_2MAccess {A0728E79-8BC4-11D4-976B-0000B4B2CFED}
extern const IID IID_IKT58_2MAccess;
