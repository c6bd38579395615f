// The serial exchange: SendData writes a request, ReadAvailable takes what has already
// arrived, and SendAndReceive sends a frame and collects its reply under an inactivity
// time-out that restarts with every chunk. Nothing here allocates.
#include "serial/exchange.h"

#include <algorithm>
#include <cstring>

#include "catalogue/error_codes.h"
#include "log/log_channel.h"
#include "log/log_texts.h"
#include "platform/platform.h"

namespace {

// DeviceName: the device name for the log lines; "(null)" when the host gave none.
const char* DeviceName(const char* deviceName) {
  return deviceName != nullptr ? deviceName : "(null)";
}

// TimedOut: more than timeoutMs since start, counted as an unsigned 32-bit difference so that
// a wrap of the tick counter does not shorten it.
bool TimedOut(int32_t timeoutMs, uint32_t start, uint32_t now) {
  return now - start > static_cast<uint32_t>(timeoutMs);
}

// TimeLeft: the milliseconds of the time-out still to come; 0 at its last millisecond.
uint32_t TimeLeft(int32_t timeoutMs, uint32_t start, uint32_t now) {
  return static_cast<uint32_t>(timeoutMs) - (now - start);
}

// AppendChunk: adds a chunk to the reply, cut at the cap; true when the reply is complete.
bool AppendChunk(uint8_t* reply, int32_t& count, const uint8_t* chunk, int32_t length,
                 int32_t expectCount) {
  if (count + length >= kReplyCap) {
    std::memcpy(reply + count, chunk, static_cast<size_t>(kReplyCap - count));
    count = kReplyCap;
    return true;
  }
  std::memcpy(reply + count, chunk, static_cast<size_t>(length));
  count += length;
  return count >= expectCount;
}

// Missing: the bytes of the reply still to come, which the wait may collect in one call.
uint32_t Missing(int32_t expectCount, int32_t count) {
  return static_cast<uint32_t>(std::min(expectCount, kReplyCap) - count);
}

// CollectReply: reads chunks into the reply until it is complete (true) or the receive
// time-out passes after the last chunk's arrival (false); count holds the bytes either way. A
// negative time-out ends before any read. Why the time-out is tested only after a look that
// found nothing, and how the waits keep to the deadline: the README's "How a reply is
// collected".
bool CollectReply(DriverState& state, uint8_t* reply, int32_t expectCount, int32_t& count) {
  platform::Services& system = platform::Current();
  const int32_t timeout = state.m_nRecvTimeout;
  count = 0;
  if (timeout < 0) return false;
  uint8_t chunk[kChunkSize];
  uint32_t start = system.clock->TickCount();
  // The first look waits first: a wait returns at once with input already queued.
  system.serial->WaitForInput(state.m_hComPort,
                              {TimeLeft(timeout, start, start), Missing(expectCount, count),
                               static_cast<uint32_t>(timeout)});
  for (;;) {
    int32_t length = 0;
    uint32_t now = system.clock->TickCount();
    if (ReadAvailable(state, chunk, kChunkSize, &length) != 0) {
      if (AppendChunk(reply, count, chunk, length, expectCount)) return true;
      now = system.clock->TickCount();
      start = now - std::min<uint32_t>(system.serial->InputAge(state.m_hComPort),
                                       static_cast<uint32_t>(timeout));
    } else if (TimedOut(timeout, start, now)) {
      return false;
    }
    // The rest is still on its way, or nothing came: wait for it, at most to the deadline.
    const uint32_t left = TimeLeft(timeout, start, now);
    if (left == 0) {
      // The deadline's last millisecond: what comes from now on comes too late, so the
      // exchange sleeps through it and looks no more, whether or not the tick has moved yet.
      system.clock->Sleep(1);
      return false;
    }
    const platform::InputWait wait{left, Missing(expectCount, count),
                                   static_cast<uint32_t>(timeout)};
    system.serial->WaitForInput(state.m_hComPort, wait);
  }
}

// ReportTimeout: code 7 and the time-out line, with a dump of any partial reply.
void ReportTimeout(DriverState& state, const char* name, const uint8_t* reply, int32_t count) {
  state.m_nLastError = ERR_NO_RESPONSE;
  if (count == 0) {
    LogMessage(kLogNoData, name);
    return;
  }
  LogMessage(kLogPartialReply, name, count);
  LogHexDump(reply, count);
}

}  // namespace

int32_t SendData(DriverState& state, const uint8_t* buffer, int32_t count) {
  if (count < 1) return 0;
  uint32_t written = 0;
  if (!platform::Current().serial->Write(state.m_hComPort, buffer, static_cast<uint32_t>(count),
                                         &written)) {
    state.m_nLastError = ERR_PORT_FAULT;
    return -1;
  }
  return static_cast<int32_t>(written);
}

int32_t ReadAvailable(DriverState& state, uint8_t* buffer, uint32_t capacity, int32_t* received) {
  *received = 0;
  if (state.m_hComPort == platform::kInvalidPort) return 0;
  platform::SerialPort& serial = *platform::Current().serial;
  const uint32_t wanted = std::min(capacity, serial.QueuedInput(state.m_hComPort));
  if (wanted == 0) return 0;
  uint32_t got = 0;
  if (!serial.Read(state.m_hComPort, buffer, wanted, &got) || got == 0) return 0;
  *received = static_cast<int32_t>(got);
  return 1;
}

int32_t SendAndReceive(DriverState& state, const char* deviceName, uint8_t* buffer,
                       int32_t sendCount, int32_t expectCount, int32_t* received) {
  const char* name = DeviceName(deviceName);
  LogMessage(kLogSend, name, sendCount);
  LogHexDump(buffer, sendCount);
  *received = 0;
  if (SendData(state, buffer, sendCount) < 0) {  // it has stored ERR_PORT_FAULT
    LogMessage(kLogSendFailed, name, static_cast<unsigned>(state.m_hComPort));
    return 0;
  }
  if (expectCount <= 0) return 1;
  std::memset(buffer, 0, static_cast<size_t>(kReplyBufferSize));
  int32_t count = 0;
  const bool complete = CollectReply(state, buffer, expectCount, count);
  *received = count;
  if (!complete) {
    ReportTimeout(state, name, buffer, count);
    return 0;
  }
  LogMessage(kLogReply, name, count);
  LogHexDump(buffer, count);
  return 1;
}
