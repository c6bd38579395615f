// The interface ID of IDeviceDriver, which the host and the driver share.
#include "contract/device_driver.h"

const IID IID_IDeviceDriver = {
    0x020FD521, 0x63A6, 0x11D4, {0x97, 0x6B, 0x00, 0x08, 0xB4, 0xB2, 0xCF, 0xED}};
