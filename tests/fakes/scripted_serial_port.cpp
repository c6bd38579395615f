// ScriptedSerialPort: scripted input on a fake clock.
#include "tests/fakes/scripted_serial_port.h"

#include <algorithm>
#include <cstring>

namespace fakes {

namespace {

// Elapsed: clock difference that survives a wrap of the 32-bit counter.
uint32_t Elapsed(uint32_t from, uint32_t to) { return to - from; }

}  // namespace

void ScriptedSerialPort::Arrive(uint32_t delayMs, const Bytes& bytes) {
  // What is due has arrived already, before these bytes (a sleep moves the clock past it).
  Deliver();
  Arrival arrival{clock_.now + delayMs, bytes};
  // Keep arrival order by time relative to now, so schedules across a counter wrap sort right.
  auto later = std::find_if(scripted_.begin(), scripted_.end(), [&](const Arrival& other) {
    return Elapsed(clock_.now, other.at) > delayMs;
  });
  scripted_.insert(later, arrival);
}

size_t ScriptedSerialPort::Pending() const {
  size_t total = queue_.size();
  for (const Arrival& arrival : scripted_) total += arrival.bytes.size();
  return total;
}

void ScriptedSerialPort::Deliver() {
  // An arrival is due when its time is not in the future (within half the counter's range).
  while (!scripted_.empty() && Elapsed(scripted_.front().at, clock_.now) < 0x80000000u) {
    const Arrival& due = scripted_.front();
    queue_.insert(queue_.end(), due.bytes.begin(), due.bytes.end());
    queueAt_.insert(queueAt_.end(), due.bytes.size(), due.at);
    scripted_.pop_front();
  }
}

bool ScriptedSerialPort::IsOpen(platform::PortHandle port) const {
  return std::find(open_.begin(), open_.end(), port) != open_.end();
}

platform::PortHandle ScriptedSerialPort::Open(const char* devicePath) {
  calls.push_back(std::string("Open ") + devicePath);
  if (failOpen || (exclusive && !open_.empty())) return platform::kInvalidPort;
  open_.push_back(next_);
  openCount = static_cast<int>(open_.size());
  return next_++;
}

void ScriptedSerialPort::SetupQueues(platform::PortHandle, uint32_t inQueue, uint32_t outQueue) {
  calls.push_back("SetupQueues " + std::to_string(inQueue) + " " + std::to_string(outQueue));
}

bool ScriptedSerialPort::ApplyLineSettings(platform::PortHandle,
                                           const platform::LineSettings& settings) {
  calls.push_back("ApplyLineSettings " + std::to_string(settings.baudRate) + " " +
                  std::to_string(settings.byteSize) + " " + std::to_string(settings.parity) + " " +
                  std::to_string(settings.stopBits));
  if (failApply) return false;
  line = settings;
  return true;
}

void ScriptedSerialPort::SetEventMask(platform::PortHandle, uint32_t mask) {
  calls.push_back("SetEventMask " + std::to_string(mask));
}

void ScriptedSerialPort::Purge(platform::PortHandle, uint32_t flags) {
  calls.push_back("Purge " + std::to_string(flags));
  if (flags & 0x8u) {  // PURGE_RXCLEAR
    queue_.clear();
    queueAt_.clear();
  }
}

void ScriptedSerialPort::SetTimeouts(platform::PortHandle, const platform::CommTimeouts& value) {
  calls.push_back("SetTimeouts " + std::to_string(value.readIntervalTimeout) + " " +
                  std::to_string(value.readTotalTimeoutMultiplier) + " " +
                  std::to_string(value.readTotalTimeoutConstant) + " " +
                  std::to_string(value.writeTotalTimeoutMultiplier) + " " +
                  std::to_string(value.writeTotalTimeoutConstant));
  timeouts = value;
}

uint32_t ScriptedSerialPort::QueuedInput(platform::PortHandle port) {
  if (!IsOpen(port)) return 0;
  Deliver();
  return static_cast<uint32_t>(queue_.size());
}

bool ScriptedSerialPort::Read(platform::PortHandle port, uint8_t* buffer, uint32_t count,
                              uint32_t* got) {
  ++reads;
  *got = 0;
  if (!IsOpen(port) || failRead || bytesRead_ >= failReadAfterBytes) return false;
  if (emptyReads > 0) {
    --emptyReads;
    return true;
  }
  Deliver();
  uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(queue_.size()));
  if (failReadAfterBytes != SIZE_MAX)
    n = std::min<uint32_t>(n, static_cast<uint32_t>(failReadAfterBytes - bytesRead_));
  if (n > 0) {
    std::memcpy(buffer, queue_.data(), n);
    deliveredAt_ = queueAt_[n - 1];
  }
  queue_.erase(queue_.begin(), queue_.begin() + n);
  queueAt_.erase(queueAt_.begin(), queueAt_.begin() + n);
  bytesRead_ += n;
  *got = n;
  return true;
}

bool ScriptedSerialPort::Write(platform::PortHandle port, const uint8_t* buffer, uint32_t count,
                               uint32_t* written) {
  *written = 0;
  if (!IsOpen(port) || failWrite || writes.size() >= failWriteAfter) return false;
  uint32_t n = std::min(count, writeLimit);
  Bytes frame(buffer, buffer + n);
  writes.push_back(frame);
  *written = n;
  if (onWrite) onWrite(frame);
  return true;
}

bool ScriptedSerialPort::Close(platform::PortHandle port) {
  calls.push_back("Close " + std::to_string(port));
  auto it = std::find(open_.begin(), open_.end(), port);
  if (it == open_.end()) return false;
  open_.erase(it);
  openCount = static_cast<int>(open_.size());
  return !failClose;
}

void ScriptedSerialPort::WaitForInput(platform::PortHandle, const platform::InputWait& wait) {
  ++waits;
  expected.push_back(wait.expected);
  waitsTold.push_back(wait);
  Deliver();
  if (!queue_.empty()) {
    // Input is there: the wait returns at once, but for a port whose reads fail, where a real
    // wait fails too and sleeps its step.
    if (failRead || bytesRead_ >= failReadAfterBytes) clock_.now += std::min(5u, wait.milliseconds);
    return;
  }
  if (!scripted_.empty()) {
    const uint32_t untilNext = Elapsed(clock_.now, scripted_.front().at);
    if (untilNext <= wait.milliseconds) {
      clock_.now += untilNext;
      Deliver();
      if (holding) HoldRest(wait);
      return;
    }
  }
  clock_.now += wait.milliseconds;
}

void ScriptedSerialPort::HoldRest(const platform::InputWait& wait) {
  // The first byte has come; the rest is taken while it keeps coming within holdGapMs, up to
  // the count expected, and for at most holdMs after that byte.
  const uint32_t first = clock_.now;
  uint32_t last = first;
  while (queue_.size() < std::max<uint32_t>(wait.expected, 1) && !scripted_.empty()) {
    const uint32_t next = scripted_.front().at;
    if (Elapsed(last, next) > holdGapMs || Elapsed(first, next) > wait.holdMs) break;
    clock_.now = next;
    Deliver();
    last = next;
  }
  // The read saw the pause (or reached its limit) before it returned.
  const uint32_t pause = std::min(holdGapMs, wait.holdMs - std::min(wait.holdMs, last - first));
  clock_.now = last + (queue_.size() >= std::max<uint32_t>(wait.expected, 1) ? 0 : pause);
}

uint32_t ScriptedSerialPort::InputAge(platform::PortHandle) {
  return Elapsed(deliveredAt_, clock_.now);
}

}  // namespace fakes
