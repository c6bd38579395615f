// Driver loader: how the tools, standing in for the host, reach a driver the way a host does.
// A driver module is loaded from a file and asked through its DllGetClassObject for the class
// factory, which creates an object for IID_IDeviceDriver; on Windows the class can also be
// activated through COM by its ProgID. The registration exports of a file can be called too.
// Every failure leaves an explanation in *error.
#pragma once

#include <string>

#include "contract/com.h"

struct IDeviceDriver;

namespace hostside {

// LoadedDriver: one driver interface and what keeps its module loaded. Reset (and the
// destructor) releases the interface, then unloads the module or leaves COM.
class LoadedDriver {
 public:
  LoadedDriver() = default;
  ~LoadedDriver() { Reset(); }
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  IDeviceDriver* get() const { return driver_; }
  IDeviceDriver* operator->() const { return driver_; }
  explicit operator bool() const { return driver_ != nullptr; }
  void Reset();

 private:
  friend bool LoadDriverFromFile(const std::string&, const CLSID&, LoadedDriver*, std::string*);
  friend bool LoadDriverByProgId(const std::string&, LoadedDriver*, std::string*);

  IDeviceDriver* driver_ = nullptr;
  void* module_ = nullptr;       // the loaded file; null after COM activation
  bool comInitialized_ = false;  // COM was entered for the activation and is left on Reset
};

// DefaultDriverPath: the module the tools load when given none: natively
// <directory of the executable>/../lib/libkt58_2m.so (../lib/<triplet>/kt58/ in the packages:
// the build's KT58_DRIVER_DIR), on Windows KT58_2M.dll beside the executable.
std::string DefaultDriverPath();

// LoadDriverFromFile: loads the file, takes the class factory of clsid from its
// DllGetClassObject and creates an object for IID_IDeviceDriver into *driver (reset first).
bool LoadDriverFromFile(const std::string& path, const CLSID& clsid, LoadedDriver* driver,
                        std::string* error);

// LoadDriverByProgId: COM activation as a host does it: CoInitialize, CLSIDFromProgID and
// CoCreateInstance(CLSCTX_INPROC_SERVER, IID_IDeviceDriver). Windows only; elsewhere it fails.
bool LoadDriverByProgId(const std::string& progId, LoadedDriver* driver, std::string* error);

// CallRegistration: loads the file and calls its DllRegisterServer (registering) or
// DllUnregisterServer; their HRESULT in *result. False when the export cannot be reached.
bool CallRegistration(const std::string& path, bool registering, HRESULT* result,
                      std::string* error);

}  // namespace hostside
