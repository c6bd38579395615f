// The device library update over real files in a temporary folder, with the system's file and
// path services, an in-memory registry, and captured log lines and message boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/device_type.h"
#include "registration/device_library.h"
#include "registration/device_record.h"
#include "registration/library_update.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_registry.h"
#include "tests/registration/library_bytes.h"

namespace {

using regtest::kOtherClsid;
using regtest::kOurClsid;
using regtest::OurSlot;
using regtest::Pattern;
using regtest::ReadBytes;
using regtest::Slot;
using regtest::WriteBytes;

// The key under the machine root whose InstallPath value names the folder searched first.
constexpr char kInstallKey[] = "SoftWare\\Talvon";
constexpr char kDuplicateText[] = "设备名称重复，未能在设备库注册。\n请与软件开发者联系。";

// FaultyFiles: the system's files with switches that make one kind of call fail, and a record
// of every write.
class FaultyFiles final : public platform::Files {
 public:
  platform::FileHandle OpenExclusive(const char* path) override {
    return system_.OpenExclusive(path);
  }
  // A switched-on fault returns before the system is called, so the real file is not touched by
  // the failing call.
  bool Length(platform::FileHandle file, uint64_t* length) override {
    return !failLength && system_.Length(file, length);
  }
  // Write is given no offset, so the last one sought is kept for the record. Reads and writes do
  // not move it: a recorded offset is right only for a write that directly follows its Seek.
  bool Seek(platform::FileHandle file, uint64_t offset) override {
    position_ = offset;
    return system_.Seek(file, offset);
  }
  bool Read(platform::FileHandle file, void* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    return !failRead && system_.Read(file, buffer, count, got);
  }
  bool Write(platform::FileHandle file, const void* buffer, uint32_t count) override {
    // Recorded before the fault is applied, so a write that fails is listed as well.
    writes.push_back({position_, count});
    return !failWrite && system_.Write(file, buffer, count);
  }
  // The real file is closed first and the failure reported afterwards. Otherwise the exclusive
  // hold would remain and the test could not read the file back.
  bool Close(platform::FileHandle file) override { return system_.Close(file) && !failClose; }

  bool failLength = false, failRead = false, failWrite = false, failClose = false;
  std::vector<std::pair<uint64_t, uint32_t>> writes;  // offset, byte count

 private:
  // Taken while the fixture's members are being built, before the guard installs the fakes, so
  // this is the real service. Looked up later, it would be this very object, and each call would
  // call itself without end.
  platform::Files& system_ = *platform::System().files;
  uint64_t position_ = 0;
};

class DeviceLibraryTest : public ::testing::Test {
 protected:
  // Wires the fakes into the service table and lays out two folders: the one the registry may name
  // and the one the executable runs from. The guard comes last, when every service it installs is
  // complete.
  DeviceLibraryTest() {
    fake.services.registry = &registry;
    fake.services.paths = &paths;
    fake.services.files = &files;
    install = tmp.MakeDir("install");
    host = tmp.MakeDir("host");
    paths.executable = host + Sep() + "host.exe";
    guard = std::make_unique<platform::ScopedServices>(fake.services);
  }

  static std::string Sep() { return std::string(1, platform::System().paths->Separator()); }
  static std::string Library(const std::string& dir) { return dir + Sep() + "rawdev.lib"; }
  // Takes raw bytes, so a test can store a value that has no terminating zero.
  void SetInstallPath(const std::string& bytes) {
    registry.SetMachineValue(kInstallKey, "InstallPath", bytes);
  }
  // Needed between the cases of a loop, which share one fixture. Registry values and files on disk
  // stay, and a case that depends on them sets them itself.
  void Reset() {
    fake.logger.lines.clear();
    fake.dialogs.shown.clear();
    files.writes.clear();
  }
  std::vector<std::string> Lines() const { return fake.logger.Texts(); }
  static std::string Found(const std::string& path) { return "找到'" + path + "'"; }
  static std::string NotFound(const std::string& path) { return "未找到 " + path; }

  regtest::TempDir tmp;
  fakes::FakePlatform fake;
  fakes::FakeRegistry registry;
  fakes::FakePaths paths;
  FaultyFiles files;
  std::string install, host;
  // Declared last and so destroyed first, while the fakes it has installed are still alive.
  std::unique_ptr<platform::ScopedServices> guard;
};

const std::string kHeader = Pattern(512, 1);
const char kAdded[] = "增加注册'vrok - KT58_2M'";
const char kRewritten[] = "重新注册'vrok - KT58_2M'";

// ContentCase: a library's bytes before and after one update; lines after the "found" line,
// where "@" stands for the library's path.
struct ContentCase {
  const char* name;
  std::string before;
  std::string after;
  // The "found" line is not listed here, since each case begins with it. An empty list means that
  // nothing was logged after it.
  std::vector<std::string> lines;
  bool duplicateBox;
};

// Overwrites in place without changing the length. The offset must lie within the bytes, or
// replace throws.
std::string Replaced(std::string bytes, size_t offset, const std::string& with) {
  return bytes.replace(offset, with.size(), with);
}

// The library is a 512-byte header followed by 512-byte slots, and a new slot goes after the last
// whole one. A file of 1000 bytes holds the header and 488 loose bytes: the slot is written at 512
// over them, and the file grows to 1024. With 1324 bytes there are two whole blocks, so the slot
// goes to 1024 and covers the 300-byte tail.
std::vector<ContentCase> ContentCases() {
  // DEV_TWO carries our class id under another name. Its slot must survive, because a slot is
  // matched by name and the class id only tells whose it is.
  const std::string other1 = Slot("DEV_ONE", kOtherClsid, 3),
                    other2 = Slot("DEV_TWO", kOurClsid, 4);
  // Our name is in slot 3, counting the header as 0, so the rewrite lands at 3 * 512 = 1536 and
  // DEV_FOUR behind it keeps its bytes. The lower case shows that names are compared without
  // regard to case.
  const std::string four =
      kHeader + other1 + other2 + Slot("kt58_2m", kOurClsid, 5) + Slot("DEV_FOUR", kOtherClsid, 6);
  // The same name with a foreign class id is a conflict: the message box appears and the library
  // keeps its bytes.
  const std::string taken = kHeader + other1 + Slot("KT58_2M", kOtherClsid, 7) + other2;
  // The first slot with the name decides. Here it is foreign, so our own entry in the next slot is
  // not rewritten.
  const std::string takenFirst =
      kHeader + Slot("Kt58_2M", kOtherClsid, 8) + Slot("KT58_2M", kOurClsid, 9);
  // The same pair the other way round: our slot is rewritten, and the foreign duplicate behind it
  // neither raises the box nor changes.
  const std::string oursFirst =
      kHeader + Slot("KT58_2m", kOurClsid, 10) + Slot("KT58_2M", kOtherClsid, 11);
  // The name fills its field and leaves no room for a zero, so the comparison has to stop at the
  // end of the field. It is no match, and our slot is added behind it.
  const std::string unterminated = kHeader + Slot(std::string(33, 'K'), kOurClsid, 12);
  // The length of 12 is given because the text contains a zero: 7 characters, the zero and 4 of
  // junk. The name ends at the zero, so this is our slot and the rewrite clears the junk.
  const std::string junkAfterZero = kHeader + Slot(std::string("KT58_2M\0JUNK", 12), kOurClsid, 13);
  // Has our name as its beginning only. Comparing just the length of our name would wrongly
  // overwrite this slot.
  const std::string prefix = kHeader + Slot("KT58_2M_X", kOurClsid, 14);
  const std::string noHeader = "设备库文件无效(不足512字节)'@'";
  return {
      {"header only", kHeader, kHeader + OurSlot(), {kAdded}, false},
      {"1000 bytes",
       Pattern(1000, 2),
       Pattern(1000, 2).substr(0, 512) + OurSlot(),
       {kAdded},
       false},
      {"our name in lower case at slot 3",
       four,
       Replaced(four, 3 * 512, OurSlot()),
       {kRewritten},
       false},
      {"name of another driver at slot 2", taken, taken, {}, true},
      {"name twice, another's first", takenFirst, takenFirst, {}, true},
      {"name twice, ours first",
       oursFirst,
       Replaced(oursFirst, 512, OurSlot()),
       {kRewritten},
       false},
      {"shorter than a header", Pattern(100, 15), Pattern(100, 15), {noHeader}, false},
      {"empty file", "", "", {noHeader}, false},
      {"tail after the last whole slot",
       kHeader + other1 + Pattern(300, 16),
       kHeader + other1 + OurSlot(),
       {kAdded},
       false},
      {"name filling its field", unterminated, unterminated + OurSlot(), {kAdded}, false},
      {"junk after the name's zero",
       junkAfterZero,
       Replaced(junkAfterZero, 512, OurSlot()),
       {kRewritten},
       false},
      {"longer name with our prefix", prefix, prefix + OurSlot(), {kAdded}, false},
  };
}

// Runs each case on the same path, writing the library anew each time. The file, the log, the
// message boxes and the recorded writes are all compared, so a right result reached by a wrong
// route also fails.
TEST_F(DeviceLibraryTest, UpdatesLibraryContents) {
  SetInstallPath(install);
  const std::string library = Library(install);
  for (const ContentCase& c : ContentCases()) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteBytes(library, c.before);
    UpdateDeviceLibrary();
    EXPECT_EQ(ReadBytes(library), c.after);
    std::vector<std::string> expected = {Found(library)};
    for (std::string line : c.lines) {
      size_t at = line.find('@');
      if (at != std::string::npos) line.replace(at, 1, library);
      expected.push_back(line);
    }
    EXPECT_EQ(Lines(), expected);
    std::vector<std::pair<std::string, std::string>> boxes;
    if (c.duplicateBox) boxes.push_back({kDuplicateText, "ERROR"});
    // An empty list is expected where no conflict exists, so an unexpected box fails the case too.
    EXPECT_EQ(fake.dialogs.shown, boxes);
    // A slot is written whole, in one write, and never the header slot.
    for (const auto& write : files.writes) {
      EXPECT_EQ(write.second, 512u);
      EXPECT_GE(write.first, 512u);
    }
  }
}

// Registration can be repeated: the second run finds the slot of the first and writes over it, so
// the file stays at 1024 bytes.
TEST_F(DeviceLibraryTest, SecondRegistrationRewritesTheFirst) {
  SetInstallPath(install);
  WriteBytes(Library(install), kHeader);
  UpdateDeviceLibrary();
  UpdateDeviceLibrary();
  EXPECT_EQ(ReadBytes(Library(install)), kHeader + OurSlot());
  EXPECT_EQ(Lines(), (std::vector<std::string>{Found(Library(install)), kAdded,
                                               Found(Library(install)), kRewritten}));
}

// Where the library is looked for.
enum class Install {
  kNone,
  kDir,
  kDirSep,
  kDirSepSep,
  kMissingDir,
  // 256 bytes without a zero among them. Such a value is not used as a path, and the executable's
  // folder is searched instead.
  kUnterminated256,
  kFailedWithJunk
};
// Answers two questions in the table: which library gains a slot, and which one the log names.
// They differ when the install folder exists without a library: that path is logged as not found,
// and no library is updated.
enum class Where { kNowhere, kInstall, kHost };

struct LocationCase {
  const char* name;
  Install value;
  bool libraryInInstall, libraryInHost;
  Where updated;
  bool found;   // "找到" line, else "未找到"
  Where named;  // the folder whose library the line names
};

// clang-format off
const LocationCase kLocationCases[] = {
    {"install folder", Install::kDir, true, true, Where::kInstall, true, Where::kInstall},
    {"one trailing separator", Install::kDirSep, true, true, Where::kInstall, true, Where::kInstall},
    {"two trailing separators", Install::kDirSepSep, true, true, Where::kHost, true, Where::kHost},
    {"install folder without library", Install::kDir, false, true, Where::kNowhere, false, Where::kInstall},
    {"no InstallPath", Install::kNone, true, true, Where::kHost, true, Where::kHost},
    {"InstallPath of a missing folder", Install::kMissingDir, true, true, Where::kHost, true, Where::kHost},
    {"no library anywhere", Install::kNone, false, false, Where::kNowhere, false, Where::kHost},
    {"value of 256 bytes without zero", Install::kUnterminated256, true, true, Where::kHost, true, Where::kHost},
    {"failed query leaves junk", Install::kFailedWithJunk, true, true, Where::kHost, true, Where::kHost},
};
// clang-format on

TEST_F(DeviceLibraryTest, LocatesLibrary) {
  // The fallback depends on the folder, not on the library. A usable install folder is final even
  // if it holds no library, while a missing value, a missing folder or a second trailing separator
  // leads to the executable's folder.
  for (const LocationCase& c : kLocationCases) {
    SCOPED_TRACE(c.name);
    Reset();
    registry.machine.clear();
    // Makes a failed query fill the caller's buffer, so a result used without checking the query
    // would show up as a wrong path.
    registry.junkOnFailure = c.value == Install::kFailedWithJunk ? 'A' : '\0';
    switch (c.value) {
      case Install::kNone:
        break;
      case Install::kDir:
        SetInstallPath(install);
        break;
      case Install::kDirSep:
        SetInstallPath(install + Sep());
        break;
      case Install::kDirSepSep:
        SetInstallPath(install + Sep() + Sep());
        break;
      case Install::kMissingDir:
        SetInstallPath(install + Sep() + "missing");
        break;
      case Install::kUnterminated256:
        SetInstallPath(std::string(256, 'x'));
        break;
      case Install::kFailedWithJunk:
        // 300 bytes are meant to make the query fail, so that the junk is left in place of a
        // value.
        SetInstallPath(std::string(300, 'y'));
        break;
    }
    // Removes what the case before left behind. The results are ignored because the files may not
    // exist.
    std::remove(Library(install).c_str());
    std::remove(Library(host).c_str());
    if (c.libraryInInstall) WriteBytes(Library(install), kHeader);
    if (c.libraryInHost) WriteBytes(Library(host), kHeader);

    UpdateDeviceLibrary();
    const std::string named = Library(c.named == Where::kInstall ? install : host);
    std::vector<std::string> expected = {c.found ? Found(named) : NotFound(named)};
    if (c.updated != Where::kNowhere) expected.push_back(kAdded);
    EXPECT_EQ(Lines(), expected);
    if (c.libraryInInstall) {
      // A header alone is 512 bytes and one added slot makes 1024, so the size tells whether this
      // library was the one updated.
      EXPECT_EQ(ReadBytes(Library(install)).size(), c.updated == Where::kInstall ? 1024u : 512u);
    }
    if (c.libraryInHost) {
      EXPECT_EQ(ReadBytes(Library(host)).size(), c.updated == Where::kHost ? 1024u : 512u);
    }
    EXPECT_TRUE(fake.dialogs.shown.empty());
  }
}

// No InstallPath is set, and the executable's name has no folder to cut off. The path stays empty,
// and that is what the line names.
TEST_F(DeviceLibraryTest, ExecutableWithoutSeparatorLeavesPathAsItWas) {
  paths.executable = "host.exe";
  UpdateDeviceLibrary();
  EXPECT_EQ(Lines(), std::vector<std::string>{NotFound("")});
}

TEST_F(DeviceLibraryTest, FolderWithoutRoomForTheNameIsNotFound) {
  // A folder of 247 characters: with the separator and "rawdev.lib" the name takes 258.
  std::string deep = install;
  while (247 - deep.size() > 62) deep += Sep() + std::string(60, 'd');
  // The loop adds 61 characters at a time and this line the rest. From 40 characters it goes to
  // 101, 162 and 223, and then a separator and 23 letters make 247. The temporary folder itself
  // must be shorter than that, because the subtraction is unsigned.
  deep += Sep() + std::string(247 - deep.size() - 1, 'd');
  std::filesystem::create_directories(deep);
  // The folder has to exist. A missing one would send the search to the executable's folder, and
  // the test would no longer be about the length of the name.
  ASSERT_TRUE(platform::System().paths->Exists(deep.c_str()));
  WriteBytes(Library(host), kHeader);
  SetInstallPath(deep);
  UpdateDeviceLibrary();
  EXPECT_EQ(Lines(), std::vector<std::string>{NotFound(Library(deep))});
  EXPECT_EQ(ReadBytes(Library(host)), kHeader);  // the executable's folder is not tried
}

TEST_F(DeviceLibraryTest, LibraryHeldByAnotherOpenerIsLeftAlone) {
  SetInstallPath(install);
  WriteBytes(Library(install), kHeader);
  platform::Files& system = *platform::System().files;
  // Held across the update, so the update's own exclusive open fails. The only trace is the
  // "found" line: a failed open is neither logged nor shown in a box.
  platform::FileHandle held = system.OpenExclusive(Library(install).c_str());
  ASSERT_NE(held, platform::kInvalidFile);
  UpdateDeviceLibrary();
  // Released before the check below reads the file.
  system.Close(held);
  EXPECT_EQ(ReadBytes(Library(install)), kHeader);
  EXPECT_EQ(Lines(), std::vector<std::string>{Found(Library(install))});
  EXPECT_TRUE(fake.dialogs.shown.empty());
}

TEST_F(DeviceLibraryTest, ReadOnlyLibraryIsLeftAlone) {
  namespace fs = std::filesystem;
  SetInstallPath(install);
  WriteBytes(Library(install), kHeader);
  fs::permissions(Library(install),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  {
    // Opening for append changes no bytes, so the probe can tell whether the read-only flag binds
    // this user without disturbing the library.
    std::ofstream probe(Library(install), std::ios::binary | std::ios::app);
    if (probe.is_open()) {
      fs::permissions(Library(install), fs::perms::owner_all);
      GTEST_SKIP() << "read-only files stay writable for this user (root)";
    }
  }
  UpdateDeviceLibrary();
  // Given back at once, so that a failing check below cannot leave a read-only file behind in the
  // temporary folder.
  fs::permissions(Library(install), fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(Library(install)), kHeader);
  EXPECT_EQ(Lines(), std::vector<std::string>{Found(Library(install))});
}

// FaultCase: a failing file call after the open; the file keeps its bytes.
struct FaultCase {
  const char* name;
  // Points to the switch to turn on, so one loop can serve all three faults.
  bool FaultyFiles::*fault;
  std::string line;  // "@" stands for the library's path
};

// The library ends in a partial slot of 100 bytes, just where a new slot would be written. If the
// length, the read or the write fails, even this tail must remain, and the error line takes the
// place of the "added" line.
TEST_F(DeviceLibraryTest, FileErrorsAreLoggedAndLoseNothing) {
  // clang-format off
  const FaultCase cases[] = {
      {"length", &FaultyFiles::failLength, "读设备库文件失败'@'"},
      {"read", &FaultyFiles::failRead, "读设备库文件失败'@'"},
      {"write", &FaultyFiles::failWrite, "写设备库文件失败'@'"},
  };
  // clang-format on
  SetInstallPath(install);
  const std::string library = Library(install);
  const std::string before = kHeader + Slot("DEV_ONE", kOtherClsid, 3) + Pattern(100, 4);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    files.*c.fault = true;
    WriteBytes(library, before);
    UpdateDeviceLibrary();
    // Turned off again so that the next case has only its own fault.
    files.*c.fault = false;
    EXPECT_EQ(ReadBytes(library), before);
    std::string line = c.line;
    line.replace(line.find('@'), 1, library);
    EXPECT_EQ(Lines(), (std::vector<std::string>{Found(library), line}));
  }
}

// The slot is already in the file when the close fails, so both lines appear: the registration
// first, then the close error.
TEST_F(DeviceLibraryTest, CloseErrorIsLoggedAfterTheWrite) {
  SetInstallPath(install);
  WriteBytes(Library(install), kHeader);
  files.failClose = true;
  UpdateDeviceLibrary();
  EXPECT_EQ(ReadBytes(Library(install)), kHeader + OurSlot());
  EXPECT_EQ(Lines(), (std::vector<std::string>{Found(Library(install)), kAdded,
                                               "关闭设备库文件失败'" + Library(install) + "'"}));
}

// The record starts zeroed and the copy stops one short of each field, so long names are cut and
// still end in a zero. The class id is 16 consecutive bytes from the seed, so different seeds give
// different drivers.
DeviceRecord Record(const char* name, const char* vendor, uint8_t clsidSeed) {
  DeviceRecord record{};
  std::strncpy(record.deviceName, name, sizeof record.deviceName - 1);
  std::strncpy(record.vendorName, vendor, sizeof record.vendorName - 1);
  for (int i = 0; i < 16; ++i) record.driverClsid[i] = static_cast<uint8_t>(clsidSeed + i);
  return record;
}

// The record's bytes padded with 316 zeros to a slot of 512, so the record itself has to be 196
// bytes.
std::string SlotOf(const DeviceRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record) +
         std::string(316, '\0');
}

// A refused record does not stop the table. The first has no name and the second no vendor, so
// each raises a box and writes nothing. DEV_C goes to offset 512 and DEV_D to 1024. The last,
// dev_c, matches DEV_C but has another class id and raises the duplicate box. The library is
// located once for the whole table, hence the single "found" line.
TEST_F(DeviceLibraryTest, RecordsEachRecordOfATableInOrder) {
  const DeviceRecord table[] = {Record("", "someone", 1), Record("DEV_B", "", 2),
                                Record("DEV_C", "maker", 3), Record("DEV_D", "maker", 4),
                                Record("dev_c", "maker", 5)};
  SetInstallPath(install);
  WriteBytes(Library(install), kHeader);
  RecordDevices(table, 5);
  // The second record appended sees the length the first one left.
  EXPECT_EQ(ReadBytes(Library(install)), kHeader + SlotOf(table[2]) + SlotOf(table[3]));
  EXPECT_EQ(fake.dialogs.shown,
            (std::vector<std::pair<std::string, std::string>>{
                {"设备名称为空，不能在设备库注册。\n请与软件开发者联系。", "ERROR"},
                {"设备厂商名称为空，不能在设备库注册。\n请与软件开发者联系。", "ERROR"},
                {kDuplicateText, "ERROR"}}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{Found(Library(install)), "增加注册'maker - DEV_C'",
                                               "增加注册'maker - DEV_D'"}));
}

// Ties the real table to the expected slot bytes that the tests above compare with. A change to
// the record's fields or layout shows up here first.
TEST(DeviceRecordTable, HoldsThisDriversDevice) {
  ASSERT_EQ(kDeviceRecordCount, 1);
  EXPECT_STREQ(g_DeviceRecords[0].deviceName, kDriverName);
  EXPECT_EQ(SlotOf(g_DeviceRecords[0]), OurSlot());
}

}  // namespace
