// The read cycle: drain the port, build the poll request, exchange it in up to three
// attempts, validate the reply (address, exception flag, CRC), make sure the meter's ratios
// are known, then decode the tags. A rejected reply marks the tags and still completes the
// poll; only a meter that never answers, or ratios that cannot be read, fail the call.
#include "protocol/read_cycle.h"

#include <cstring>

#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "log/log_channel.h"
#include "log/log_texts.h"
#include "platform/platform.h"
#include "protocol/decode.h"
#include "protocol/frames.h"
#include "protocol/ratios.h"
#include "serial/exchange.h"

namespace {

// Stale input is taken in one read of at most a chunk before the request is built.
constexpr uint32_t kDrainCapacity = kChunkSize;
// Bit 7 of the reply's function code marks an exception reply.

static_assert(kFrameBufferSize >= kReplyBufferSize, "the exchange collects a reply into a frame");

// Frames: the working storage of one call, on the caller's stack.
struct Frames {
  uint8_t frame[kFrameBufferSize];    // the request, then the reply
  uint8_t request[kFrameBufferSize];  // the request as built, restored before each retry
  int32_t sendCount;
  int32_t expectCount;
  int32_t received;
};

// NameOf: the block's device name for log lines; a missing name logs as empty text.
const char* NameOf(const PollBlock& block) {
  return block.deviceName != nullptr ? block.deviceName : "";
}

// Drain: one read of what is queued, discarded: stale input, or the late tail of a reply.
void Drain(DriverState& state, Frames& f) {
  ReadAvailable(state, f.frame, kDrainCapacity, &f.received);
}

// Prepare: drain stale input, zero the buffers, build and keep the request.
void Prepare(DriverState& state, const PollBlock& block, Frames& f) {
  Drain(state, f);
  std::memset(f.frame, 0, sizeof f.frame);
  f.sendCount = 0;
  f.expectCount = 0;
  f.received = 0;
  FormatCommand(block, f.frame, &f.sendCount, &f.expectCount);
  std::memcpy(f.request, f.frame, sizeof f.request);
}

// RefuseUnbuilt: a read block whose request has no reply to check (another device type, or a
// type outside the register table) is not sent; its tags are marked not valid.
int32_t RefuseUnbuilt(const PollBlock& block) {
  LogMessage("%s FormatCommand fail. rw=%d,type=%d,start=%d,end=%d", NameOf(block), block.rw,
             block.type, block.start, block.end);
  MarkTagsBad(block);
  return 1;
}

// Exchange: up to three attempts; after every failed one a pause and a retry line. A retry
// restores the request. After an attempt that received part of a reply, it first drains what
// arrived meanwhile (that reply's tail), so that it cannot pass for the start of the retry's
// reply; after an attempt that received nothing, what is queued is a late reply whole, and is
// the retry's reply. The exchange sees the block under its log name.
bool Exchange(DriverState& state, const PollBlock& block, Frames& f) {
  const char* name = NameOf(block);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) {
      if (f.received > 0) Drain(state, f);
      std::memcpy(f.frame, f.request, sizeof f.frame);
    }
    if (SendAndReceive(state, name, f.frame, f.sendCount, f.expectCount, &f.received) != 0)
      return true;
    platform::Current().clock->Sleep(kRetryPauseMs);
    LogMessage(kLogRetry, name);
  }
  return false;
}

// Rejection: the log text of why the reply fails validation, or null when it passes. Only a
// read block gets here with a reply length, so the CRC covers expectCount - 2 bytes.
const char* Rejection(const PollBlock& block, const Frames& f) {
  if (f.frame[0] != f.request[0]) return kLogAddressError;
  if ((f.frame[1] & kExceptionFlag) != 0) return kLogNakError;
  if (block.rw == 0 && !TrailingCrcMatches(f.frame, f.expectCount - 2)) return kLogCrcError;
  return nullptr;
}

// EnsureRatios: fetches the meter's ratios unless both are cached.
bool EnsureRatios(DriverState& state, int32_t deviceAddress) {
  if (state.m_CtRatio[deviceAddress] >= 0 && state.m_PtRatio[deviceAddress] >= 0) return true;
  return FetchRatios(state, deviceAddress) != 0;
}

// Complete: after a reply that passed validation: ratios, then the values of the tags.
int32_t Complete(DriverState& state, const PollBlock& block, const Frames& f) {
  if (LookupDeviceType(block.deviceName).registers == nullptr || block.rw != 0) return 1;
  if (!EnsureRatios(state, block.deviceAddress)) {
    LogMessage(kLogRatioError);
    return 0;
  }
  if (block.tagList.pNodeHead == nullptr) return 1;
  DecodeTags(state, block, f.frame);
  return 1;
}

}  // namespace

int32_t ReadDevice(DriverState& state, const PollBlock* block) {
  if (block == nullptr || !IsCacheIndex(block->deviceAddress)) {
    state.m_nLastError = ERR_BAD_ARGUMENT;
    return 0;
  }
  Frames f;
  Prepare(state, *block, f);
  if (block->rw == 0 && f.expectCount <= 0) return RefuseUnbuilt(*block);
  if (!Exchange(state, *block, f)) return 0;
  if (const char* rejection = Rejection(*block, f)) {
    LogMessage(rejection, NameOf(*block));
    MarkTagsBad(*block);
    return 1;
  }
  return Complete(state, *block, f);
}

void MarkTagsBad(const PollBlock& block) {
  if (block.rw != 0) return;
  for (const PtrListNode* node = block.tagList.pNodeHead; node != nullptr;) {
    const PtrListNode* next = node->pNext;
    if (node->data != nullptr) static_cast<TagItem*>(node->data)->status = 0;
    node = next;
  }
}
