// Only generic POSIX code: file access. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubFiles final : public Files {
 public:
  FileHandle OpenExclusive(const char*) override { return kInvalidFile; }
  bool Length(FileHandle, uint64_t*) override { return false; }
  bool Seek(FileHandle, uint64_t) override { return false; }
  bool Read(FileHandle, void*, uint32_t, uint32_t*) override { return false; }
  bool Write(FileHandle, const void*, uint32_t) override { return false; }
  bool Close(FileHandle) override { return false; }
};
}  // namespace
Files& SystemFiles() { static StubFiles files; return files; }
}  // namespace platform
