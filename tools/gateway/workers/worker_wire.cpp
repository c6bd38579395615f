// Framing and encoding the worker's messages.
#include "tools/gateway/workers/worker_wire.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "tools/poll/poll_json.h"

namespace gateway {
namespace {

using Json = nlohmann::json;

constexpr size_t kLengthDigits = 8;

// kKindNames, kLineStateNames: the names on the wire of the kinds and the line's states, in
// enum order.
const char* const kKindNames[] = {"poll", "line", "tap"};
const char* const kLineStateNames[] = {"opened", "open_failed", "lost"};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Unhex: the bytes of lowercase hex text; throws for text that is not.
std::string Unhex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("not hex");
    bytes += static_cast<char>(high << 4 | low);
  }
  return bytes;
}

uint32_t FloatBits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float BitsFloat(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// IndexOf: the position of name in names, or -1.
template <size_t N>
int IndexOf(const char* const (&names)[N], const std::string& name) {
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return static_cast<int>(i);
  }
  return -1;
}

Reason ReasonOfKey(const std::string& key) {
  for (int reason = 0; reason < kReasonCount; ++reason) {
    if (key == ReasonKey(static_cast<Reason>(reason))) return static_cast<Reason>(reason);
  }
  throw std::invalid_argument("unknown reason " + key);
}

Json PollJson(const WorkerMessage& message) {
  Json rows = Json::array();
  for (const ReportRow& row : message.report.rows)
    rows.push_back({row.index, row.decimals, FloatBits(row.value), row.valid, Hex(row.name)});
  const PollReport& report = message.report;
  Json json = {{"meter", message.meter},
               {"seconds", message.seconds},
               {"backoff_ms", message.backoffMs},
               {"round_seconds", message.roundSeconds},
               {"overran", message.overran},
               {"time", report.time},
               {"port", report.port},
               {"address", report.address},
               {"reason", ReasonKey(report.diagnosis.reason)},
               {"detail", report.diagnosis.detail}};
  json["rows"] = std::move(rows);  // moved, not copied as an initializer list would
  return json;
}

void ReadPoll(const Json& json, WorkerMessage* message) {
  message->meter = json.at("meter").get<size_t>();
  message->seconds = json.at("seconds").get<double>();
  message->backoffMs = json.at("backoff_ms").get<long long>();
  message->roundSeconds = json.at("round_seconds").get<double>();
  message->overran = json.at("overran").get<bool>();
  PollReport& report = message->report;
  report.time = json.at("time").get<std::string>();
  report.port = json.at("port").get<std::string>();
  report.address = json.at("address").get<int>();
  report.diagnosis = {ReasonOfKey(json.at("reason").get<std::string>()),
                      json.at("detail").get<std::string>()};
  for (const Json& row : json.at("rows")) {
    report.rows.push_back(ReportRow{row.at(0).get<int>(), Unhex(row.at(4).get<std::string>()),
                                    row.at(1).get<int>(), BitsFloat(row.at(2).get<uint32_t>()),
                                    row.at(3).get<bool>()});
  }
}

void ReadLineState(const Json& json, WorkerMessage* message) {
  const int state = IndexOf(kLineStateNames, json.at("state").get<std::string>());
  if (state < 0) throw std::invalid_argument("unknown line state");
  message->state = static_cast<WorkerMessage::LineState>(state);
  message->detail = json.at("detail").get<std::string>();
}

}  // namespace

std::string FramePayload(const std::string& payload) {
  char length[kLengthDigits + 1];
  std::snprintf(length, sizeof length, "%08zx", payload.size());
  return std::string(length, kLengthDigits) + payload;
}

FrameReader::Status FrameReader::Next(std::string* payload) {
  if (pending() < kLengthDigits) return Status::kWanting;
  size_t length = 0;
  for (size_t i = 0; i < kLengthDigits; ++i) {
    const int digit = HexDigit(pending_[start_ + i]);
    if (digit < 0) return Status::kBad;
    length = length << 4 | static_cast<size_t>(digit);
  }
  if (length > kMaxFramePayload) return Status::kBad;
  if (pending() < kLengthDigits + length) return Status::kWanting;
  payload->assign(pending_, start_ + kLengthDigits, length);
  start_ += kLengthDigits + length;
  if (start_ == pending_.size() || start_ > pending_.size() / 2) {  // keep the buffer short
    pending_.erase(0, start_);
    start_ = 0;
  }
  return Status::kPayload;
}

std::string EncodeLineSetting(const LineSetting& line) {
  Json json = {{"name", line.name},
               {"port", line.line.port},
               {"baud", line.line.baud},
               {"data_bits", line.line.dataBits},
               {"parity", line.line.parity},
               {"stop_bits", line.line.stopBits},
               {"timeout_ms", line.line.timeoutMs},
               {"dll", line.line.dll},
               {"interval_ms", line.intervalMs},
               {"max_backoff_ms", line.maxBackoffMs},
               {"meters", Json::array()}};
  for (const MeterSetting& meter : line.meters)
    json["meters"].push_back({{"address", meter.address}, {"name", meter.name}});
  return JsonDump(json, false) + "\n";
}

bool DecodeLineSetting(const std::string& text, LineSetting* line) {
  try {
    const Json json = Json::parse(text);
    line->name = json.at("name").get<std::string>();
    line->line.port = json.at("port").get<std::string>();
    line->line.baud = json.at("baud").get<uint32_t>();
    line->line.dataBits = json.at("data_bits").get<uint8_t>();
    line->line.parity = json.at("parity").get<uint8_t>();
    line->line.stopBits = json.at("stop_bits").get<int16_t>();
    line->line.timeoutMs = json.at("timeout_ms").get<int16_t>();
    line->line.dll = json.at("dll").get<std::string>();
    line->intervalMs = json.at("interval_ms").get<long long>();
    line->maxBackoffMs = json.at("max_backoff_ms").get<long long>();
    for (const Json& meter : json.at("meters")) {
      MeterSetting setting;
      setting.address = meter.at("address").get<int>();
      setting.name = meter.at("name").get<std::string>();
      line->meters.push_back(setting);
    }
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

std::string EncodeMessage(const WorkerMessage& message) {
  Json json = message.kind == WorkerMessage::Kind::kPoll ? PollJson(message) : Json::object();
  json["kind"] = kKindNames[static_cast<int>(message.kind)];
  json["next_ms"] = message.nextMs;
  if (message.kind == WorkerMessage::Kind::kLine)
    json["state"] = kLineStateNames[static_cast<int>(message.state)];
  if (message.kind != WorkerMessage::Kind::kPoll) json["detail"] = message.detail;
  Json log = Json::array();
  for (const WorkerLogMessage& entry : message.log) log.push_back({entry.time, Hex(entry.bytes)});
  json["log"] = std::move(log);
  return FramePayload(JsonDump(json, false));
}

bool DecodeMessage(const std::string& payload, WorkerMessage* message, std::string* error) {
  try {
    const Json json = Json::parse(payload);
    const int kind = IndexOf(kKindNames, json.at("kind").get<std::string>());
    if (kind < 0) {
      *error = "a message of an unknown kind '" + json.at("kind").get<std::string>() + "'";
      return false;
    }
    *message = WorkerMessage{};
    message->kind = static_cast<WorkerMessage::Kind>(kind);
    message->nextMs = json.at("next_ms").get<long long>();
    for (const Json& entry : json.at("log"))
      message->log.push_back(
          {entry.at(0).get<std::string>(), Unhex(entry.at(1).get<std::string>())});
    if (message->kind == WorkerMessage::Kind::kPoll) ReadPoll(json, message);
    if (message->kind == WorkerMessage::Kind::kLine) ReadLineState(json, message);
    if (message->kind == WorkerMessage::Kind::kTap)
      message->detail = json.at("detail").get<std::string>();
    return true;
  } catch (const std::exception& exception) {
    *error = std::string("a message that is not a worker's: ") + exception.what();
    return false;
  }
}

}  // namespace gateway
