// Loading and unloading the built module, as a host that loads the driver for a while and lets
// it go again, leaves the process with the descriptors it had, also once the module's lines
// have gone to a logger.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "contract/device_driver.h"
#include "driver/guids.h"
#include "hostside/driver_loader.h"
#include "hostside/logger_listener.h"

namespace {

// OpenDescriptors: the descriptors of this process, counted in /proc/self/fd (the directory's
// own descriptor is left out).
int OpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;
}

TEST(DriverUnloadTest, LoadAndUnloadCyclesWithALoggerLeaveNoDescriptor) {
  // Port 200 names a device that does not exist: opening it fails and logs one line.
  setenv("KT58_COM200", "/nonexistent/kt58-unload-test", 1);
  hostside::ListenerResult logger = hostside::CreateLoggerListener();
  ASSERT_EQ(logger.status, hostside::ListenerStatus::kListening) << logger.detail;
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    hostside::LoadedDriver driver;
    std::string error;
    ASSERT_TRUE(hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), CLSID_KT58_2MAccess,
                                             &driver, &error))
        << error;
    PortSettings settings = {};
    settings.port = 199;
    settings.baudRate = 9600;
    settings.dataBits = 8;
    EXPECT_EQ(driver->OpenPort(&settings), 0);
    hostside::LoggerMessage message;
    ASSERT_TRUE(logger.listener->Receive(1000, &message)) << "the module sent its line";
    EXPECT_GT(message.bytes.size(), 1u);
    driver.Reset();  // releases the object and unloads the module
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
