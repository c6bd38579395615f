// Loading the driver and explaining its error texts.
#include "tools/poll/driver_link.h"

#include "contract/device_driver.h"
#include "driver/guids.h"
#include "hostside/text_encoding.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/installed_driver.h"

// Chooses where the driver module comes from and turns its error text into one line for the user.
// The text stays GBK for the lookup in the message table and is converted only for the terminal.
const char kDeviceType[] = "KT58_2M";

bool LoadDriver(const std::string& dll, hostside::LoadedDriver* driver, std::string* error) {
  if (dll.empty()) return LoadInstalledDriver(driver, error);
  return hostside::LoadDriverFromFile(dll, CLSID_KT58_2MAccess, driver, error);
}

std::string DriverErrorText(IDeviceDriver* driver) {
  const char* text = driver->GetErrorText();
  // A std::string cannot be built from null; the empty string matches no table entry.
  return text != nullptr ? text : "";
}

std::string DriverErrorSummary(IDeviceDriver* driver) {
  const std::string text = DriverErrorText(driver);
  const DriverMessage* message = FindDriverMessage(text);
  std::string summary = hostside::GbkToTerminal(text);
  if (message == nullptr) return summary + " (a message this tool does not know)";
  return summary + " (" + message->gloss + "); " + message->check;
}
