// Only Win32 specific code: the driver loader's system calls, LoadLibrary, GetProcAddress and
// FreeLibrary, and the activation of a class through COM by its ProgID.
#include "hostside/driver_loader.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "contract/device_driver.h"
#include "hostside/driver_factory.h"

namespace hostside {

namespace {

// kKnownResults: the failures a user meets most, with what they usually mean.
const struct {
  HRESULT result;
  const char* meaning;
} kKnownResults[] = {
    {static_cast<HRESULT>(0x800401F3), "the ProgID is not registered (run regsvr32 on the DLL)"},
    {static_cast<HRESULT>(0x80040154), "the class is not registered (run regsvr32 on the DLL)"},
    {static_cast<HRESULT>(0x80040111), "the module does not serve this class"},
    {static_cast<HRESULT>(0x80004002), "the object does not offer IDeviceDriver"},
    {static_cast<HRESULT>(0x8007007E), "the registered DLL file cannot be found"},
};

}  // namespace

// A known code gets its meaning appended after the hex, as in "0x80040154: the class is not
// registered ..."; any other code stays bare hex.
std::string DescribeResult(HRESULT result) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  for (const auto& known : kKnownResults) {
    if (known.result == result) return std::string(text) + ": " + known.meaning;
  }
  return text;
}

// Each successful load adds a reference to the module, which one CloseModule gives back.
void* OpenModule(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr)
    *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  return module;
}

ExportFn FindExport(void* module, const std::string& path, const char* name, std::string* error) {
  FARPROC entry = GetProcAddress(static_cast<HMODULE>(module), name);
  if (entry == nullptr) *error = path + " is not a driver module: it has no " + name;
  return reinterpret_cast<ExportFn>(entry);
}

void CloseModule(void* module) { FreeLibrary(static_cast<HMODULE>(module)); }

// Balances one successful CoInitialize, so it must run on the thread that made that call, after
// the interface is released.
void LeaveCom() { CoUninitialize(); }

namespace {

// The length -1 makes both calls count and convert the terminating zero, so the buffer can be
// returned as a C string. The buffer keeps at least one element even when the first call reports
// 0.
std::wstring Wide(const std::string& text) {
  int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::vector<wchar_t> wide(length > 0 ? length : 1);
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  return wide.data();
}

}  // namespace

std::string DefaultDriverPath() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path that does not fit returns MAX_PATH itself, and a failure returns 0; both give an empty
  // string, and so ".\KT58_2M.dll", rather than a cut path.
  std::string executable(path, length < MAX_PATH ? length : 0);
  std::string::size_type slash = executable.find_last_of("\\/");
  // C:\kt58\tool.exe gives C:\kt58\KT58_2M.dll.
  return (slash == std::string::npos ? std::string(".") : executable.substr(0, slash)) +
         "\\KT58_2M.dll";
}

bool LoadDriverByProgId(const std::string& progId, LoadedDriver* driver, std::string* error) {
  // Gives up an earlier driver first, since its pointer and COM flag are overwritten below.
  driver->Reset();
  HRESULT result = CoInitialize(nullptr);
  // S_FALSE, meaning COM was already initialized on this thread, passes as success and still needs
  // its own CoUninitialize.
  if (FAILED(result)) {
    *error = "CoInitialize failed (" + DescribeResult(result) + ")";
    return false;
  }
  // Set before the steps that can fail, so that the Reset on their error paths leaves COM again.
  driver->comInitialized_ = true;
  CLSID clsid;
  result = CLSIDFromProgID(Wide(progId).c_str(), &clsid);
  if (FAILED(result)) {
    *error = "CLSIDFromProgID(\"" + progId + "\") failed (" + DescribeResult(result) + ")";
    driver->Reset();
    return false;
  }
  IDeviceDriver* object = nullptr;
  result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDeviceDriver,
                            reinterpret_cast<void**>(&object));
  if (FAILED(result) || object == nullptr) {
    *error = "CoCreateInstance of " + progId + " for IDeviceDriver failed (" +
             DescribeResult(result) + ")";
    driver->Reset();
    return false;
  }
  // The reference that CoCreateInstance returned now belongs to *driver; module_ stays null
  // because COM, not OpenModule, loaded the DLL.
  driver->driver_ = object;
  return true;
}

}  // namespace hostside
