// Only Win32 specific code: the installed driver is the registered class by its ProgID, as a host
// creates it; when the class is not registered, KT58_2M.dll beside the tool.
#include <windows.h>

#include "driver/guids.h"
#include "tools/poll/installed_driver.h"

namespace {

// kServerKey: the registered class's in-process server, whose default value is its file.
const char kServerKey[] = "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}\\InprocServer32";

}  // namespace

bool LoadInstalledDriver(hostside::LoadedDriver* driver, std::string* error) {
  std::string byProgId;
  if (hostside::LoadDriverByProgId("KT58_2M.KT58_2MAccess", driver, &byProgId)) return true;
  if (hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess, driver,
                                   error))
    return true;
  *error += " (and by its ProgID: " + byProgId + ")";
  return false;
}

std::string InstalledDriverPath() {
  char path[MAX_PATH] = {};
  LONG size = sizeof path;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, kServerKey, path, &size) == ERROR_SUCCESS && path[0])
    return path;
  return hostside::DefaultDriverPath();
}
