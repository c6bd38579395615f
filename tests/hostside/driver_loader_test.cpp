// The driver loader over the built module: a host's way in (module file, DllGetClassObject,
// class factory, IDeviceDriver), and the explanations it gives when that fails.
#include <gtest/gtest.h>

#include "catalogue/error_codes.h"
#include "contract/device_driver.h"
#include "driver/guids.h"
#include "hostside/driver_loader.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(DriverLoaderTest, LoadsTheBuiltModuleAsAHostDoes) {
  std::string path = hostside::DefaultDriverPath();
  ASSERT_TRUE(EndsWith(path, KT58_MODULE_FILE_NAME)) << path;
  hostside::LoadedDriver driver;
  std::string error;
  ASSERT_TRUE(hostside::LoadDriverFromFile(path, CLSID_KT58_2MAccess, &driver, &error)) << error;
  EXPECT_EQ(driver->ReservedNullary(), 1);
  EXPECT_EQ(driver->AddRef(), 2u);
  EXPECT_EQ(driver->Release(), 1u);
  RegisterTableRef table = {};
  EXPECT_EQ(driver->GetRegisterTable("KT58_2M", &table), 1);
  EXPECT_EQ(table.registerCount, 29);
  // The module has its own copy of the texts: compare bytes, not addresses.
  EXPECT_STREQ(driver->GetErrorText(), ErrorText(-1));
  driver.Reset();
  EXPECT_FALSE(driver);
}

TEST(DriverLoaderTest, ExplainsWhatIsMissing) {
  hostside::LoadedDriver driver;
  std::string error;
  EXPECT_FALSE(
      hostside::LoadDriverFromFile("no-such-driver-module", CLSID_KT58_2MAccess, &driver, &error));
  EXPECT_NE(error.find("no-such-driver-module"), std::string::npos) << error;
  EXPECT_FALSE(driver);

  EXPECT_FALSE(
      hostside::LoadDriverFromFile(KT58_FOREIGN_MODULE, CLSID_KT58_2MAccess, &driver, &error));
  EXPECT_NE(error.find("DllGetClassObject"), std::string::npos) << error;

  const IID otherClass = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_FALSE(
      hostside::LoadDriverFromFile(hostside::DefaultDriverPath(), otherClass, &driver, &error));
  EXPECT_NE(error.find("0x80040111"), std::string::npos) << error;
  EXPECT_FALSE(driver);
}

TEST(DriverLoaderTest, CallsTheRegistrationExports) {
  HRESULT result = E_FAIL;
  std::string error;
  // Unregistering changes nothing, so the test can call it on the built module.
  ASSERT_TRUE(hostside::CallRegistration(hostside::DefaultDriverPath(), false, &result, &error))
      << error;
  EXPECT_EQ(result, S_OK);
  EXPECT_FALSE(hostside::CallRegistration(KT58_FOREIGN_MODULE, false, &result, &error));
  EXPECT_NE(error.find("DllUnregisterServer"), std::string::npos) << error;
}

}  // namespace
