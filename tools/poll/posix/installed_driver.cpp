// The installed driver natively: the module built beside the tool.
#include "driver/guids.h"
#include "tools/kt58/common/driver_link.h"
#include "tools/kt58/common/driver_version.h"

bool LoadInstalledDriver(hostside::LoadedDriver* driver, std::string* error) {
  return hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess, driver,
                                      error);
}

std::string InstalledDriverPath() { return hostside::DefaultDriverPath(); }
