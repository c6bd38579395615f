// The gateway id kept in the state directory: made once, kept for the machine it was made on,
// made again on another, and a file that holds no id refused, never overwritten.
#include "tools/gateway/site/gateway_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/gateway/site/site_config.h"

namespace gateway {
namespace {

class GatewayIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kt58-gateway-id-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    directory_ = root_ + "/state/kt58";  // made with its parent
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string Kept(const std::string& tag, const std::string& host = "plant-pc") {
    std::string id, error;
    EXPECT_TRUE(KeptGatewayId(directory_, tag, host, &id, &error)) << error;
    return id;
  }

  std::string FileText() {
    std::ifstream file(directory_ + "/gateway-id");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string root_;
  std::string directory_;
};

TEST_F(GatewayIdTest, MadeOnceAndKeptForItsMachine) {
  const std::string id = Kept("aaaa");
  std::string error;
  EXPECT_TRUE(CheckGatewayId(id, &error)) << id;
  EXPECT_EQ(id.rfind("plant-pc-", 0), 0u) << id;
  EXPECT_EQ(Kept("aaaa", "renamed-host"), id);  // the host renamed: the same id
  struct stat status {};
  ASSERT_EQ(stat(directory_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  const std::string other = Kept("bbbb");  // a clone whose machine id is its own
  EXPECT_NE(other, id);
  EXPECT_EQ(Kept("bbbb"), other);
  EXPECT_EQ(FileText(), other + "\nbbbb\n");
}

TEST_F(GatewayIdTest, AFileWithoutAnIdIsRefusedAndKept) {
  Kept("aaaa");
  for (const char* text : {"", "two words\naaaa\n", "an_underscore\naaaa\n"}) {
    std::ofstream(directory_ + "/gateway-id", std::ios::trunc) << text;
    std::string id, error;
    EXPECT_FALSE(KeptGatewayId(directory_, "aaaa", "plant-pc", &id, &error)) << text;
    EXPECT_NE(error.find("holds no gateway id"), std::string::npos) << error;
    EXPECT_EQ(FileText(), text);
  }
}

TEST_F(GatewayIdTest, ADirectoryThatCannotBeMadeIsNamed) {
  std::ofstream(root_ + "/state") << "a file where the directory would be";
  std::string id, error;
  EXPECT_FALSE(KeptGatewayId(directory_, "aaaa", "plant-pc", &id, &error));
  EXPECT_EQ(error.rfind("cannot ", 0), 0u) << error;
  EXPECT_NE(error.find(directory_ + "/gateway-id: Not a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace gateway
