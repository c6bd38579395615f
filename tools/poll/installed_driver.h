// The installed driver, the one a tool uses without --dll: natively the module built beside the
// tool; on Windows the registered class, else KT58_2M.dll beside the tool (posix/ and win32/
// installed_driver.cpp).
#pragma once

#include <string>

#include "hostside/driver_loader.h"

// LoadInstalledDriver: natively the module beside the tool (../lib/libkt58_2m.so); on Windows
// the registered class by its ProgID, else KT58_2M.dll beside the tool.
bool LoadInstalledDriver(hostside::LoadedDriver* driver, std::string* error);

// InstalledDriverPath: the file of the installed driver, the one LoadInstalledDriver loads
// (on Windows the registered class's server, else KT58_2M.dll beside the tool).
std::string InstalledDriverPath();
