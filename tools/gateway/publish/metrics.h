// /metrics: the site in the Prometheus text format (version 0.0.4). Measurements are in base
// units (kW, kvar and kVA times 1000, shifted as decimals so the figure is the driver's own);
// a value that is not valid is left out; every meter's sample has the labels line, address and
// meter (and the meter's own). Each line has its own samples (up, its last round's length, its
// overruns) with the label line, from the latest poll of its meters; kt58_build_info names the
// gateway's version. The energy counters integrated from the powers are in joules and
// var-seconds, Prometheus's base units, with the seconds left unmeasured beside them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/gateway/publish/site_state.h"

namespace gateway {

using Dropped = std::vector<std::pair<std::string, uint64_t>>;

// MetricsPage: the exposition, kept between scrapes. Each meter's samples are kept rendered
// and rendered again only once the meter has a new snapshot; the page is put together again
// only when a meter or a count of dropped events changed, and is shared by the scrapes.
class MetricsPage {
 public:
  explicit MetricsPage(const SiteState& state);
  MetricsPage(const MetricsPage&) = delete;
  MetricsPage& operator=(const MetricsPage&) = delete;

  // Text: the whole exposition as of now; dropped: each publisher's count of dropped events;
  // families: the publishers' own families, appended as they are.
  std::shared_ptr<const std::string> Text(const Dropped& dropped, const std::string& families = {});

  // rendered: how many times a meter's samples were rendered again after a poll.
  uint64_t rendered() const;

  static constexpr int kSections = 17;  // the metric families, each a section of the page

 private:
  struct Meter {
    std::string labels;
    std::shared_ptr<const MeterSnapshot> snapshot;  // the one its sections show
    std::array<std::string, kSections> sections;
  };
  // Line: a line's label and its meters' indexes.
  struct Line {
    std::string labels;
    std::vector<size_t> meters;
  };
  static void Render(const std::string& labels, const MeterSnapshot* snapshot,
                     std::array<std::string, kSections>* sections);
  void AppendLines(std::string* page) const;

  const SiteState& state_;
  mutable std::mutex mutex_;
  std::vector<Meter> meters_;
  std::vector<Line> lines_;
  std::array<std::string, kSections> headers_;
  Dropped dropped_;
  std::string families_;
  std::shared_ptr<const std::string> page_;
  uint64_t rendered_ = 0;
};

// MetricsText: the whole exposition at once, rendered afresh.
std::string MetricsText(const SiteState& state,
                        const std::vector<std::pair<std::string, uint64_t>>& dropped);

// ShiftDecimal: a decimal number's text with the point moved right by places: ("12.345", 3)
// is "12345", ("-0.04", 3) "-40".
std::string ShiftDecimal(const std::string& text, int places);

// ToolVersion: the gateway's version, as kt58_build_info names it.
const char* ToolVersion();

// EscapeLabelValue: backslash, double quote and line feed escaped as the format wants.
std::string EscapeLabelValue(const std::string& value);

}  // namespace gateway
