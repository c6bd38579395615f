// From a module's DllGetClassObject to the driver interface, as a host does it.
#include "hostside/driver_factory.h"

#include "contract/device_driver.h"

namespace hostside {

// Only S_OK with a non-null pointer counts as success; another success code such as S_FALSE is
// refused. Start with *driver null, so that an output left unwritten is noticed.
bool CreateDriver(GetClassObjectFn getClassObject, const CLSID& clsid, IDeviceDriver** driver,
                  std::string* error) {
  IClassFactory* factory = nullptr;
  HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (result != S_OK || factory == nullptr) {
    *error = "DllGetClassObject gave no class factory (" + DescribeResult(result) + ")";
    return false;
  }
  result = factory->CreateInstance(nullptr, IID_IDeviceDriver, reinterpret_cast<void**>(driver));
  // The factory is released whether or not creation worked; the new object carries its own
  // reference.
  factory->Release();
  if (result != S_OK || *driver == nullptr) {
    *error = "the class factory made no IDeviceDriver object (" + DescribeResult(result) + ")";
    return false;
  }
  return true;
}

}  // namespace hostside
