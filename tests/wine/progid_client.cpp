// kt58_progid_client: the smallest host. It creates the driver by its ProgID through COM, as
// the host does, and prints what a new driver object answers, its error text in UTF-8.
#include <cstdio>
#include <string>

#include "driver/device_driver.h"
#include "platform/driver_loader.h"
#include "platform/text_encoding.h"

int main(int argc, char** argv) {
  const char* progId = argc > 1 ? argv[1] : "KT58_2M.KT58_2MAccess";
  platform::LoadedDriver driver;
  std::string error;
  if (!platform::LoadDriverByProgId(progId, &driver, &error)) {
    std::fprintf(stderr, "kt58_progid_client: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: IDeviceDriver obtained through COM\n", progId);
  RegisterTableRef table = {};
  driver->GetRegisterTable("KT58_2M", &table);
  std::printf("GetRegisterTable: %d registers\n", static_cast<int>(table.registerCount));
  const char* text = driver->GetErrorText();
  std::printf("GetErrorText: %s\n", platform::GbkToUtf8(text != nullptr ? text : "").c_str());
  return 0;
}
