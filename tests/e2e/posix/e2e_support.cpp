// The native end-to-end helpers: the logger thread with its marker, the tag block, the port
// settings and the module loading; the simulator is started by tests/fakes/sim_process.h.
#include "tests/e2e/e2e_support.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "catalogue/device_type.h"
#include "driver/guids.h"
#include "platform/platform.h"
#include "tests/fakes/port_settings.h"

namespace e2e {
namespace {

// kMarkerTag / kMarkerText: the line the capture sends itself to know the queue is empty.
constexpr uint32_t kMarkerTag = 0xE2E0E2E0u;
constexpr char kMarkerText[] = "kt58 e2e marker ";
constexpr int kMarkerTimeoutMs = 5000;
constexpr int kMarkerResendMs = 100;

}  // namespace

int ServedRequests(const std::string& errors) {
  const size_t at = errors.rfind("served ");
  if (at == std::string::npos) return -1;
  return std::atoi(errors.c_str() + at + 7);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

bool LogCapture::Start(std::string* error) {
  hostside::ListenerResult result = hostside::CreateLoggerListener();
  if (result.status != hostside::ListenerStatus::kListening)
    return e2e::Failed(error, result.detail);
  listener_ = std::move(result.listener);
  thread_ = std::thread(&LogCapture::Run, this);
  return true;
}

void LogCapture::Run() {
  for (;;) {
    hostside::LoggerMessage message;
    const bool got = listener_->Receive(50, &message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (!got) continue;
    LogLine line{message.data, message.bytes,
                 !message.bytes.empty() && message.bytes.back() == '\0'};
    if (line.zeroTerminated) line.text.pop_back();
    if (line.atom == kMarkerTag && line.text.rfind(kMarkerText, 0) == 0) {
      ++markers_;
    } else {
      lines_.push_back(line);
    }
    arrived_.notify_all();
  }
}

std::vector<LogLine> LogCapture::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  const int wanted = markers_ + 1;
  const std::string marker = kMarkerText + std::to_string(wanted);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kMarkerTimeoutMs);
  while (markers_ < wanted && std::chrono::steady_clock::now() < deadline) {
    // A marker that found the queue full is dropped like any line: send it again.
    platform::Current().logger->Send(kMarkerTag, marker.c_str(),
                                     static_cast<uint32_t>(marker.size() + 1));
    arrived_.wait_for(lock, std::chrono::milliseconds(kMarkerResendMs),
                      [&] { return markers_ >= wanted; });
  }
  markers_ = wanted;  // later copies of this marker count for nothing
  std::vector<LogLine> taken;
  taken.swap(lines_);
  return taken;
}

int Count(const std::vector<LogLine>& lines, const std::string& text) {
  int count = 0;
  for (const LogLine& line : lines) count += line.text == text ? 1 : 0;
  return count;
}

int Find(const std::vector<LogLine>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text == text) return static_cast<int>(i);
  }
  return -1;
}

std::string Dump(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines)
    text += "  [" + std::to_string(line.atom) + "] " + line.text + "\n";
  return text;
}

TagBlock::TagBlock(int32_t address) : list(), tags(list.items), block() {
  for (int32_t i = 0; i < kRegisterCount; ++i) list.Add(i);
  block.deviceName = kDriverName;
  block.deviceAddress = address;
  list.Attach(block);
}

// The simulator's default registers, read with CT 40: voltages in V, currents in A, powers in
// kW, kvar and kVA, power factors, line voltages and frequencies.
const float kSampleValues[kRegisterCount] = {
    220.0f, 221.0f, 219.0f,         // phase voltages
    200.0f, 200.0f, 200.0f, 0.0f,   // phase currents, zero-phase current
    132.0f, 44.0f,  44.0f,  44.0f,  // active powers
    -40.0f, 0.0f,   0.0f,   0.0f,   // reactive powers
    140.0f, 48.0f,  48.0f,  44.0f,  // apparent powers
    0.98f,  0.98f,  0.98f,  0.98f,  // power factors
    381.0f, 382.0f, 380.0f,         // line voltages
    50.0f,  50.0f,  50.0f,          // frequencies
};

bool LoadDriver(hostside::LoadedDriver* driver, std::string* error) {
  return hostside::LoadDriverFromFile(KT58_DRIVER_MODULE, CLSID_KT58_2MAccess, driver, error);
}

PortSettings Settings(int com, const std::string& path, int timeoutMs) {
  setenv(("KT58_COM" + std::to_string(com)).c_str(), path.c_str(), 1);
  return fakes::Settings(static_cast<int16_t>(com - 1), 9600, 8, 1, 0,
                         static_cast<int16_t>(timeoutMs));
}

}  // namespace e2e
