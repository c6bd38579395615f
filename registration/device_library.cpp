// The device library update: locate "rawdev.lib" in the host's installation directory (or the
// host executable's), then rewrite this driver's slot or append one. Only the one slot written
// ever changes; the header slot 0 is never written and the file is never shortened.
#include "registration/device_library.h"

#include <cstdio>
#include <cstring>

#include "log/log_channel.h"
#include "platform/platform.h"
#include "registration/library_file.h"
#include "registration/library_update.h"

namespace {

// kPathSize: path buffers hold at most 255 characters and the terminating zero.
constexpr uint32_t kPathSize = 256;
constexpr char kInstallKey[] = "SoftWare\\Talvon";  // under HKEY_LOCAL_MACHINE
constexpr char kInstallValue[] = "InstallPath";
constexpr char kLibraryName[] = "rawdev.lib";
// kSlotSize: the library is a sequence of slots; slot 0 is the host's header.
constexpr uint64_t kSlotSize = 512;

constexpr char kCaption[] = "ERROR";
constexpr char kEmptyNameText[] = "设备名称为空，不能在设备库注册。\n请与软件开发者联系。";
constexpr char kEmptyVendorText[] = "设备厂商名称为空，不能在设备库注册。\n请与软件开发者联系。";
constexpr char kDuplicateText[] = "设备名称重复，未能在设备库注册。\n请与软件开发者联系。";

constexpr char kNotFoundLine[] = "未找到 %s";
constexpr char kFoundLine[] = "找到'%s'";
constexpr char kRewriteLine[] = "重新注册'%s - %s'";  // vendor, device
constexpr char kAppendLine[] = "增加注册'%s - %s'";   // vendor, device
constexpr char kNoHeaderLine[] = "设备库文件无效(不足512字节)'%s'";
constexpr char kReadFailedLine[] = "读设备库文件失败'%s'";
constexpr char kWriteFailedLine[] = "写设备库文件失败'%s'";
constexpr char kCloseFailedLine[] = "关闭设备库文件失败'%s'";

// Path: a zero-filled path buffer.
struct Path {
  char text[kPathSize] = {};
  size_t Length() const { return std::strlen(text); }
};

char Separator() { return platform::Current().paths->Separator(); }

bool Exists(const Path& path) { return platform::Current().paths->Exists(path.text); }

// ReadInstallPath: the host's "InstallPath" with one trailing separator removed; empty when
// the key or the value is missing or cannot be read whole.
void ReadInstallPath(Path& path) {
  if (!platform::Current().registry->ReadMachineValue(kInstallKey, kInstallValue, path.text,
                                                      kPathSize)) {
    std::memset(path.text, 0, kPathSize);
  }
  path.text[kPathSize - 1] = '\0';
  size_t length = path.Length();
  if (length > 0 && path.text[length - 1] == Separator()) path.text[length - 1] = '\0';
}

// UseExecutableDirectory: replaces the path by the host executable's directory; a path
// without any separator (or no path at all) leaves it as it was.
void UseExecutableDirectory(Path& path) {
  Path executable;
  if (!platform::Current().paths->ExecutablePath(executable.text, kPathSize)) return;
  executable.text[kPathSize - 1] = '\0';
  char* cut = std::strrchr(executable.text, Separator());
  if (cut == nullptr) return;
  *cut = '\0';
  path = executable;
}

// AppendLibraryName: adds the separator and the file name; false when they do not fit, and
// then the whole name is still given in full for the log line.
bool AppendLibraryName(Path& path, char* fullName, size_t fullSize) {
  char separator[2] = {Separator(), '\0'};
  std::snprintf(fullName, fullSize, "%s%s%s", path.text, separator, kLibraryName);
  if (std::strlen(fullName) >= kPathSize) return false;
  std::memcpy(path.text, fullName, std::strlen(fullName) + 1);
  return true;
}

// LocateLibrary: the path of an existing library file, logging whether it was found.
bool LocateLibrary(Path& path) {
  ReadInstallPath(path);
  if (!Exists(path)) UseExecutableDirectory(path);
  char fullName[kPathSize + sizeof(kLibraryName) + 1];
  bool fits = true;
  if (Exists(path)) fits = AppendLibraryName(path, fullName, sizeof fullName);
  if (!fits || !Exists(path)) {
    LogMessage(kNotFoundLine, fits ? path.text : fullName);
    return false;
  }
  LogMessage(kFoundLine, path.text);
  return true;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// SameDeviceName: ASCII case-insensitive equality within the name field; a name that fills
// the field without a terminating zero is compared over the field only.
bool SameDeviceName(const char* a, const char* b) {
  for (size_t i = 0; i < kDeviceNameSize; ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// Slot search result: the first slot holding the name, or none, or a failed read.
enum class Scan { kMatch, kNoMatch, kReadFailed };

Scan FindSlot(LibraryFile& file, const DeviceRecord& record, uint64_t slots, uint64_t* found,
              DeviceRecord* entry) {
  for (uint64_t s = 1; s <= slots; ++s) {
    if (!file.ReadAt(s * kSlotSize, entry, sizeof *entry)) return Scan::kReadFailed;
    if (SameDeviceName(entry->deviceName, record.deviceName)) {
      *found = s;
      return Scan::kMatch;
    }
  }
  return Scan::kNoMatch;
}

// WriteSlot: the record and a zero tail, as one write of the whole slot.
bool WriteSlot(LibraryFile& file, uint64_t slot, const DeviceRecord& record) {
  uint8_t bytes[kSlotSize] = {};
  std::memcpy(bytes, &record, sizeof record);
  return file.WriteAt(slot * kSlotSize, bytes, sizeof bytes);
}

void ShowError(const char* text) { platform::Current().dialogs->Show(text, kCaption); }

// FieldText: a text field copied with a terminating zero, for the log.
struct FieldText {
  explicit FieldText(const char* field, size_t size) { std::memcpy(text, field, size); }
  char text[kVendorNameSize + 1] = {};
};

void LogRecorded(const char* format, const DeviceRecord& record) {
  LogMessage(format, FieldText(record.vendorName, kVendorNameSize).text,
             FieldText(record.deviceName, kDeviceNameSize).text);
}

// StoreRecord: finds the record's slot, then rewrites it or appends one; false after an I/O
// failure (logged).
bool StoreRecord(LibraryFile& file, const Path& path, const DeviceRecord& record) {
  uint64_t length = 0;
  if (!file.Length(&length)) {
    LogMessage(kReadFailedLine, path.text);
    return false;
  }
  // Without a whole header slot the file is not a library this driver may write to.
  if (length < kSlotSize) {
    LogMessage(kNoHeaderLine, path.text);
    return true;
  }
  uint64_t slots = length / kSlotSize - 1;
  uint64_t found = 0;
  DeviceRecord entry;
  Scan scan = FindSlot(file, record, slots, &found, &entry);
  if (scan == Scan::kReadFailed) {
    LogMessage(kReadFailedLine, path.text);
    return false;
  }
  if (scan == Scan::kMatch && std::memcmp(entry.driverClsid, record.driverClsid, 16) != 0) {
    ShowError(kDuplicateText);  // another driver owns the name
    return true;
  }
  if (!WriteSlot(file, scan == Scan::kMatch ? found : slots + 1, record)) {
    LogMessage(kWriteFailedLine, path.text);
    return false;
  }
  LogRecorded(scan == Scan::kMatch ? kRewriteLine : kAppendLine, record);
  return true;
}

// RecordDevice: checks one built-in record and stores it; false after an I/O failure, which
// ends the update.
bool RecordDevice(LibraryFile& file, const Path& path, const DeviceRecord& record) {
  if (record.deviceName[0] == '\0') {
    ShowError(kEmptyNameText);
    return true;
  }
  if (record.vendorName[0] == '\0') {
    ShowError(kEmptyVendorText);
    return true;
  }
  return StoreRecord(file, path, record);
}

}  // namespace

void RecordDevices(const DeviceRecord* records, int32_t count) {
  Path path;
  if (!LocateLibrary(path)) return;
  LibraryFile file(path.text);
  if (!file.IsOpen()) return;
  for (int32_t i = 0; i < count; ++i) {
    if (!RecordDevice(file, path, records[i])) break;
  }
  if (!file.Close()) LogMessage(kCloseFailedLine, path.text);
}

void UpdateDeviceLibrary() { RecordDevices(g_DeviceRecords, kDeviceRecordCount); }
