// The system's path and file services of this build, on real files in a temporary folder:
// the existence test, the process's and module's file names, and the exclusive file access.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "tests/registration/library_bytes.h"

namespace {

// Each helper asks platform::System() anew at every call and dereferences the pointer unchecked,
// so these tests need a build that fills in both services.
platform::Paths& Paths() { return *platform::System().paths; }
platform::Files& Files() { return *platform::System().files; }
std::string Sep() { return std::string(1, Paths().Separator()); }

TEST(SystemPaths, ExistsTellsFilesAndFoldersApart) {
  regtest::TempDir tmp;
  const std::string dir = tmp.MakeDir("folder");
  const std::string file = tmp.Path("file.bin");
  regtest::WriteBytes(file, "x");
  const struct {
    std::string path;
    // A trailing separator makes an existing folder or file count as missing, while a separator
    // inside the path is followed: folder/../file.bin resolves to file.bin.
    bool exists;
  } cases[] = {
      {"", false},
      {dir, true},
      {dir + Sep(), false},
      {file, true},
      {file + Sep(), false},
      {tmp.Path("missing"), false},
      {dir + Sep() + ".." + Sep() + "file.bin", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Paths().Exists(c.path.c_str()), c.exists) << c.path;
}

TEST(SystemPaths, ExistsResolvesRelativePathsAgainstTheCurrentFolder) {
  regtest::TempDir tmp;
  regtest::WriteBytes(tmp.Path("rawdev.lib"), "x");
  // The current folder belongs to the whole process. Both answers are therefore kept in locals and
  // the old folder is put back before any expectation runs, and before tmp goes out of scope.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Path());
  const bool found = Paths().Exists("rawdev.lib");
  const bool missing = Paths().Exists("other.lib");
  std::filesystem::current_path(saved);
  EXPECT_TRUE(found);
  EXPECT_FALSE(missing);
}

TEST(SystemPaths, NamesTheExecutableAndTheModule) {
  char executable[256] = {};
  char module[256] = {};
  ASSERT_TRUE(Paths().ExecutablePath(executable, sizeof executable));
  ASSERT_TRUE(Paths().ModulePath(module, sizeof module));
  EXPECT_TRUE(Paths().Exists(executable)) << executable;
  EXPECT_TRUE(Paths().Exists(module)) << module;
  EXPECT_NE(std::string(executable).find(Sep()), std::string::npos);
  // The tests link the core statically, so the module is the test program itself.
  EXPECT_TRUE(std::filesystem::equivalent(executable, module));
  // Four bytes cannot hold either path with its terminating zero, so the call must report failure
  // instead of passing off a cut name as success.
  char tiny[4];
  EXPECT_FALSE(Paths().ExecutablePath(tiny, sizeof tiny));
  EXPECT_FALSE(Paths().ModulePath(tiny, sizeof tiny));
}

TEST(SystemPaths, ShortPathNamesTheSameFile) {
  regtest::TempDir tmp;
  const std::string file =
      tmp.MakeDir("a folder with a long name") + Sep() + "a long file name.bin";
  regtest::WriteBytes(file, "same bytes");
  char shortName[256] = {};
  ASSERT_TRUE(Paths().ShortPath(file.c_str(), shortName, sizeof shortName));
  // The short name may be spelled differently from the long one, so the test compares what the two
  // names lead to, not their text.
  EXPECT_EQ(regtest::ReadBytes(shortName), "same bytes");
  char tiny[4];
  EXPECT_FALSE(Paths().ShortPath(file.c_str(), tiny, sizeof tiny));
}

class SystemFilesTest : public ::testing::Test {
 protected:
  // path is built from tmp, so tmp must stay declared before it. The ten digits matter too: each
  // byte equals its offset, which the length and seek checks below rely on.
  SystemFilesTest() : path(tmp.Path("data.bin")) { regtest::WriteBytes(path, "0123456789"); }
  regtest::TempDir tmp;
  std::string path;
};

TEST_F(SystemFilesTest, OpensOnlyExistingFiles) {
  EXPECT_EQ(Files().OpenExclusive(tmp.Path("missing.bin").c_str()), platform::kInvalidFile);
  // A failed open must not leave a new empty file behind.
  EXPECT_FALSE(regtest::FileExists(tmp.Path("missing.bin")));
  EXPECT_EQ(Files().OpenExclusive(tmp.Path().c_str()), platform::kInvalidFile);  // a folder
}

TEST_F(SystemFilesTest, SecondOpenerFailsWhileTheFirstHoldsTheFile) {
  platform::FileHandle first = Files().OpenExclusive(path.c_str());
  ASSERT_NE(first, platform::kInvalidFile);
  // Both opens come from one process, so the exclusion has to work between handles and not just
  // between processes.
  EXPECT_EQ(Files().OpenExclusive(path.c_str()), platform::kInvalidFile);
  EXPECT_TRUE(Files().Close(first));
  platform::FileHandle again = Files().OpenExclusive(path.c_str());
  EXPECT_NE(again, platform::kInvalidFile);
  EXPECT_TRUE(Files().Close(again));
}

TEST_F(SystemFilesTest, ReadsAndWritesAtOffsetsWithoutShortening) {
  platform::FileHandle file = Files().OpenExclusive(path.c_str());
  ASSERT_NE(file, platform::kInvalidFile);
  uint64_t length = 0;
  EXPECT_TRUE(Files().Length(file, &length));
  EXPECT_EQ(length, 10u);
  char bytes[8] = {};
  uint32_t got = 0;
  // From offset 6 only 4 of the 10 bytes remain, so a request for 8 still succeeds and reports 4.
  EXPECT_TRUE(Files().Seek(file, 6));
  EXPECT_TRUE(Files().Read(file, bytes, 8, &got));
  EXPECT_EQ(std::string(bytes, got), "6789");  // short at the end of the file
  EXPECT_TRUE(Files().Seek(file, 2));
  EXPECT_TRUE(Files().Write(file, "ab", 2));
  // Offset 12 lies two bytes past the end: the write leaves a gap at 10 and 11 that reads as
  // zeros, and the length becomes 12 + 2 = 14.
  EXPECT_TRUE(Files().Seek(file, 12));
  EXPECT_TRUE(Files().Write(file, "cd", 2));
  EXPECT_TRUE(Files().Length(file, &length));
  EXPECT_EQ(length, 14u);
  EXPECT_TRUE(Files().Close(file));
  // The explicit length 14 keeps the zeros inside the literal from ending the string early.
  EXPECT_EQ(regtest::ReadBytes(path), std::string("01ab456789\0\0cd", 14));
}

}  // namespace
