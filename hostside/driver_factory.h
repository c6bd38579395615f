// Private to hostside/: what the portable driver loader (driver_loader.cpp) needs of each
// system, defined by posix/driver_loader.cpp and win32/driver_loader.cpp, and the step from a
// module's DllGetClassObject to the driver interface.
#pragma once

#include <string>

#include "contract/com.h"

struct IDeviceDriver;

namespace hostside {

// GetClassObjectFn: a module's DllGetClassObject.
using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
// ExportFn: an export as found; void (*)() passes between function types.
using ExportFn = void (*)();

// DescribeResult: an HRESULT as text, with what it usually means where that is known.
std::string DescribeResult(HRESULT result);

// OpenModule: the loaded file, or null with the system's reason in *error.
void* OpenModule(const std::string& path, std::string* error);

// FindExport: the module's export of that name, or null with an explanation in *error.
ExportFn FindExport(void* module, const std::string& path, const char* name, std::string* error);

// CloseModule: unloads a module that OpenModule loaded.
void CloseModule(void* module);

// LeaveCom: leaves the COM apartment that a ProgID activation entered.
void LeaveCom();

// CreateDriver: the class factory of clsid from getClassObject, then an object for
// IID_IDeviceDriver into *driver; false with the reason in *error.
bool CreateDriver(GetClassObjectFn getClassObject, const CLSID& clsid, IDeviceDriver** driver,
                  std::string* error);

}  // namespace hostside
