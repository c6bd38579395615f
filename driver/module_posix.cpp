// Loading of the shared library: a load-time constructor registers the class factory, as the
// DLL entry point does on Windows. Unloading (the host's dlclose) runs the destructors of the
// module's static objects, which give back what they hold, such as the logger's socket.
#include "driver/module.h"

__attribute__((constructor)) static void LoadModule() { ModuleInit(); }
