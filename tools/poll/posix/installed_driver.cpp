// Only generic POSIX code: the installed driver is the module built beside the tool.
#include "tools/poll/installed_driver.h"

#include "driver/guids.h"

bool LoadInstalledDriver(hostside::LoadedDriver* driver, std::string* error) {
  return hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess, driver,
                                      error);
}

std::string InstalledDriverPath() { return hostside::DefaultDriverPath(); }
