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

// The class entries decide the answer: without them no host can create the class, so a
// refused write answers SELFREG_E_CLASS. The device library is updated either way, and what
// happens to it never changes the answer.
STDAPI DllRegisterServer() {
  bool classRegistered = false;
  try {
    classRegistered = CClassFactory::UpdateRegistryAll(TRUE) != FALSE;
  } catch (...) {
  }
  try {
    UpdateDeviceLibrary();
  } catch (...) {
  }
  return classRegistered ? S_OK : SELFREG_E_CLASS;
}

STDAPI DllUnregisterServer() {
  try {
    CClassFactory::UpdateRegistryAll(FALSE);
  } catch (...) {
  }
  return S_OK;
}
