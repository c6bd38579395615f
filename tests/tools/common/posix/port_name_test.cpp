// Device paths on POSIX: mapped to a COM number through KT58_COMn, reusing a variable that
// already names the path and otherwise taking the first unset one; device server lines
// (tcp://, rfc2217://) the same way, once their HOST:PORT is well formed.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "tools/common/port_name.h"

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

// NetworkName: a --port of a device server's line, and whether it is mapped.
struct NetworkName {
  const char* name;
  bool mapped;
};

// clang-format off
const NetworkName kNetworkNames[] = {
    {"tcp://192.168.1.50:4001", true},
    {"rfc2217://meters.local:2217", true},
    {"RFC2217://10.0.0.5:4001/", true},
    {"tcp://[fe80::1]:4001", true},
    {"tcp://192.168.1.50", false},
    {"tcp://192.168.1.50:", false},
    {"tcp://:4001", false},
    {"tcp://192.168.1.50:0", false},
    {"tcp://192.168.1.50:65536", false},
    {"tcp://192.168.1.50:40x1", false},
    {"rfc2217://fe80::1:4001", false},
    {"tcp://a b:4001", false},
    {"udp://192.168.1.50:4001", false},
};
// clang-format on

TEST_F(DevicePathTest, DeviceServerLinesAreMappedOnceWellFormed) {
  for (const NetworkName& entry : kNetworkNames) {
    SetUp();
    int16_t port = -1;
    std::string error;
    EXPECT_EQ(ResolvePortNumber(entry.name, &port, &error), entry.mapped) << entry.name;
    if (entry.mapped) {
      EXPECT_EQ(port, 0) << entry.name;
      EXPECT_STREQ(getenv("KT58_COM1"), entry.name);
    } else {
      EXPECT_NE(error.find(entry.name), std::string::npos) << error;
      EXPECT_EQ(getenv("KT58_COM1"), nullptr) << entry.name;
    }
  }
}

}  // namespace
