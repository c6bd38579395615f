// /api/v1/meters and /api/v1/meters/NAME: each meter as JSON (UTF-8): its name, line, address
// and labels; its last poll with the fields of 'kt58 read --format json' (time, port, address,
// ok, reason, detail, registers with name, key, gloss, unit, value and valid), each register
// also "shown" with its decimals as the table prints it; and its statistics.
// /api/v1/meters/NAME/history?keys=K,K&last=N: the meter's kept points, column by column;
// with from, to or step, its points over that span from the store (history_span.h).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/gateway/publish/history.h"
#include "tools/gateway/publish/history_span.h"
#include "tools/gateway/publish/site_state.h"
#include "tools/poll/poll_json.h"

namespace gateway {

// MeterJson: one meter; snapshot null before its first poll ("polled": false).
nlohmann::ordered_json MeterJson(const MeterInfo& meter, const MeterSnapshot* snapshot);

// MetersText: {"meters": [...]} for every meter of the site.
std::string MetersText(const SiteState& state);

// MeterText: the meter of that index.
std::string MeterText(const SiteState& state, int index);

// ApiReply: an endpoint's status and JSON body.
struct ApiReply {
  int status = 200;
  std::string body;
};

// HistoryReply: the history of the meter of that name, {"meter", "keys", "units", "time"
// (Unix ms of each point's last poll), "polls", "failed" (of them), "values": {KEY: [number or
// null]}}, oldest first; keys: the query's comma-separated keys, empty for every kept one;
// last: the newest points only, that many (none: all). 404 for no such meter, 400 for a key
// the history does not keep or one given twice, or a last that is not a whole number above 0
// (an empty one too).
ApiReply HistoryReply(const SiteState& state, const History& history, const std::string& name,
                      const std::string& keys,
                      const std::optional<std::string>& last = std::nullopt);

// HistoryQuery: the span arguments of a history request, as given; all empty: none.
struct HistoryQuery {
  std::string from, to, step;
  bool given() const { return !(from + to + step).empty(); }
};

// SpanHistoryReply: HistoryReply over a span: the same columns, "time" each step's start, with
// "tier" ("raw", "minute" or "memory") and "step_ms"; 400 for a bad span (or with last=), 503
// when the store cannot be read.
ApiReply SpanHistoryReply(const SiteState& state, const History& history, store::StoreReader* store,
                          const std::string& name, const std::string& keys,
                          const std::optional<std::string>& last, const HistoryQuery& query,
                          int64_t nowMs);

}  // namespace gateway
