// Shared pieces of the protocol tests.
#include "tests/protocol/meter_fixture.h"

#include "protocol/crc16.h"

namespace protocol_test {

// The CRC is taken before anything is appended, so it covers the original bytes only. For the
// ratio request it is 0x1814, appended as 14 18.
Bytes WithCrc(Bytes bytes) {
  const uint16_t crc = Crc16(bytes.data(), static_cast<int32_t>(bytes.size()));
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  return bytes;
}

// The frame needs at least two bytes; with fewer, the unsigned subtraction would wrap to a huge
// size.
Bytes Recrc(Bytes frame) {
  frame.resize(frame.size() - 2);
  return WithCrc(frame);
}

// The CRC is left stale; wrap the result in Recrc for a frame that is altered but still passes the
// check.
Bytes WithByte(Bytes frame, size_t index, uint8_t value) {
  frame[index] = value;
  return frame;
}

Bytes SwappedCrc(Bytes reply) {
  // Indexes 61 and 62 are the CRC of a full 63-byte reply; a shorter one would be accessed out of
  // bounds.
  std::swap(reply[61], reply[62]);
  return reply;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Meter::Answer(fakes::ScriptedSerialPort& port, const Bytes& frame) {
  const Bytes* reply = nullptr;
  // The length is tested first so that the indexing stays in range. A start register of 0x59 marks
  // the ratio request; other function 3 requests count as polls.
  if (frame.size() == 8 && frame[1] == 0x03 && frame[3] == 0x59) {
    ++ratioRequests;
    reply = &ratioReply;
  } else if (frame.size() == 8 && frame[1] == 0x03) {
    // The counter also advances for polls without a scripted reply, so polls shows the number of
    // attempts.
    const size_t k = static_cast<size_t>(polls++);
    if (k < pollReplies.size()) reply = &pollReplies[k];
  }
  if (reply != nullptr && !reply->empty()) port.Arrive(replyDelayMs, *reply);
}

PollBlock PollBlockFor(TagList& tags, const char* deviceName) {
  PollBlock block{};
  block.deviceName = deviceName;
  block.deviceAddress = 1;
  tags.Attach(block);
  return block;
}

namespace {

platform::Services WithPort(const fakes::FakePlatform& fake, platform::SerialPort* port) {
  // Only the serial port is swapped in this copy; the fake's other services stay in use.
  platform::Services services = fake.services;
  services.serial = port;
  return services;
}

// IsCycleLine: a line of the read cycle itself.
bool IsCycleLine(const std::string& line) {
  static const char* const kMarks[] = {"Retry communication.", "ADDR Error.",
                                       "NAK Error.",           "CRC error.",
                                       "GET PTCT  error.",     "FormatCommand fail."};
  for (const char* mark : kMarks) {
    if (line.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Members are built in declaration order, so fake and scripted exist before installed uses them,
// and installed is destroyed before both.
MeterTest::MeterTest() : installed(WithPort(fake, &scripted)) {
  state.m_hComPort = scripted.Open("\\\\.\\COM1");
  state.m_nRecvTimeout = 1000;
  scripted.onWrite = [this](const Bytes& frame) { meter.Answer(scripted, frame); };
}

std::vector<std::string> MeterTest::CycleLines() const {
  std::vector<std::string> lines;
  for (const std::string& line : fake.logger.Texts()) {
    if (IsCycleLine(line)) lines.push_back(line);
  }
  return lines;
}

int MeterTest::Count(const std::string& text) const {
  int n = 0;
  // The whole line must match here, whereas IsCycleLine accepts a mark anywhere in the line.
  for (const std::string& line : fake.logger.Texts()) n += line == text ? 1 : 0;
  return n;
}

}  // namespace protocol_test
