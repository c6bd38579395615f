// Loading of the shared library: a load-time constructor registers the class factory, as the
// DLL entry point does on Windows, and the module's version, which a Windows module keeps in
// its version resource. Unloading (the host's dlclose) runs the destructors of the module's
// static objects, which give back what they hold, such as the logger's socket.
#include "driver/module.h"
#include "version.h"

__attribute__((constructor)) static void LoadModule() { ModuleInit(); }

// kModuleVersion: the version as a marked text in the module's bytes, where the tools read it.
extern "C" __attribute__((used, section(".kt58_version"), visibility("hidden")))
const char kModuleVersion[] = "KT58_2M module version " KT58_VERSION_DOTTED;
