// The forward targets' families on /metrics.
#include "tools/gateway/forward/forwarder.h"

#include <cstdio>

namespace forward {
namespace {

// Family: one family of the page and how a target's value is read from its counts.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer is enough because the lambdas below capture nothing, so a new family
  // needs only a new row in the table.
  double (*value)(const ForwardCounts&);
};

const Family kFamilies[] = {
    {"kt58_forward_up", "gauge", "1 when the target's receiver took the last batch (a 2xx).",
     [](const ForwardCounts& c) { return c.up ? 1.0 : 0.0; }},
    {"kt58_forward_backlog_samples", "gauge",
     "Stored polls (one meter's reading each) not yet sent to the target.",
     [](const ForwardCounts& c) { return static_cast<double>(c.backlogSamples); }},
    {"kt58_forward_backlog_seconds", "gauge",
     "From the oldest stored poll not yet sent to the target to the newest poll.",
     [](const ForwardCounts& c) { return c.backlogSeconds; }},
    {"kt58_forward_sent_samples_total", "counter", "Stored polls the target's receiver took.",
     [](const ForwardCounts& c) { return static_cast<double>(c.sentSamples); }},
    {"kt58_forward_retries_total", "counter",
     "Requests to the target tried again after a 5xx, a 429, a time-out or a lost connection.",
     [](const ForwardCounts& c) { return static_cast<double>(c.retries); }},
    {"kt58_forward_dropped_samples_total", "counter",
     "Stored polls in batches the target's receiver refused for good (a 4xx).",
     [](const ForwardCounts& c) { return static_cast<double>(c.droppedSamples); }},
    {"kt58_forward_lost_samples_total", "counter",
     "Stored polls the store's budget removed before they went to the target; their minute "
     "aggregates went instead.",
     [](const ForwardCounts& c) { return static_cast<double>(c.lostSamples); }},
};

// Label values in the text format need backslash, double quote and line break escaped: a"b goes
// out as a\"b, and a line break as the two characters \n, so a name cannot end its sample line
// early.
std::string Escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Seventeen significant digits bring any double back unchanged, and whole counts stay plain: 3
// prints as "3". The longest finite result has 24 characters, which fits the buffer.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void AppendForwardMetrics(const std::vector<const Forwarder*>& forwarders, std::string* page) {
  // Without targets the page gets no HELP and TYPE lines that have no samples under them.
  if (forwarders.empty()) return;
  std::vector<ForwardCounts> counts;
  // One snapshot per target, taken under that forwarder's lock, so that its values agree across
  // all families. counts[i] belongs to forwarders[i].
  for (const Forwarder* forwarder : forwarders) counts.push_back(forwarder->counts());
  // Families are the outer loop because the format wants all samples of a family together under
  // its one HELP and TYPE.
  for (const Family& family : kFamilies) {
    page->append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    page->append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
    for (size_t i = 0; i < forwarders.size(); ++i) {
      page->append(family.name).append("{target=\"").append(Escape(forwarders[i]->name()));
      page->append("\"} ").append(Number(family.value(counts[i]))).append("\n");
    }
  }
}

}  // namespace forward
