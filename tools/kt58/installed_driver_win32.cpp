// The installed driver on Windows: the registered class by its ProgID, as a host creates it;
// when the class is not registered, KT58_2M.dll beside the tool.
#include "driver/guids.h"
#include "tools/kt58/driver_link.h"

bool LoadInstalledDriver(hostside::LoadedDriver* driver, std::string* error) {
  std::string byProgId;
  if (hostside::LoadDriverByProgId("KT58_2M.KT58_2MAccess", driver, &byProgId)) return true;
  if (hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess, driver,
                                   error))
    return true;
  *error += " (and by its ProgID: " + byProgId + ")";
  return false;
}
