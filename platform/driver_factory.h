// Private to platform/: the part of loading a driver that is the same on every platform, from
// a module's DllGetClassObject to the driver interface.
#pragma once

#include <string>

#include "platform/com.h"

struct IDeviceDriver;

namespace platform {

// GetClassObjectFn: a module's DllGetClassObject.
using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);

// DescribeResult: an HRESULT as text, with what it usually means where that is known.
// Defined by each platform's driver loader.
std::string DescribeResult(HRESULT result);

// CreateDriver: the class factory of clsid from getClassObject, then an object for
// IID_IDeviceDriver into *driver; false with the reason in *error.
bool CreateDriver(GetClassObjectFn getClassObject, const CLSID& clsid, IDeviceDriver** driver, std::string* error);

}  // namespace platform
