// placeholder until implemented
#include "registration/device_library.h"
void UpdateDeviceLibrary() {}
