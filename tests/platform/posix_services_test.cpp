// The POSIX-only services: the file-backed registry stand-in (its file format, round trips,
// case-insensitive keys, atomic replacement, default location), the message dialog on
// standard error, and a whole device library update through the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "registration/device_library.h"
#include "tests/fakes/fake_platform.h"
#include "tests/registration/library_bytes.h"

namespace {

platform::Registry& Registry() { return *platform::System().registry; }

// EnvironmentVariable: sets or clears a variable for the object's lifetime.
class EnvironmentVariable {
 public:
  // A null value clears the variable. The old text is copied because the pointer from getenv need
  // not survive the setenv or unsetenv that follows.
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is removed again, not left empty. Objects for the same name
  // must end in reverse order of creation, as nested scopes do.
  ~EnvironmentVariable() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  bool had_;
  std::string old_;
};

class RegistryStandInTest : public ::testing::Test {
 protected:
  // The members depend on their declaration order: file needs tmp, and variable needs file. In
  // reverse, the environment is restored before the folder object ends. The registry file itself
  // is not created here.
  RegistryStandInTest() : file(tmp.Path("registry")), variable("KT58_REGISTRY", file.c_str()) {}
  // Returns the value's text, or "<fails>" when the read is refused, so that a failure differs
  // from an empty value. size is what the service is told, and must not exceed the 512 bytes of
  // buffer.
  std::string ReadMachine(const char* key, const char* name, uint32_t size = 256) {
    char buffer[512] = {};
    if (!Registry().ReadMachineValue(key, name, buffer, size)) return "<fails>";
    return buffer;
  }
  regtest::TempDir tmp;
  std::string file;
  EnvironmentVariable variable;
};

TEST_F(RegistryStandInTest, ClassesValuesRoundTripWithKeysOfAnyCase) {
  EXPECT_FALSE(Registry().ClassesValueExists("KT58_2M.KT58_2MAccess"));  // no file yet
  ASSERT_TRUE(Registry().SetClassesValue("KT58_2M.KT58_2MAccess\\CLSID",
                                         "{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}"));
  // The same key in another case replaces the value instead of adding a second line, and the line
  // keeps the spelling of the first write.
  ASSERT_TRUE(Registry().SetClassesValue("kt58_2m.kt58_2maccess\\clsid", "{NEW}"));
  EXPECT_EQ(regtest::ReadBytes(file), "HKCR\\KT58_2M.KT58_2MAccess\\CLSID={NEW}\n");
  // A parent key matches only up to a backslash: "KT58_2M" is a mere text prefix of the stored
  // key, which goes on with a dot, so it does not exist.
  const struct {
    const char* key;
    bool exists;
  } cases[] = {
      {"KT58_2M.KT58_2MACCESS\\CLSID", true},
      {"kt58_2m.kt58_2maccess", true},  // a key above a value exists, as a created key path does
      {"KT58_2M", false},
      {"KT58_2M.KT58_2MAccess\\CLSID\\More", false},
      {"Other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Registry().ClassesValueExists(c.key), c.exists) << c.key;
  EXPECT_EQ(ReadMachine("KT58_2M.KT58_2MAccess\\CLSID", ""), "<fails>");  // other hive
}

TEST_F(RegistryStandInTest, MachineValuesAreReadFromLinesWrittenByHand) {
  // The part after the bar is the value's name, and a line without a bar holds the key's default
  // value. A percent sign and two hex digits stand for one byte, while a backslash stands for
  // itself. The last two lines hold an incomplete escape and an encoded zero byte, which a
  // zero-terminated result could not carry.
  regtest::WriteBytes(file,
                      "# host installation\n"
                      "HKLM\\SOFTWARE\\talvon|installpath=/opt/host\n"
                      "HKLM\\SoftWare\\Talvon|Escaped=a%3Db%7Cc%25d%0Ae\\f\n"
                      "HKLM\\SoftWare\\Talvon=default\n"
                      "not a value line\n"
                      "HKLM\\SoftWare\\Talvon|Broken=%4\n"
                      "HKLM\\SoftWare\\Talvon|Zero=a%00b\n");
  // Key and value name are both matched without regard to case: the line spells them
  // SOFTWARE\talvon and installpath.
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "InstallPath"), "/opt/host");
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "Escaped"), "a=b|c%d\ne\\f");
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", ""), "default");
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "Broken"), "<fails>");
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "Zero"), "<fails>");
  EXPECT_EQ(ReadMachine("SoftWare\\Other", "InstallPath"), "<fails>");
  // "/opt/host" has 9 characters, so 10 bytes is the smallest buffer that works; with 9 the read
  // fails instead of cutting the text.
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "InstallPath", 10), "/opt/host");  // text and zero fit
  EXPECT_EQ(ReadMachine("SoftWare\\Talvon", "InstallPath", 9), "<fails>");
}

TEST_F(RegistryStandInTest, WritesEscapeAndKeepOtherLines) {
  regtest::WriteBytes(file, "# kept\nHKLM\\SoftWare\\Talvon|InstallPath=/opt/host\n");
  // The key and the value both contain characters that the line format uses itself. They are
  // stored as %3D, %7C, %25 and %0A, so the value stays on one line and the first plain equals
  // sign still ends the key.
  ASSERT_TRUE(Registry().SetClassesValue("A=B|C", "x%y\nz=\\w"));
  EXPECT_EQ(
      regtest::ReadBytes(file),
      "# kept\nHKLM\\SoftWare\\Talvon|InstallPath=/opt/host\nHKCR\\A%3DB%7CC=x%25y%0Az%3D\\w\n");
  EXPECT_TRUE(Registry().ClassesValueExists("a=b|c"));
  // Only the stand-in itself is left in its folder: the temporary file was renamed over it.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.Path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "registry");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(RegistryStandInTest, LongDefaultValueFailsTheClassesQuery) {
  // 255 characters and a zero fill 256 bytes, the longest default value the query accepts. One
  // character more is still written, but the key is then reported as absent.
  ASSERT_TRUE(Registry().SetClassesValue("Fits", std::string(255, 'v').c_str()));
  ASSERT_TRUE(Registry().SetClassesValue("TooLong", std::string(256, 'v').c_str()));
  EXPECT_TRUE(Registry().ClassesValueExists("Fits"));
  EXPECT_FALSE(Registry().ClassesValueExists("TooLong"));
}

TEST(RegistryStandInLocation, FollowsXdgConfigHomeThenHome) {
  regtest::TempDir tmp;
  // KT58_REGISTRY names the file directly, so it has to be cleared before the default locations
  // can be seen.
  EnvironmentVariable explicitPath("KT58_REGISTRY", nullptr);
  {
    EnvironmentVariable config("XDG_CONFIG_HOME", tmp.Path("config").c_str());
    // The config folder was never made, so the write has to create the missing folders on the way
    // to the file; the same holds for home below.
    ASSERT_TRUE(Registry().SetClassesValue("Key", "xdg"));
  }
  EXPECT_EQ(regtest::ReadBytes(tmp.Path("config") + "/kt58/registry"), "HKCR\\Key=xdg\n");
  // XDG_CONFIG_HOME is cleared as well, since the test program may have inherited one and HOME
  // counts only without it.
  EnvironmentVariable config("XDG_CONFIG_HOME", nullptr);
  EnvironmentVariable home("HOME", tmp.Path("home").c_str());
  ASSERT_TRUE(Registry().SetClassesValue("Key", "home"));
  EXPECT_EQ(regtest::ReadBytes(tmp.Path("home") + "/.config/kt58/registry"), "HKCR\\Key=home\n");
}

TEST(StderrMessageDialog, WritesCaptionAndTextInTheTerminalsEncoding) {
  // The locale is set before the dialog is shown, because the expected bytes are the UTF-8 form of
  // the text. The newline inside the text is kept and one more follows at the end.
  EnvironmentVariable locale("LC_ALL", "C.UTF-8");
  ::testing::internal::CaptureStderr();
  platform::System().dialogs->Show("设备名称重复。\n请联系。", "ERROR");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: \xE8\xAE\xBE\xE5\xA4\x87\xE5\x90\x8D\xE7\xA7\xB0"
            "\xE9\x87\x8D\xE5\xA4\x8D\xE3\x80\x82\n"
            "\xE8\xAF\xB7\xE8\x81\x94\xE7\xB3\xBB\xE3\x80\x82\n");
}

// The whole update with the system's services only: InstallPath from the stand-in file.
TEST(DeviceLibraryThroughStandIn, AppendsToTheLibraryOfTheInstallPath) {
  regtest::TempDir tmp;
  const std::string install = tmp.MakeDir("host install");
  EnvironmentVariable variable("KT58_REGISTRY", tmp.Path("registry").c_str());
  // The install path contains a space and ends in a slash, yet the library's name in the log below
  // has a single slash before rawdev.lib.
  regtest::WriteBytes(tmp.Path("registry"),
                      "HKLM\\SoftWare\\Talvon|InstallPath=" + install + "/\n");
  const std::string header = regtest::Pattern(512, 1);
  regtest::WriteBytes(install + "/rawdev.lib", header);
  fakes::FakePlatform fake;
  // The guard must be in place before the update runs, so that its two log lines reach
  // fake.logger.
  platform::ScopedServices guard(fake.services);
  UpdateDeviceLibrary();
  // The 512 bytes already there must come through unchanged, with the new slot directly after
  // them.
  EXPECT_EQ(regtest::ReadBytes(install + "/rawdev.lib"), header + regtest::OurSlot());
  EXPECT_EQ(fake.logger.Texts(), (std::vector<std::string>{"找到'" + install + "/rawdev.lib'",
                                                           "增加注册'vrok - KT58_2M'"}));
}

}  // namespace
