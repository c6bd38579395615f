// Shared pieces of the protocol tests: a driver state whose port is a scripted serial port on
// the fake clock, a meter that answers the frames written to that port, tag lists built from
// real list nodes, and the frames of the meter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "contract/poll_block.h"
#include "platform/platform.h"
#include "state/driver_state.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/scripted_serial_port.h"
#include "tests/fakes/tag_list.h"

namespace protocol_test {

using fakes::Bytes;

// Frames of meter 1, inline so that the case tables of every test file can use them.
inline const Bytes kPollRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3};
inline const Bytes kRatioRequest = {0x01, 0x03, 0x00, 0x59, 0x00, 0x02, 0x14, 0x18};
// kRatioReply: PT 1, CT 40.
inline const Bytes kRatioReply = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x28, 0xAB, 0xED};
// kSampleReply: the 63-byte poll reply with a sample value in each register.
inline const Bytes kSampleReply = {
    0x01, 0x03, 0x3A, 0x08, 0x98, 0x08, 0xA2, 0x08, 0x8E, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0x00,
    0x00, 0x0C, 0xE4, 0x04, 0x4C, 0x04, 0x4C, 0x04, 0x4C, 0xFC, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x0D, 0xAC, 0x04, 0xB0, 0x04, 0xB0, 0x04, 0x4C, 0x00, 0x62, 0x00, 0x62, 0x00, 0x62, 0x00,
    0x62, 0x0E, 0xE2, 0x0E, 0xEC, 0x0E, 0xD8, 0x13, 0x88, 0x13, 0x88, 0x13, 0x88, 0xE2, 0xA7};

// WithCrc: the bytes followed by their CRC, low byte first.
Bytes WithCrc(Bytes bytes);
// Recrc: the frame with its last two bytes replaced by the CRC of the others.
Bytes Recrc(Bytes frame);

// WithByte: the frame with one byte replaced; SwappedCrc: a poll reply with its CRC bytes
// swapped; Concat: a followed by b.
Bytes WithByte(Bytes frame, size_t index, uint8_t value);
Bytes SwappedCrc(Bytes reply);
Bytes Concat(Bytes a, const Bytes& b);

using fakes::kUntouchedStatus;
using fakes::kUntouchedValue;
using fakes::TagList;

// Meter: answers what is written to the port. The k-th poll request gets pollReplies[k]
// (empty or missing: silence); every ratio request gets ratioReply (empty: silence).
struct Meter {
  std::vector<Bytes> pollReplies;
  Bytes ratioReply = kRatioReply;
  uint32_t replyDelayMs = 10;
  int polls = 0;
  int ratioRequests = 0;
  void Answer(fakes::ScriptedSerialPort& port, const Bytes& frame);
};

// PollBlockFor: a read block of the driver's meter 1, type 0, listing the tags.
PollBlock PollBlockFor(TagList& tags, const char* deviceName = "KT58_2M");

// MeterTest: the fake platform with the scripted port installed, a driver state whose port is
// open on it with a receive time-out of 1000 ms, and a meter answering on it.
class MeterTest : public ::testing::Test {
 protected:
  MeterTest();
  // CycleLines: the lines of the read cycle, without those of the exchange and the dumps.
  std::vector<std::string> CycleLines() const;
  // Count: how many logged lines equal text.
  int Count(const std::string& text) const;
  // HasLine: a logged line equals text.
  bool HasLine(const std::string& text) const { return Count(text) > 0; }

  fakes::FakePlatform fake;
  fakes::ScriptedSerialPort scripted{fake.clock};
  platform::ScopedServices installed;
  DriverState state;
  Meter meter;
};

}  // namespace protocol_test
