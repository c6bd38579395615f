// The device library update's fuzz target. The library lives in memory (MemoryFiles), in
// the host executable's directory; the expected file comes from a model written from the
// library format alone: whole 512-byte slots after the header, the first slot whose name
// equals ours ignoring ASCII case is ours to rewrite when it holds our CLSID and another
// driver's otherwise, no match appends after the last whole slot, and a file without a whole
// header is left alone.
#include "tests/registration/library_update_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "registration/device_library.h"
#include "registration/device_record.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_registry.h"

namespace regtest {
namespace {

constexpr char kHostDir[] = "/host";
constexpr char kLibraryPath[] = "/host/rawdev.lib";
constexpr size_t kSlot = 512;

// MemoryFiles: one file, kLibraryPath, held in memory; opened by one opener at a time.
class MemoryFiles final : public platform::Files {
 public:
  platform::FileHandle OpenExclusive(const char* path) override {
    if (open_ || std::strcmp(path, kLibraryPath) != 0) return platform::kInvalidFile;
    open_ = true;
    return 1;
  }
  bool Length(platform::FileHandle, uint64_t* length) override {
    *length = bytes.size();
    return open_;
  }
  bool Seek(platform::FileHandle, uint64_t offset) override {
    position_ = offset;
    return open_;
  }
  bool Read(platform::FileHandle, void* buffer, uint32_t count, uint32_t* got) override {
    *got = 0;
    if (!open_) return false;
    if (position_ < bytes.size())
      *got = static_cast<uint32_t>(std::min<uint64_t>(count, bytes.size() - position_));
    std::memcpy(buffer, bytes.data() + position_, *got);
    position_ += *got;
    return true;
  }
  bool Write(platform::FileHandle, const void* buffer, uint32_t count) override {
    if (!open_) return false;
    if (bytes.size() < position_ + count) bytes.resize(position_ + count, '\0');
    std::memcpy(&bytes[position_], buffer, count);
    position_ += count;
    return true;
  }
  bool Close(platform::FileHandle) override {
    const bool was = open_;
    open_ = false;
    return was;
  }

  std::string bytes;

 private:
  bool open_ = false;
  uint64_t position_ = 0;
};

// MemoryPaths: the host executable "/host/host.exe"; only its directory and the library exist.
class MemoryPaths final : public platform::Paths {
 public:
  bool ExecutablePath(char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s/host.exe", kHostDir);
    return true;
  }
  bool ModulePath(char* buffer, uint32_t size) override { return ExecutablePath(buffer, size); }
  bool ShortPath(const char* path, char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s", path);
    return true;
  }
  bool Exists(const char* path) override {
    return std::strcmp(path, kHostDir) == 0 || std::strcmp(path, kLibraryPath) == 0;
  }
  char Separator() override { return '/'; }
};

// Expected: what the model says the update leaves.
struct Expected {
  std::string bytes;
  std::string line;   // the update's last log line ("" for none after the "found" line)
  bool duplicateBox;  // the "name taken" message box
};

std::string FoldedName(const char* field) {
  std::string name(field, strnlen(field, kDeviceNameSize));
  for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}

std::string OurSlotBytes() {
  std::string slot(kSlot, '\0');
  std::memcpy(&slot[0], &g_DeviceRecords[0], sizeof(DeviceRecord));
  return slot;
}

Expected Model(const std::string& file) {
  const DeviceRecord& ours = g_DeviceRecords[0];
  const std::string vendorAndName =
      std::string("'") + ours.vendorName + " - " + ours.deviceName + "'";
  if (file.size() < kSlot) return {file, "", false};
  const size_t slots = file.size() / kSlot - 1;
  for (size_t s = 1; s <= slots; ++s) {
    const char* entry = file.data() + s * kSlot;
    if (FoldedName(entry) != FoldedName(ours.deviceName)) continue;
    if (std::memcmp(entry + 100, ours.driverClsid, 16) != 0) return {file, "", true};
    std::string after = file;
    after.replace(s * kSlot, kSlot, OurSlotBytes());
    return {after, "重新注册" + vendorAndName, false};
  }
  return {file.substr(0, (slots + 1) * kSlot) + OurSlotBytes(), "增加注册" + vendorAndName, false};
}

bool Report(const char* what) {
  std::fprintf(stderr, "library update fuzz: %s\n", what);
  return false;
}

}  // namespace

bool RunLibraryUpdateInput(const uint8_t* data, size_t size) {
  fakes::FakePlatform fake;
  fakes::FakeRegistry registry;  // no InstallPath: the executable's directory is used
  MemoryPaths paths;
  MemoryFiles files;
  files.bytes.assign(reinterpret_cast<const char*>(data), size);
  fake.services.registry = &registry;
  fake.services.paths = &paths;
  fake.services.files = &files;
  platform::ScopedServices installed(fake.services);
  const Expected expected = Model(files.bytes);
  UpdateDeviceLibrary();
  const std::vector<std::string> lines = fake.logger.Texts();
  if (files.bytes != expected.bytes) return Report("the library's bytes are not the model's");
  if (fake.dialogs.shown.size() != (expected.duplicateBox ? 1u : 0u))
    return Report("message boxes");
  if (lines.empty() || lines.front() != std::string("找到'") + kLibraryPath + "'") {
    return Report("the first line names the library found");
  }
  if (!expected.line.empty() && (lines.size() != 2 || lines.back() != expected.line)) {
    return Report("the line of the rewrite or the append");
  }
  if (expected.line.empty() && size >= kSlot && lines.size() != 1)
    return Report("no line after a refusal");
  if (files.OpenExclusive(kLibraryPath) == platform::kInvalidFile)
    return Report("the file is left open");
  return true;
}

}  // namespace regtest

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!regtest::RunLibraryUpdateInput(data, size)) std::abort();
  return 0;
}
