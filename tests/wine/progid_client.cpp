// kt58_progid_client: the smallest host. It creates the driver by its ProgID through COM, as
// the host does, and prints what a new driver object answers, its error text in UTF-8.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/driver_loader.h"

namespace {

// Utf8FromGbk: the driver's GBK (code page 936) text as UTF-8.
std::string Utf8FromGbk(const char* gbk) {
  int wideLength = MultiByteToWideChar(936, 0, gbk, -1, nullptr, 0);
  if (wideLength <= 0) return "?";
  std::vector<wchar_t> wide(wideLength);
  MultiByteToWideChar(936, 0, gbk, -1, wide.data(), wideLength);
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return "?";
  std::vector<char> utf8(length);
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, utf8.data(), length, nullptr, nullptr);
  return utf8.data();
}

}  // namespace

int main(int argc, char** argv) {
  const char* progId = argc > 1 ? argv[1] : "KT58_2M.KT58_2MAccess";
  hostside::LoadedDriver driver;
  std::string error;
  if (!hostside::LoadDriverByProgId(progId, &driver, &error)) {
    std::fprintf(stderr, "kt58_progid_client: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: IDeviceDriver obtained through COM\n", progId);
  RegisterTableRef table = {};
  driver->GetRegisterTable("KT58_2M", &table);
  std::printf("GetRegisterTable: %d registers\n", static_cast<int>(table.registerCount));
  const char* text = driver->GetErrorText();
  std::printf("GetErrorText: %s\n", Utf8FromGbk(text != nullptr ? text : "").c_str());
  return 0;
}
