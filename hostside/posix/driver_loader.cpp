// Only generic POSIX code: the driver loader's system calls, dlopen, dlsym and dlclose; no COM
// activation.
#include "hostside/driver_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "hostside/driver_factory.h"

namespace hostside {

// Reaches a driver module through the dynamic linker: the handle that OpenModule returns serves
// FindExport and ends with CloseModule. Failures of loading and lookup come back as null with the
// reason in *error. No COM exists here, so activation by ProgID always fails.
std::string DescribeResult(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// RTLD_NOW makes an unresolved function fail here, where dlerror can name it, instead of at its
// first call.
void* OpenModule(const std::string& path, std::string* error) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) *error = "cannot load " + path + ": " + dlerror();
  return module;
}

ExportFn FindExport(void* module, const std::string& path, const char* name, std::string* error) {
  ExportFn entry = reinterpret_cast<ExportFn>(dlsym(module, name));
  if (entry == nullptr) *error = path + " is not a driver module: it has no " + name;
  return entry;
}

void CloseModule(void* module) { dlclose(module); }

void LeaveCom() {}

std::string DefaultDriverPath() {
  char path[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string executable =
      length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  std::string::size_type slash = executable.rfind('/');
  std::string directory = slash == std::string::npos ? "." : executable.substr(0, slash);
  return directory + "/" KT58_DRIVER_FROM_BIN;
}

bool LoadDriverByProgId(const std::string& progId, LoadedDriver* driver, std::string* error) {
  driver->Reset();
  *error = "cannot activate " + progId +
           ": COM activation by ProgID exists only on Windows; load the module file";
  return false;
}

}  // namespace hostside
