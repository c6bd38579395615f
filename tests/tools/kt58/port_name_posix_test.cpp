// Device paths on POSIX: mapped to a COM number through KT58_COMn, reusing a variable that
// already names the path and otherwise taking the first unset one.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/kt58/common/port_name.h"

namespace {

class DevicePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 8; ++n) unsetenv(("KT58_COM" + std::to_string(n)).c_str());
  }
  void TearDown() override { SetUp(); }
};

TEST_F(DevicePathTest, TheFirstFreeNumberIsTakenAndSet) {
  setenv("KT58_COM1", "/dev/ttyS9", 1);
  int16_t port = -1;
  std::string error;
  ASSERT_TRUE(ResolvePortNumber("/dev/serial/by-id/usb-adapter-if00", &port, &error)) << error;
  EXPECT_EQ(port, 1);  // COM2
  EXPECT_STREQ(getenv("KT58_COM2"), "/dev/serial/by-id/usb-adapter-if00");
  EXPECT_STREQ(getenv("KT58_COM1"), "/dev/ttyS9");
}

TEST_F(DevicePathTest, AVariableThatNamesThePathIsReused) {
  setenv("KT58_COM4", "/dev/ttyUSB0", 1);
  int16_t port = -1;
  std::string error;
  ASSERT_TRUE(ResolvePortNumber("/dev/ttyUSB0", &port, &error)) << error;
  EXPECT_EQ(port, 3);
  EXPECT_EQ(getenv("KT58_COM1"), nullptr);
}

TEST_F(DevicePathTest, ARelativeNameIsRefused) {
  int16_t port = -1;
  std::string error;
  EXPECT_FALSE(ResolvePortNumber("ttyUSB0", &port, &error));
  EXPECT_NE(error.find("ttyUSB0"), std::string::npos);
  EXPECT_EQ(getenv("KT58_COM1"), nullptr);
}

}  // namespace
