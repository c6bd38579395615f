// What a host does with the registered driver class under Wine, one scene a command, each
// printing the slots' answers and the driver's error text (as UTF-8) for the script to judge:
//   host_probe release COMn FLAG_FILE
//       one object opens the line and is released with the line still open; "released" is
//       printed, and once FLAG_FILE exists (the script has looked who holds the line; at most
//       60 s) a second object opens the same line.
//   host_probe read COMn ADDRESS POLLS
//       POLLS polls by one object of the meter at ADDRESS, each with a fresh tag of phase A
//       current.
//   host_probe link COMn DEVICE_TYPE ADDRESS
//       the link test of that device type and meter.
//   host_probe volatile-key KEY
//       makes HKEY_CLASSES_ROOT\KEY a volatile key whose default value is KEY, so that no
//       lasting key can be made below it: a registry that refuses the class's entries.
// Exit 0 when the scene ran (its answers are the script's to judge), 1 on bad usage, 2 when
// the class could not be created.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/device_driver.h"
#include "hostside/driver_loader.h"
#include "hostside/text_encoding.h"
#include "tests/fakes/port_settings.h"

namespace {

const char kProgId[] = "KT58_2M.KT58_2MAccess";
// kPhaseACurrent: row 3 of the register table.
constexpr int32_t kPhaseACurrent = 3;

// Settings: 9600 baud 8N1 on COMn with a receive time-out of 1000 ms.
PortSettings Settings(const char* com) {
  return fakes::Settings(static_cast<int16_t>(std::atoi(com + 3) - 1));
}

bool Create(hostside::LoadedDriver* driver) {
  std::string error;
  if (hostside::LoadDriverByProgId(kProgId, driver, &error)) return true;
  std::fprintf(stderr, "host_probe: %s\n", error.c_str());
  return false;
}

void Report(const char* what, int32_t result, IDeviceDriver* driver) {
  std::printf("%s %d %s\n", what, static_cast<int>(result),
              hostside::GbkToUtf8(driver->GetErrorText()).c_str());
}

// kFlagWaitMs / kFlagPollMs: how long and how often Release looks for the flag file.
constexpr DWORD kFlagWaitMs = 60000;
constexpr DWORD kFlagPollMs = 20;

void WaitForFile(const char* path) {
  const DWORD start = GetTickCount();
  while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES &&
         GetTickCount() - start < kFlagWaitMs) {
    Sleep(kFlagPollMs);
  }
}

int Release(const char* com, const char* flag) {
  hostside::LoadedDriver first;
  hostside::LoadedDriver second;
  if (!Create(&first) || !Create(&second)) return 2;
  const PortSettings settings = Settings(com);
  Report("first-open", first->OpenPort(&settings), first.get());
  first.Reset();  // released with its port open
  std::printf("released\n");
  std::fflush(stdout);
  WaitForFile(flag);
  Report("second-open", second->OpenPort(&settings), second.get());
  second->ClosePort();
  return 0;
}

// Poll: one poll with a fresh tag; the answer, then the tag's status and value.
void Poll(IDeviceDriver* driver, int32_t address) {
  TagItem tag = {};
  tag.status = 1;
  tag.registerIndex = kPhaseACurrent;
  PtrListNode node = {nullptr, nullptr, &tag};
  PollBlock block = {};
  block.deviceName = "KT58_2M";
  block.deviceAddress = address;
  block.tagList.pNodeHead = &node;
  block.tagList.pNodeTail = &node;
  block.tagList.nCount = 1;
  Report("read", driver->ReadDevice(&block), driver);
  std::printf("tag %u %g\n", static_cast<unsigned>(tag.status), static_cast<double>(tag.value));
}

int Read(const char* com, int32_t address, int polls) {
  hostside::LoadedDriver driver;
  if (!Create(&driver)) return 2;
  const PortSettings settings = Settings(com);
  Report("open", driver->OpenPort(&settings), driver.get());
  for (int i = 0; i < polls; ++i) Poll(driver.get(), address);
  driver->ClosePort();
  return 0;
}

int Link(const char* com, const char* deviceType, int32_t address) {
  hostside::LoadedDriver driver;
  if (!Create(&driver)) return 2;
  const PortSettings settings = Settings(com);
  Report("open", driver->OpenPort(&settings), driver.get());
  const TagAddress tag = {address, 0, 0};
  Report("link", driver->TestLink(deviceType, &tag), driver.get());
  driver->ClosePort();
  return 0;
}

int VolatileKey(const char* key) {
  HKEY opened = nullptr;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, &opened, nullptr) != ERROR_SUCCESS) {
    std::fprintf(stderr, "host_probe: cannot make the volatile key %s\n", key);
    return 2;
  }
  const LONG set = RegSetValueExA(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(key),
                                  static_cast<DWORD>(std::strlen(key) + 1));
  RegCloseKey(opened);
  return set == ERROR_SUCCESS ? 0 : 2;
}

bool IsCom(const char* name) {
  return std::strncmp(name, "COM", 3) == 0 && std::atoi(name + 3) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "";
  if (scene == "release" && argc == 4 && IsCom(argv[2])) return Release(argv[2], argv[3]);
  if (scene == "read" && argc == 5 && IsCom(argv[2]))
    return Read(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (scene == "link" && argc == 5 && IsCom(argv[2]))
    return Link(argv[2], argv[3], std::atoi(argv[4]));
  if (scene == "volatile-key" && argc == 3) return VolatileKey(argv[2]);
  std::fprintf(stderr,
               "usage: host_probe release COMn FLAG_FILE | read COMn ADDRESS POLLS | link COMn "
               "DEVICE_TYPE ADDRESS | "
               "volatile-key KEY\n");
  return 1;
}
