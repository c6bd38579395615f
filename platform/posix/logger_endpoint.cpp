// Only generic POSIX code: the logger endpoint. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubLoggerEndpoint final : public LoggerEndpoint {
 public:
  bool Send(uint32_t, const void*, uint32_t) override { return false; }
};
}  // namespace
LoggerEndpoint& SystemLoggerEndpoint() { static StubLoggerEndpoint endpoint; return endpoint; }
}  // namespace platform
