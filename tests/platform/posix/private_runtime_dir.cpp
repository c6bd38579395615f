// Points XDG_RUNTIME_DIR at a fresh private directory before the first test and removes it
// after the last.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/platform/private_runtime_dir.h"

namespace testing_log {
namespace {

std::string g_directory;

class PrivateRuntimeDirEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/kt58-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_directory = pattern;
    setenv("XDG_RUNTIME_DIR", pattern, 1);
  }
  void TearDown() override {
    unlink((g_directory + "/ZrLoggerEx").c_str());
    unlink((g_directory + "/ZrLoggerEx.lock").c_str());
    unlink((g_directory + "/ZrLoggerEx.presence").c_str());
    rmdir(g_directory.c_str());
  }
};

::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDirEnvironment);

}  // namespace

const std::string& PrivateRuntimeDir() { return g_directory; }

}  // namespace testing_log
