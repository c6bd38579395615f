// Encoding the worker's messages.
#include "tools/serve/worker_wire.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace serve {
namespace {

using Json = nlohmann::json;

// Indexed by WorkerMessage::Kind, so the order must follow the enum. kUnknown has no name here and
// must not be passed to EncodeLineState.
const char* const kStateNames[] = {"poll", "opened", "open_failed", "lost"};

// Writes two lowercase digits for each byte, so 0xB5 becomes "b5". Meter names in GBK need this:
// they are generally not valid UTF-8, and Dump would replace their bytes.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // The unsigned type keeps c >> 4 within 0 to 15; a signed char above 0x7F would give a negative
  // index.
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string Unhex(const std::string& text) {
  // Takes the digits in pairs and ignores an odd last one. std::stoi throws a standard exception,
  // not a Json one, when a pair does not start with a hex digit.
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The bits travel as an integer, so 1.0 is sent as 1065353216 and even a NaN, which JSON numbers
// cannot express, comes back unchanged.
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

// Searches the keys that EncodePoll writes; a key that matches none is read as kNoReply rather
// than rejecting the message.
Reason ReasonOfKey(const std::string& key) {
  for (int reason = 0; reason < kReasonCount; ++reason) {
    if (key == ReasonKey(static_cast<Reason>(reason))) return static_cast<Reason>(reason);
  }
  return Reason::kNoReply;
}

std::string Dump(const Json& json) {
  // Indent -1 keeps the object on one line, since the line break ends a message. Invalid UTF-8 in
  // a string, such as a detail text, is replaced instead of making dump throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

// A meter's labels are not sent. The order of the meters matters, because polls name a meter by
// its index in this list.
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
               {"meters", Json::array()}};
  for (const MeterSetting& meter : line.meters)
    json["meters"].push_back({{"address", meter.address}, {"name", meter.name}});
  return Dump(json);
}

// Meters are appended, so the caller passes a line whose list is empty. After false, the fields
// read before the failure keep their new values.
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

std::string EncodePoll(size_t meter, double seconds, const PollReport& report) {
  Json rows = Json::array();
  for (const ReportRow& row : report.rows)
    rows.push_back({row.index, row.decimals, FloatBits(row.value), row.valid, Hex(row.name)});
  return Dump({{"kind", "poll"},
               {"meter", meter},
               {"seconds", seconds},
               {"time", report.time},
               {"port", report.port},
               {"address", report.address},
               {"reason", ReasonKey(report.diagnosis.reason)},
               {"detail", report.diagnosis.detail},
               {"rows", rows}});
}

std::string EncodeLineState(WorkerMessage::Kind kind, const std::string& detail,
                            long long retryMs) {
  return Dump(
      {{"kind", kStateNames[static_cast<int>(kind)]}, {"detail", detail}, {"retry_ms", retryMs}});
}

bool DecodeWorkerMessage(const std::string& text, WorkerMessage* message) {
  try {
    const Json json = Json::parse(text);
    const std::string kind = json.at("kind").get<std::string>();
    message->kind = WorkerMessage::Kind::kUnknown;
    // The bound is the number of entries in kStateNames; a new state needs a name there and a
    // higher bound here.
    for (int i = 0; i < 4; ++i) {
      if (kind == kStateNames[i]) message->kind = static_cast<WorkerMessage::Kind>(i);
    }
    if (message->kind == WorkerMessage::Kind::kUnknown) return false;
    // The three line states share one shape, so detail and retry_ms must be present even for
    // "opened".
    if (message->kind != WorkerMessage::Kind::kPoll) {
      message->detail = json.at("detail").get<std::string>();
      message->retryMs = json.at("retry_ms").get<long long>();
      return true;
    }
    message->meter = json.at("meter").get<size_t>();
    message->seconds = json.at("seconds").get<double>();
    PollReport& report = message->report;
    report.time = json.at("time").get<std::string>();
    report.port = json.at("port").get<std::string>();
    report.address = json.at("address").get<int>();
    report.diagnosis = {ReasonOfKey(json.at("reason").get<std::string>()),
                        json.at("detail").get<std::string>()};
    for (const Json& row : json.at("rows")) {
      // ReportRow takes the name second, though it travels last, hence position 4 before 1. Rows
      // are appended, so the message should start with an empty report.
      report.rows.push_back(ReportRow{row.at(0).get<int>(), Unhex(row.at(4).get<std::string>()),
                                      row.at(1).get<int>(), BitsFloat(row.at(2).get<uint32_t>()),
                                      row.at(3).get<bool>()});
    }
    // The catch below covers std::exception, wider than in DecodeLineSetting, because Unhex can
    // fail with std::stoi's own exceptions.
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace serve
