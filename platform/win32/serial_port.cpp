// Only Win32 specific code: serial ports. (placeholder until implemented)
#include "platform/system_services.h"

namespace platform {
namespace {
class StubSerialPort final : public SerialPort {
 public:
  PortHandle Open(const char*) override { return kInvalidPort; }
  void SetupQueues(PortHandle, uint32_t, uint32_t) override {}
  bool ApplyLineSettings(PortHandle, const LineSettings&) override { return false; }
  void SetEventMask(PortHandle, uint32_t) override {}
  void Purge(PortHandle, uint32_t) override {}
  void SetTimeouts(PortHandle, const CommTimeouts&) override {}
  uint32_t QueuedInput(PortHandle) override { return 0; }
  bool Read(PortHandle, uint8_t*, uint32_t, uint32_t*) override { return false; }
  bool Write(PortHandle, const uint8_t*, uint32_t, uint32_t*) override { return false; }
  bool Close(PortHandle) override { return false; }
  void WaitForInput(PortHandle, uint32_t) override {}
};
}  // namespace
SerialPort& SystemSerialPort() { static StubSerialPort port; return port; }
}  // namespace platform
