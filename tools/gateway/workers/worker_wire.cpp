// Framing and encoding the worker's messages.
#include "tools/gateway/workers/worker_wire.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tools/common/line_options.h"
#include "tools/poll/json_text.h"
#include "tools/poll/poll_json.h"

namespace gateway {
namespace {

using Json = nlohmann::json;
using json_text::Cursor;

constexpr size_t kLengthDigits = 8;

// kKindNames, kLineStateNames: the names on the wire of the kinds and the line's states, in
// enum order.
const char* const kKindNames[] = {"poll", "line", "tap"};
const char* const kLineStateNames[] = {"opened", "open_failed", "lost"};

void AppendHex(std::string* text, std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    *text += kDigits[c >> 4];
    *text += kDigits[c & 15];
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// UnhexTo: the bytes of lowercase hex text into *bytes; false for text that is not.
bool UnhexTo(std::string_view text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->resize(text.size() / 2);
  char* out = bytes->data();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    *out++ = static_cast<char>(high << 4 | low);
  }
  return true;
}

// Unhex: UnhexTo's bytes; throws for text that is not hex.
std::string Unhex(const std::string& text) {
  std::string bytes;
  if (!UnhexTo(text, &bytes)) throw std::invalid_argument(text.size() % 2 ? "odd hex" : "not hex");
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
int IndexOf(const char* const (&names)[N], std::string_view name) {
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

// ---- the fields, written and read straight (json_text) ----

// KindBit: the bit of a kind in Field::kinds.
constexpr unsigned KindBit(WorkerMessage::Kind kind) { return 1u << static_cast<int>(kind); }
constexpr unsigned kPoll = KindBit(WorkerMessage::Kind::kPoll);
constexpr unsigned kLine = KindBit(WorkerMessage::Kind::kLine);
constexpr unsigned kAll = kPoll | kLine | KindBit(WorkerMessage::Kind::kTap);

// Field: a key of the messages, the kinds that carry it, and its value's writer and reader.
// A reader of the "detail" key keeps it in WorkerMessage::detail; a poll's moves into its
// diagnosis once the kind is known.
struct Field {
  const char* key;
  unsigned kinds;
  void (*write)(const WorkerMessage& message, std::string* out);
  bool (*read)(Cursor* in, WorkerMessage* message);
};

void WriteLog(const WorkerMessage& message, std::string* out) {
  *out += '[';
  for (const WorkerLogMessage& entry : message.log) {
    out->append(&entry == message.log.data() ? "[" : ",[");
    json_text::AppendInteger(out, entry.timeMs);
    out->append(",\"");
    AppendHex(out, entry.bytes);
    out->append("\"]");
  }
  *out += ']';
}

void WriteRows(const WorkerMessage& message, std::string* out) {
  *out += '[';
  for (const ReportRow& row : message.report.rows) {
    out->append(&row == message.report.rows.data() ? "[" : ",[");
    json_text::AppendInteger(out, row.index);
    *out += ',';
    json_text::AppendInteger(out, row.decimals);
    *out += ',';
    json_text::AppendUnsigned(out, FloatBits(row.value));
    *out += ',';
    json_text::AppendBool(out, row.valid);
    out->append(",\"");
    AppendHex(out, row.name);
    out->append("\"]");
  }
  *out += ']';
}

// ReadList: '[', items each read by item and parted by commas, ']'.
template <typename Item>
bool ReadList(Cursor* in, Item item) {
  if (!in->Take('[')) return false;
  if (in->Take(']')) return true;
  do {
    if (!in->Take('[') || !item() || !in->Take(']')) return false;
  } while (in->Take(','));
  return in->Take(']');
}

bool ReadLog(Cursor* in, WorkerMessage* message) {
  return ReadList(in, [&] {
    std::string_view hex;
    WorkerLogMessage& entry = message->log.emplace_back();
    if (!in->Integer(&entry.timeMs) || !in->Take(',') || !in->Text(&hex)) return false;
    return UnhexTo(hex, &entry.bytes);
  });
}

bool ReadRows(Cursor* in, WorkerMessage* message) {
  message->report.rows.reserve(kGlossaryRowCount);
  return ReadList(in, [&] {
    ReportRow& row = message->report.rows.emplace_back();
    uint32_t bits = 0;
    std::string_view hex;
    const bool read = in->Integer(&row.index) && in->Take(',') && in->Integer(&row.decimals) &&
                      in->Take(',') && in->Integer(&bits) && in->Take(',') &&
                      in->Bool(&row.valid) && in->Take(',') && in->Text(&hex);
    row.value = BitsFloat(bits);
    return read && UnhexTo(hex, &row.name);
  });
}

bool ReadString(Cursor* in, std::string* value) {
  std::string_view text;
  if (!in->Text(&text)) return false;
  value->assign(text);
  return true;
}

// ReadName: a string that is one of names, as its index into *value.
template <typename Enum, size_t N>
bool ReadName(Cursor* in, const char* const (&names)[N], Enum* value) {
  std::string_view text;
  if (!in->Text(&text)) return false;
  const int index = IndexOf(names, text);
  *value = static_cast<Enum>(index);
  return index >= 0;
}

bool ReadReason(Cursor* in, WorkerMessage* message) {
  std::string_view text;
  if (!in->Text(&text)) return false;
  for (int reason = 0; reason < kReasonCount; ++reason) {
    if (text == ReasonKey(static_cast<Reason>(reason))) {
      message->report.diagnosis.reason = static_cast<Reason>(reason);
      return true;
    }
  }
  return false;
}

// kFields: every key of the messages in the library's order of an object's keys (sorted as
// std::string sorts), so that the writer's text is the library's dump of the same object.
const Field kFields[] = {
    {"address", kPoll,
     [](const WorkerMessage& m, std::string* out) {
       json_text::AppendInteger(out, m.report.address);
     },
     [](Cursor* in, WorkerMessage* m) { return in->Integer(&m->report.address); }},
    {"backoff_ms", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendInteger(out, m.backoffMs); },
     [](Cursor* in, WorkerMessage* m) { return in->Integer(&m->backoffMs); }},
    {"detail", kAll,
     [](const WorkerMessage& m, std::string* out) {
       const bool poll = m.kind == WorkerMessage::Kind::kPoll;
       json_text::AppendText(out, poll ? m.report.diagnosis.detail : m.detail);
     },
     [](Cursor* in, WorkerMessage* m) { return ReadString(in, &m->detail); }},
    {"kind", kAll,
     [](const WorkerMessage& m, std::string* out) {
       json_text::AppendText(out, kKindNames[static_cast<int>(m.kind)]);
     },
     [](Cursor* in, WorkerMessage* m) { return ReadName(in, kKindNames, &m->kind); }},
    {"log", kAll, WriteLog, ReadLog},
    {"meter", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendUnsigned(out, m.meter); },
     [](Cursor* in, WorkerMessage* m) { return in->Integer(&m->meter); }},
    {"next_ms", kAll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendInteger(out, m.nextMs); },
     [](Cursor* in, WorkerMessage* m) { return in->Integer(&m->nextMs); }},
    {"overran", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendBool(out, m.overran); },
     [](Cursor* in, WorkerMessage* m) { return in->Bool(&m->overran); }},
    {"port", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendText(out, m.report.port); },
     [](Cursor* in, WorkerMessage* m) { return ReadString(in, &m->report.port); }},
    {"reason", kPoll,
     [](const WorkerMessage& m, std::string* out) {
       json_text::AppendText(out, ReasonKey(m.report.diagnosis.reason));
     },
     ReadReason},
    {"round_seconds", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendDouble(out, m.roundSeconds); },
     [](Cursor* in, WorkerMessage* m) { return in->Double(&m->roundSeconds); }},
    {"rows", kPoll, WriteRows, ReadRows},
    {"seconds", kPoll,
     [](const WorkerMessage& m, std::string* out) { json_text::AppendDouble(out, m.seconds); },
     [](Cursor* in, WorkerMessage* m) { return in->Double(&m->seconds); }},
    {"state", kLine,
     [](const WorkerMessage& m, std::string* out) {
       json_text::AppendText(out, kLineStateNames[static_cast<int>(m.state)]);
     },
     [](Cursor* in, WorkerMessage* m) { return ReadName(in, kLineStateNames, &m->state); }},
    {"time_ms", kPoll,
     [](const WorkerMessage& m, std::string* out) {
       json_text::AppendInteger(out, m.report.timeMs);
     },
     [](Cursor* in, WorkerMessage* m) { return in->Integer(&m->report.timeMs); }},
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// WriteFields: the message's object, its kind's fields in kFields' order, after the frame's
// length digits already in *out.
void WriteFields(const WorkerMessage& message, std::string* out) {
  const unsigned kind = KindBit(message.kind);
  char before = '{';
  for (const Field& field : kFields) {
    if ((field.kinds & kind) == 0) continue;
    *out += before;
    *out += '"';
    out->append(field.key);
    out->append("\":");
    field.write(message, out);
    before = ',';
  }
  *out += '}';
}

// ReadFields: a payload in the writer's own form into *message: its kind's keys, each once, in
// kFields' order; false for any other text, which the full parser then reads or refuses.
bool ReadFields(std::string_view payload, WorkerMessage* message) {
  Cursor in(payload);
  uint32_t seen = 0;  // bits of the kFields read
  size_t next = 0;    // where the next key is looked for in kFields
  if (!in.Take('{')) return false;
  do {
    std::string_view key;
    if (!in.Key(&key)) return false;
    while (next < kFieldCount && key != kFields[next].key) ++next;
    if (next == kFieldCount || !kFields[next].read(&in, message)) return false;
    seen |= 1u << next++;
  } while (in.Take(','));
  if (!in.Take('}') || !in.AtEnd()) return false;
  uint32_t wanted = 0;
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (kFields[i].kinds & KindBit(message->kind)) wanted |= 1u << i;
  }
  if (seen != wanted) return false;
  if (message->kind == WorkerMessage::Kind::kPoll) {
    message->report.diagnosis.detail = std::move(message->detail);
    message->detail.clear();
  }
  return true;
}

// ---- the full parser's reading: any JSON of the same meaning, and why a payload is not ----

void ReadPoll(const Json& json, WorkerMessage* message) {
  message->meter = json.at("meter").get<size_t>();
  message->seconds = json.at("seconds").get<double>();
  message->backoffMs = json.at("backoff_ms").get<long long>();
  message->roundSeconds = json.at("round_seconds").get<double>();
  message->overran = json.at("overran").get<bool>();
  PollReport& report = message->report;
  report.timeMs = json.at("time_ms").get<int64_t>();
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
               {"dll", line.line.dll},
               {"interval_ms", line.intervalMs},
               {"max_backoff_ms", line.maxBackoffMs},
               {"meters", Json::array()}};
  for (const LineOptionRow& row : kLineOptions) json[row.wireKey] = row.print(line.line);
  for (const MeterSetting& meter : line.meters)
    json["meters"].push_back({{"address", meter.address}, {"name", meter.name}});
  return JsonDump(json, false) + "\n";
}

bool DecodeLineSetting(const std::string& text, LineSetting* line) {
  try {
    const Json json = Json::parse(text);
    line->name = json.at("name").get<std::string>();
    std::string why;
    for (const LineOptionRow& row : kLineOptions) {
      const std::string value = json.at(row.wireKey).get<std::string>();
      if (!row.spec.set(value.c_str(), &line->line, &why)) return false;
    }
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
  std::string frame(kLengthDigits, '0');
  frame.reserve(kLengthDigits + 2048 + 128 * message.log.size());
  WriteFields(message, &frame);
  char length[kLengthDigits + 1];
  std::snprintf(length, sizeof length, "%08zx", frame.size() - kLengthDigits);
  frame.replace(0, kLengthDigits, length, kLengthDigits);
  return frame;
}

bool DecodeMessage(const std::string& payload, WorkerMessage* message, std::string* error) {
  *message = WorkerMessage{};
  if (ReadFields(payload, message)) return true;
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
      message->log.push_back({entry.at(0).get<int64_t>(), Unhex(entry.at(1).get<std::string>())});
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
