// The driver loader's logic, the same on every system: over OpenModule, FindExport and
// CloseModule, which each system's driver_loader.cpp defines.
#include "hostside/driver_loader.h"

#include "contract/device_driver.h"
#include "hostside/driver_factory.h"

namespace hostside {

namespace {

using RegistrationFn = HRESULT(STDMETHODCALLTYPE*)();

}  // namespace

// The order matters: Release runs code inside the module, so the module is closed only afterwards,
// and the apartment is left last. Clearing the fields makes a second call do nothing.
void LoadedDriver::Reset() {
  if (driver_ != nullptr) driver_->Release();
  if (module_ != nullptr) CloseModule(module_);
  if (comInitialized_) LeaveCom();
  driver_ = nullptr;
  module_ = nullptr;
  comInitialized_ = false;
}

bool LoadDriverFromFile(const std::string& path, const CLSID& clsid, LoadedDriver* driver,
                        std::string* error) {
  // The previous driver is dropped first, so a failed load leaves the holder empty.
  driver->Reset();
  void* module = OpenModule(path, error);
  if (module == nullptr) return false;
  ExportFn entry = FindExport(module, path, "DllGetClassObject", error);
  IDeviceDriver* object = nullptr;
  if (entry == nullptr ||
      !CreateDriver(reinterpret_cast<GetClassObjectFn>(entry), clsid, &object, error)) {
    CloseModule(module);
    return false;
  }
  // Ownership passes to the holder only once both steps have worked; until then the failure path
  // closes the module itself.
  driver->driver_ = object;
  driver->module_ = module;
  return true;
}

// True means the export was found and called, not that it succeeded: a module answering
// SELFREG_E_CLASS still gives true, with that code in *result.
bool CallRegistration(const std::string& path, bool registering, HRESULT* result,
                      std::string* error) {
  void* module = OpenModule(path, error);
  if (module == nullptr) return false;
  const char* name = registering ? "DllRegisterServer" : "DllUnregisterServer";
  ExportFn entry = FindExport(module, path, name, error);
  if (entry != nullptr) *result = reinterpret_cast<RegistrationFn>(entry)();
  CloseModule(module);
  return entry != nullptr;
}

}  // namespace hostside
