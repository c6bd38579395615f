// The history over a span: a short step is served from the raw polls while they reach back to
// from, a longer one (or a span older than the raw polls kept) from the minute aggregates, each
// point one step; a span without a store comes from the gateway's own history; bad spans are
// refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tools/gateway/http/api.h"
#include "tools/gateway/store/store.h"

namespace gateway {
namespace {

constexpr int64_t kStart = 1700000040000;  // a minute's start
constexpr int kPower = 7;                  // total_active_power

class HistorySpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kt58-span-test-XXXXXX";
    root_ = mkdtemp(pattern);
    store_ = std::make_unique<store::Store>(
        store::StoreSettings{root_ + "/s.sqlite", int64_t(64) << 20, "gateway test"},
        std::vector<store::StoreMeter>{{"l1", 1, "a-1", 3000}});
    std::string error, notice;
    ASSERT_TRUE(store_->Open(&error, &notice)) << error;
    // two hours of a poll a second, the power the minute's number; the poll of 0:10:05 fails
    for (int s = 0; s < 7200; ++s) {
      store::NewPoll poll;
      poll.timeMs = kStart + s * 1000LL;
      poll.result = s == 605 ? "no_reply" : "ok";
      poll.values.fill(1);
      poll.values[kPower] = float(s / 60);
      store_->Add(poll);
      bool damaged = false;
      if (s % 300 == 299) {
        ASSERT_TRUE(store_->Commit(&error, &damaged)) << error;
      }
    }
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  nlohmann::json Reply(const HistoryQuery& query, int status = 200, bool withStore = true) {
    const ApiReply reply =
        SpanHistoryReply(state_, history_, withStore ? &store_->reader() : nullptr, "a-1",
                         "total_active_power", std::nullopt, query, kStart + 7200000);
    EXPECT_EQ(reply.status, status) << reply.body;
    return nlohmann::json::parse(reply.body);
  }

  std::string root_;
  std::unique_ptr<store::Store> store_;
  SiteState state_{{MeterInfo{"l1", "/dev/ttyS0", 1, "a-1", {}}}};
  History history_{1};
};

std::string Ms(int64_t seconds) { return std::to_string(kStart + seconds * 1000); }

TEST_F(HistorySpanTest, EachSpanComesFromTheTierThatFits) {
  // clang-format off
  const struct { HistoryQuery query; const char* tier; size_t points; int64_t stepMs; double firstPower; } kCases[] = {
      {{Ms(1200), Ms(1260), "10s"}, "raw", 6, 10000, 20},   // 0:20 to 0:21, steps of 10 s
      {{Ms(0), Ms(7200), "1m"}, "minute", 119, 60000, 0},   // the last minute is not over yet
      {{Ms(0), Ms(7200), "15m"}, "minute", 8, 900000, 6290.0 / 899},  // by good polls
      {{"", "", "1h"}, "minute", 1, 3600000, 89},            // the hour before now: minutes 60 to 118
      {{Ms(3600), "", ""}, "raw", 900, 4000, 60},            // about 1000 steps of whole seconds
  };
  // clang-format on
  for (const auto& c : kCases) {
    const nlohmann::json json = Reply(c.query);
    EXPECT_EQ(json["tier"], c.tier) << c.query.step;
    EXPECT_EQ(json["step_ms"], c.stepMs) << c.query.step;
    ASSERT_EQ(json["time"].size(), c.points) << c.query.step;
    EXPECT_NEAR(json["values"]["total_active_power"][0].get<double>(), c.firstPower, 1e-3)
        << c.query.step;
  }
  // the failed poll: its step has no value in the raw tier, its minute counts it
  const nlohmann::json raw = Reply({Ms(600), Ms(610), "5s"});
  EXPECT_EQ(raw["failed"], nlohmann::json::array({0, 1}));
  EXPECT_TRUE(raw["values"]["total_active_power"][1].is_null());
  EXPECT_EQ(raw["time"][1], kStart + 605000);
  const nlohmann::json minute = Reply({Ms(600), Ms(660), "1m"});
  EXPECT_EQ(minute["polls"][0], 60);
  EXPECT_EQ(minute["failed"][0], 1);
  EXPECT_EQ(minute["values"]["total_active_power"][0], 10);
}

TEST_F(HistorySpanTest, WithoutAStoreTheSpanComesFromMemory) {
  HistoryPoint point;
  point.polls = 1;
  point.values.fill(2);
  for (int s = 0; s < 30; ++s) {
    point.timeMs = kStart + s * 1000LL;
    history_.Seed(0, {point});
  }
  const nlohmann::json json = Reply({Ms(0), Ms(30), "10s"}, 200, false);
  EXPECT_EQ(json["tier"], "memory");
  EXPECT_EQ(json["polls"], nlohmann::json::array({10, 10, 10}));
}

TEST_F(HistorySpanTest, BadSpansAreRefusedWithTheReason) {
  // clang-format off
  const struct { HistoryQuery query; const char* error; } kBad[] = {
      {{"yesterday", "", ""}, "from=yesterday is not Unix milliseconds or an ISO 8601 time"},
      {{"", "2024-13-01T00:00:00Z", ""}, "to=2024-13-01T00:00:00Z is not"},
      {{Ms(10), Ms(10), ""}, "from is not before to"},
      {{"", "", "0s"}, "step=0s is not a duration above 0"},
      {{"", "", "5 m"}, "step=5 m is not a duration"},
      {{"", "", "-5"}, "step=-5 is not a duration"},
      {{"0", "", "1ms"}, "more than 20000 steps"},
  };
  // clang-format on
  for (const auto& c : kBad) {
    const nlohmann::json json = Reply(c.query, 400);
    EXPECT_NE(json["error"].get<std::string>().find(c.error), std::string::npos) << json;
  }
  const ApiReply both =
      SpanHistoryReply(state_, history_, &store_->reader(), "a-1", "", "5", {"", "", "1m"}, kStart);
  EXPECT_EQ(both.status, 400);
}

}  // namespace
}  // namespace gateway
