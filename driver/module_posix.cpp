// Loading of the shared library: a load-time constructor registers the class factory, as the
// DLL entry point does on Windows.
#include "driver/module.h"

__attribute__((constructor)) static void LoadModule() { ModuleInit(); }
