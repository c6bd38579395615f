// The four exports of the in-process server. The host (or COM on its behalf) finds the class
// factory through DllGetClassObject; regsvr32 calls the registration pair.
#pragma once

#include "contract/com.h"

// DllGetClassObject: the factory's interface for a served class ID; the output is null first.
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// DllCanUnloadNow: S_FALSE while a driver object lives, a lock is held or a host holds the
// factory; S_OK otherwise.
STDAPI DllCanUnloadNow();
// DllRegisterServer: writes the class's registry entries, then updates the device library;
// S_OK, or SELFREG_E_CLASS when a class entry could not be written.
STDAPI DllRegisterServer();
// DllUnregisterServer: removes nothing, S_OK.
STDAPI DllUnregisterServer();

// ModuleInit: what loading the module does: registers the module's factories.
void ModuleInit();
