// Only generic POSIX code: loading a driver module with dlopen and reaching its class factory.
#include "platform/driver_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "driver/device_driver.h"
#include "platform/driver_factory.h"

namespace platform {

namespace {

using RegistrationFn = HRESULT (*)();

}  // namespace

std::string DescribeResult(HRESULT result) {
  // Ten characters and the terminating zero need 11 of the 16 bytes. The cast makes a failure
  // code, negative as an HRESULT, print as its eight hex digits, such as 0x80004002.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

namespace {

void* OpenModule(const std::string& path, std::string* error) {
  // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load with
  // a dlerror text instead of ending the process at a later call. RTLD_LOCAL keeps its symbols
  // from satisfying those of other modules.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = "cannot load " + path + ": " + dlerror();
  return module;
}

void* FindExport(void* module, const std::string& path, const char* name, std::string* error) {
  void* entry = dlsym(module, name);
  if (entry == nullptr) *error = path + " is not a driver module: it has no " + name;
  return entry;
}

}  // namespace

void LoadedDriver::Reset() {
  // The object's code lies in the module, so it is released before dlclose may unmap that code.
  // Clearing both pointers makes a second Reset do nothing.
  if (driver_ != nullptr) driver_->Release();
  if (module_ != nullptr) dlclose(module_);
  driver_ = nullptr;
  module_ = nullptr;
}

std::string DefaultDriverPath() {
  char path[PATH_MAX] = {};
  // readlink adds no terminating zero, so the string is built from the returned length.
  // /opt/app/bin/host gives /opt/app/bin/../lib/libkt58_2m.so; when the link cannot be read, the
  // path starts from the current directory.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string executable = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  std::string::size_type slash = executable.rfind('/');
  std::string directory = slash == std::string::npos ? "." : executable.substr(0, slash);
  return directory + "/../lib/libkt58_2m.so";
}

bool LoadDriverFromFile(const std::string& path, const CLSID& clsid, LoadedDriver* driver, std::string* error) {
  driver->Reset();
  void* module = OpenModule(path, error);
  if (module == nullptr) return false;
  void* entry = FindExport(module, path, "DllGetClassObject", error);
  IDeviceDriver* object = nullptr;
  // A missing export skips CreateDriver, so the text from FindExport stays in *error. On either
  // failure the module is closed here; on success the LoadedDriver owns both module and object.
  if (entry == nullptr || !CreateDriver(reinterpret_cast<GetClassObjectFn>(entry), clsid, &object, error)) {
    dlclose(module);
    return false;
  }
  driver->driver_ = object;
  driver->module_ = module;
  return true;
}

bool LoadDriverByProgId(const std::string& progId, LoadedDriver* driver, std::string* error) {
  driver->Reset();
  *error = "cannot activate " + progId + ": COM activation by ProgID exists only on Windows; load the module file";
  return false;
}

// True means only that the export was found and called; whether registration worked is in *result,
// which is left untouched when false is returned.
bool CallRegistration(const std::string& path, bool registering, HRESULT* result, std::string* error) {
  void* module = OpenModule(path, error);
  if (module == nullptr) return false;
  const char* name = registering ? "DllRegisterServer" : "DllUnregisterServer";
  void* entry = FindExport(module, path, name, error);
  if (entry != nullptr) *result = reinterpret_cast<RegistrationFn>(entry)();
  dlclose(module);
  return entry != nullptr;
}

}  // namespace platform
