// The exports of the in-process server. None lets an exception escape.
#include "driver/module.h"

#include "driver/class_factory.h"
#include "registration/device_library.h"

void ModuleInit() { CClassFactory::RegisterAll(); }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    return CClassFactory::GetClassObject(clsid, iid, object);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

STDAPI DllCanUnloadNow() {
  try {
    return ModuleObjectCount() != 0 || CClassFactory::AnyHeld() ? S_FALSE : S_OK;
  } catch (...) {
    return S_FALSE;
  }
}

// Whatever the registry or the device library refused, registration answers S_OK.
STDAPI DllRegisterServer() {
  try {
    CClassFactory::UpdateRegistryAll(TRUE);
  } catch (...) {
  }
  try {
    UpdateDeviceLibrary();
  } catch (...) {
  }
  return S_OK;
}

STDAPI DllUnregisterServer() {
  try {
    CClassFactory::UpdateRegistryAll(FALSE);
  } catch (...) {
  }
  return S_OK;
}
