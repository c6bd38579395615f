// The worker's channel: every kind of message crosses whole (floats bit for bit, GBK names and
// log lines byte for byte, in frames cut anywhere by the pipe); a payload is the JSON library's
// own dump of its object, and any other JSON text of the same meaning reads alike; payloads
// that are not a worker's message are refused, each with its reason; a frame whose bytes stop
// short waits for the rest, and a stream that is not frames is named bad.
#include "tools/gateway/workers/worker_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace gateway {
namespace {

// Bits: a float of the given bits.
float Bits(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t BitsOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// kGbkName: "A相电压" in GBK, the driver's spelling of a register's name.
const std::string kGbkName = "A\xcf\xe0\xb5\xe7\xd1\xb9";

WorkerMessage Poll() {
  WorkerMessage message;
  message.meter = 3;
  message.seconds = 0.0625;
  message.nextMs = 740;
  message.backoffMs = 4000;
  message.roundSeconds = 0.25;
  message.overran = true;
  message.report.timeMs = 1714573862117;
  message.report.port = "/dev/ttyUSB0";
  message.report.address = 7;
  message.report.diagnosis = {Reason::kCrcError, "a reply that failed \"its\" CRC check"};
  // clang-format off
  const float values[] = {220.1f, -0.987654f, -0.0f, Bits(0x00000001), std::numeric_limits<float>::infinity(), Bits(0x7fc01234)};
  // clang-format on
  for (int i = 0; i < 6; ++i)
    message.report.rows.push_back(ReportRow{i, kGbkName + char('0' + i), i % 3, values[i], i != 1});
  message.log = {{1714573862118, "KT58_2M Send 8 characters."},
                 {1714573862301, "\xca\xb1\xbc\xe4 01 03 \x80\xff"}};
  return message;
}

WorkerMessage Line(WorkerMessage::LineState state, const std::string& detail, long long nextMs) {
  WorkerMessage message;
  message.kind = WorkerMessage::Kind::kLine;
  message.state = state;
  message.detail = detail;
  message.nextMs = nextMs;
  return message;
}

WorkerMessage Tap(const std::string& directory) {
  WorkerMessage message;
  message.kind = WorkerMessage::Kind::kTap;
  message.detail = directory;
  return message;
}

void ExpectSame(const WorkerMessage& got, const WorkerMessage& sent) {
  EXPECT_EQ(got.kind, sent.kind);
  EXPECT_EQ(got.nextMs, sent.nextMs);
  ASSERT_EQ(got.log.size(), sent.log.size());
  for (size_t i = 0; i < sent.log.size(); ++i) {
    EXPECT_EQ(got.log[i].timeMs, sent.log[i].timeMs);
    EXPECT_EQ(got.log[i].bytes, sent.log[i].bytes);  // GBK, byte for byte
  }
  EXPECT_EQ(got.detail, sent.detail);
  EXPECT_EQ(got.state, sent.state);
  EXPECT_EQ(got.meter, sent.meter);
  EXPECT_EQ(got.seconds, sent.seconds);
  EXPECT_EQ(got.backoffMs, sent.backoffMs);
  EXPECT_EQ(got.roundSeconds, sent.roundSeconds);
  EXPECT_EQ(got.overran, sent.overran);
  const PollReport& a = got.report;
  const PollReport& b = sent.report;
  EXPECT_EQ(a.timeMs, b.timeMs);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.diagnosis.reason, b.diagnosis.reason);
  EXPECT_EQ(a.diagnosis.detail, b.diagnosis.detail);
  ASSERT_EQ(a.rows.size(), b.rows.size());
  for (size_t i = 0; i < b.rows.size(); ++i) {
    EXPECT_EQ(BitsOf(a.rows[i].value), BitsOf(b.rows[i].value)) << i;  // NaN's payload too
    EXPECT_EQ(a.rows[i].name, b.rows[i].name) << i;
    EXPECT_EQ(a.rows[i].index, b.rows[i].index);
    EXPECT_EQ(a.rows[i].decimals, b.rows[i].decimals);
    EXPECT_EQ(a.rows[i].valid, b.rows[i].valid);
  }
}

// Decoded: the messages of a stream handed to the reader in pieces of step bytes.
std::vector<WorkerMessage> Decoded(const std::string& stream, size_t step) {
  FrameReader reader;
  std::vector<WorkerMessage> messages;
  std::string payload;
  for (size_t at = 0; at < stream.size(); at += step) {
    reader.Append(stream.data() + at, std::min(step, stream.size() - at));
    while (reader.Next(&payload) == FrameReader::Status::kPayload) {
      WorkerMessage message;
      std::string error;
      EXPECT_TRUE(DecodeMessage(payload, &message, &error)) << error;
      messages.push_back(message);
    }
  }
  EXPECT_EQ(reader.pending(), 0u);
  return messages;
}

TEST(WorkerWireTest, EveryKindCrossesWholeInFramesCutAnywhere) {
  const std::vector<WorkerMessage> sent = {
      Poll(),
      Line(WorkerMessage::LineState::kOpened, "", 0),
      Line(WorkerMessage::LineState::kOpenFailed, "No such file or directory", 4000),
      Line(WorkerMessage::LineState::kLost, "the write failed", 0),
      Tap("/tmp/kt58-tap-AbC123"),
  };
  std::string stream;
  for (const WorkerMessage& message : sent) stream += EncodeMessage(message);
  for (size_t step : {stream.size(), size_t{1}, size_t{7}, size_t{4096}}) {
    const std::vector<WorkerMessage> got = Decoded(stream, step);
    ASSERT_EQ(got.size(), sent.size()) << step;
    for (size_t i = 0; i < sent.size(); ++i) ExpectSame(got[i], sent[i]);
  }
}

// Payload: a frame's payload, its length digits left out.
std::string Payload(const WorkerMessage& message) { return EncodeMessage(message).substr(8); }

TEST(WorkerWireTest, APayloadIsTheLibrarysOwnDumpOfItsObject) {
  using Json = nlohmann::json;
  WorkerMessage odd = Poll();  // strings the writer hands to the library: escapes, UTF-8, bad bytes
  odd.report.port = u8"/dev/serial/by-id/usb-\u7535\u8868";
  odd.report.diagnosis.detail = "a \"quoted\"\tdetail\x01 and a bad byte \xff";
  odd.seconds = 1e-05;
  odd.roundSeconds = -1;
  WorkerMessage bare = Poll();  // no rows, no log lines
  bare.report.rows.clear();
  bare.log.clear();
  const std::vector<WorkerMessage> messages = {
      Poll(), odd, bare, Line(WorkerMessage::LineState::kLost, u8"\u65ad\u5f00", 0),
      Tap("/tmp/kt58-tap-AbC123")};
  for (const WorkerMessage& message : messages) {
    const std::string payload = Payload(message);
    EXPECT_EQ(payload, Json::parse(payload).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  WorkerMessage back;
  std::string error;
  ASSERT_TRUE(DecodeMessage(Payload(odd), &back, &error)) << error;
  EXPECT_EQ(back.report.port, odd.report.port);
  EXPECT_EQ(back.report.diagnosis.detail, "a \"quoted\"\tdetail\x01 and a bad byte \xef\xbf\xbd");
}

TEST(WorkerWireTest, AnyJsonOfTheSameMeaningReadsAlike) {
  using Json = nlohmann::json;
  const std::string payload = Payload(Poll());
  const Json object = Json::parse(payload);
  nlohmann::ordered_json reversed;  // the keys in another order
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  std::reverse(keys.begin(), keys.end());
  for (const std::string& key : keys) reversed[key] = object[key];
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = payload;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string kVariants[] = {
      object.dump(2),  // white space
      reversed.dump(),
      replaced("\"/dev/ttyUSB0\"", "\"\\/dev\\/tty\\u0055SB0\""),  // escapes
      replaced("\"seconds\":0.0625", "\"seconds\":6.25E-2"),
      replaced("\"address\":7", "\"address\":7.0"),
      replaced("\"meter\":3", "\"meter\":3,\"spare\":[1,{\"x\":null}]"),  // a key of a later worker
      replaced("\"meter\":3", "\"meter\":1,\"meter\":3"),                 // the last of a key twice
  };
  for (const std::string& variant : kVariants) {
    WorkerMessage message;
    std::string error;
    ASSERT_TRUE(DecodeMessage(variant, &message, &error)) << variant << ": " << error;
    ExpectSame(message, Poll());
  }
}

TEST(WorkerWireTest, WhatIsNotAWorkersMessageIsRefused) {
  const std::string poll = EncodeMessage(Poll()).substr(8);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = poll;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // clang-format off
  const struct {
    std::string payload;
    const char* why;
  } kCases[] = {
      {"not json", "not a worker's"},
      {"{\"kind\":\"reading\",\"next_ms\":0,\"log\":[]}", "unknown kind 'reading'"},
      {"{\"kind\":\"poll\",\"next_ms\":0,\"log\":[]}", "not a worker's"},
      {"{\"kind\":\"line\",\"state\":\"closed\",\"detail\":\"\",\"next_ms\":0,\"log\":[]}", "not a worker's"},
      {replaced("\"reason\":\"crc_error\"", "\"reason\":\"gremlins\""), "not a worker's"},
      {replaced("\"seconds\":0.0625", "\"seconds\":\"soon\""), "not a worker's"},
      {replaced("4b543538", "4b54353"), "not a worker's"},  // odd hex in a log line
      {replaced("4b543538", "zz543538"), "not a worker's"},
  };
  // clang-format on
  for (const auto& c : kCases) {
    WorkerMessage message;
    std::string error;
    EXPECT_FALSE(DecodeMessage(c.payload, &message, &error)) << c.payload;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

TEST(WorkerWireTest, ATruncatedFrameWaitsAndAStreamOfNoFramesIsBad) {
  const std::string frame = EncodeMessage(Tap("/tmp/kt58-tap-AbC123"));
  char tooLong[16];
  std::snprintf(tooLong, sizeof tooLong, "%08zx", kMaxFramePayload + 1);
  // clang-format off
  const struct {
    std::string bytes;
    FrameReader::Status status;
    size_t pending;
  } kCases[] = {
      {"", FrameReader::Status::kWanting, 0},
      {"0000", FrameReader::Status::kWanting, 4},  // a length begun
      {frame.substr(0, frame.size() - 1), FrameReader::Status::kWanting, frame.size() - 1},
      {"0000000Ghello", FrameReader::Status::kBad, 13},  // not hex
      {"{\"kind\":\"poll\"}\n", FrameReader::Status::kBad, 16},  // JSON lines
      {std::string(tooLong) + "x", FrameReader::Status::kBad, 9},
      {"00000000", FrameReader::Status::kPayload, 0},  // empty, whole
  };
  // clang-format on
  for (const auto& c : kCases) {
    FrameReader reader;
    reader.Append(c.bytes.data(), c.bytes.size());
    std::string payload;
    EXPECT_EQ(reader.Next(&payload), c.status) << c.bytes;
    EXPECT_EQ(reader.pending(), c.pending) << c.bytes;
  }
}

TEST(WorkerWireTest, TheLineSettingCrossesWithItsBackoffCap) {
  LineSetting line;
  line.name = u8"一号柜";  // a name of the site file, UTF-8
  line.line.port = "/dev/ttyUSB1";
  line.line.baud = 19200;
  line.line.parity = 2;
  line.line.dataBits = 7;
  line.line.stopBits = 2;
  line.line.timeoutMs = 0;
  line.line.dll = "/opt/kt58/driver.dll";
  line.intervalMs = 250;
  line.maxBackoffMs = 9000;
  line.meters = {MeterSetting{1, "incomer", {}, {}, 0}, MeterSetting{12, "pump", {}, {}, 0}};
  LineSetting back;
  ASSERT_TRUE(DecodeLineSetting(EncodeLineSetting(line), &back));
  EXPECT_EQ(back.name, line.name);
  EXPECT_EQ(back.line.baud, 19200u);
  EXPECT_EQ(back.line.port, "/dev/ttyUSB1");
  EXPECT_EQ(back.line.parity, 2);
  EXPECT_EQ(back.line.dataBits, 7);
  EXPECT_EQ(back.line.stopBits, 2);
  EXPECT_EQ(back.line.timeoutMs, 0);
  EXPECT_EQ(back.line.dll, "/opt/kt58/driver.dll");
  EXPECT_EQ(back.intervalMs, 250);
  EXPECT_EQ(back.maxBackoffMs, 9000);
  ASSERT_EQ(back.meters.size(), 2u);
  EXPECT_EQ(back.meters[1].address, 12);
  EXPECT_EQ(back.meters[1].name, "pump");
  EXPECT_FALSE(DecodeLineSetting("{\"name\":\"x\"}", &back));
  // a value its option's setter refuses is refused on the wire too
  std::string bad = EncodeLineSetting(line);
  bad.replace(bad.find("\"19200\""), 7, "\"0\"");
  EXPECT_FALSE(DecodeLineSetting(bad, &back)) << bad;
}

}  // namespace
}  // namespace gateway
