// Only generic POSIX code: file names of the process and module. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubPaths final : public Paths {
 public:
  bool ExecutablePath(char*, uint32_t) override { return false; }
  bool ModulePath(char*, uint32_t) override { return false; }
  bool ShortPath(const char*, char*, uint32_t) override { return false; }
  bool Exists(const char*) override { return false; }
  char Separator() override { return '/'; }
};
}  // namespace
Paths& SystemPaths() { static StubPaths paths; return paths; }
}  // namespace platform
