// The store: raw blocks and minute records give back what went in, bit for bit; polls come
// back by time and by position (across the packed and the recent tier) with their counters;
// cursors persist; the budget removes the oldest raw polls first, as each tier's reach shows;
// and a second writer, a newer schema, a broken file and a read-only file are each refused or
// moved aside by name.
#include "tools/gateway/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/gateway/store/block_codec.h"
#include "tools/gateway/store/sqlite_db.h"
#include "tools/poll/register_glossary.h"

namespace store {
namespace {

namespace fs = std::filesystem;

const int kActive = FindRegisterKey("total_active_power");
const int kVoltage = FindRegisterKey("phase_a_voltage");
constexpr int64_t kStart = 1700000040000;  // a minute's start, Unix ms

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values: a poll's registers: decimal numbers of one or two places, but for a few that no
// such number gives (a third, NaN, -0, a huge number) when odd is set.
std::array<float, kStoredRegisters> Values(int i, bool odd = false) {
  std::array<float, kStoredRegisters> values{};
  for (size_t slot = 0; slot < values.size(); ++slot)
    values[slot] = float(2200 + (i * 7 + slot) % 13) / (slot % 2 ? 10.0f : 100.0f);
  values[kActive] = 10.0f;
  if (odd) {
    values[1] = 1.0f / 3.0f;
    values[2] = NAN;
    values[3] = -0.0f;
    values[4] = 3.4e38f;
  }
  return values;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kt58-store-test-XXXXXX";
    root_ = mkdtemp(pattern);
    path_ = root_ + "/site/store.sqlite";
  }
  void TearDown() override {
    chmod((root_ + "/site").c_str(), 0700);
    fs::remove_all(root_);
  }
  std::unique_ptr<Store> Make(int64_t maxBytes = int64_t(64) << 20, int meters = 2) {
    std::vector<StoreMeter> list;
    for (int m = 0; m < meters; ++m)
      list.push_back({"l1", m + 1, "m" + std::to_string(m + 1), 3000});
    return std::make_unique<Store>(StoreSettings{path_, maxBytes, "gateway test"}, list);
  }
  // Feed: seconds of polls of every meter, one a second from kStart + from s, committed every
  // 5; the poll of second `fail` fails.
  void Feed(Store* store, int from, int seconds, int meters = 2, int fail = -1) {
    for (int s = from; s < from + seconds; ++s) {
      for (int m = 0; m < meters; ++m) {
        NewPoll poll;
        poll.meter = m;
        poll.timeMs = kStart + int64_t(s) * 1000 + m;
        poll.result = s == fail ? "no_reply" : "ok";
        poll.values = Values(s, s % 17 == 0);
        store->Add(poll);
      }
      if (s % 5 == 4) Commit(store);
    }
    Commit(store);
  }
  static void Commit(Store* store) {
    std::string error;
    bool damaged = false;
    ASSERT_TRUE(store->Commit(&error, &damaged)) << error;
  }
  std::string root_, path_;
};

// A cached statement comes back reset and unbound, one in use is not handed out again, and a
// closed connection's cache is gone with it.
TEST(CachedStatement, ComesBackResetAndUnboundAndNeverTwiceAtOnce) {
  Database db;
  std::string error;
  ASSERT_TRUE(db.Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &error)) << error;
  ASSERT_TRUE(db.Exec("CREATE TABLE t(v); INSERT INTO t VALUES(1), (2)", &error)) << error;
  const char* kEcho = "SELECT ?1";
  {
    Statement bound(&db, kEcho);
    ASSERT_EQ(bound.Bind(1, int64_t{7}).Step(), SQLITE_ROW);
    EXPECT_EQ(bound.Int(0), 7);
  }  // left on its row: reset as it goes back
  {
    Statement again(&db, kEcho);
    ASSERT_EQ(again.Step(), SQLITE_ROW);
    EXPECT_TRUE(again.IsNull(0));  // no binding kept from before
  }
  const char* kRows = "SELECT v FROM t ORDER BY v";
  Statement outer(&db, kRows);
  ASSERT_EQ(outer.Step(), SQLITE_ROW);
  {
    Statement inner(&db, kRows);  // the same text while the first is on its row
    ASSERT_EQ(inner.Step(), SQLITE_ROW);
    EXPECT_EQ(inner.Int(0), 1);
    ASSERT_EQ(inner.Step(), SQLITE_ROW);
  }
  EXPECT_EQ(outer.Int(0), 1);
  ASSERT_EQ(outer.Step(), SQLITE_ROW);
  EXPECT_EQ(outer.Int(0), 2);
  Statement late(&db, kEcho);
  db.Close();  // a statement outliving its connection is finalized, not cached
  ASSERT_TRUE(db.Open(":memory:", SQLITE_OPEN_READWRITE, &error)) << error;
  Statement fresh(&db, "SELECT 5");
  ASSERT_EQ(fresh.Step(), SQLITE_ROW);
  EXPECT_EQ(fresh.Int(0), 5);
}

TEST(BlockCodec, PollsComeBackBitForBit) {
  std::vector<BlockPoll> polls;
  for (int i = 0; i < 60; ++i) {
    BlockPoll poll;
    poll.position = 100 + i * 3;
    poll.timeMs = kStart + i * 1000 + (i % 4);
    poll.result = i == 7 ? 3 : kOkResult;
    poll.values = Values(i, i % 5 == 0);
    polls.push_back(poll);
  }
  BlockHeader header;
  header.start = {1.5, 2.25, 3, kStart, true, 10, 1};
  header.maxGapMs = 2500;
  const std::string block = EncodeBlock(header, polls);
  BlockHeader back;
  std::vector<BlockPoll> decoded;
  ASSERT_TRUE(DecodeBlock(block, &back, &decoded));
  EXPECT_EQ(back.maxGapMs, 2500);
  EXPECT_EQ(back.start.reactiveKvarh, 2.25);
  ASSERT_EQ(decoded.size(), polls.size());
  for (size_t i = 0; i < polls.size(); ++i) {
    EXPECT_EQ(decoded[i].position, polls[i].position);
    EXPECT_EQ(decoded[i].timeMs, polls[i].timeMs);
    EXPECT_EQ(decoded[i].result, polls[i].result);
    for (size_t slot = 0; slot < kStoredRegisters && polls[i].result == kOkResult; ++slot)
      EXPECT_TRUE(SameBits(decoded[i].values[slot], polls[i].values[slot])) << i << " " << slot;
  }
  // decimal values take far fewer than their 4 bytes each
  EXPECT_LT(block.size(), polls.size() * kStoredRegisters * 4 / 3);
  for (size_t cut : {size_t(0), size_t(1), block.size() / 2, block.size() - 1})
    EXPECT_FALSE(DecodeBlock(block.substr(0, cut), &back, &decoded)) << cut;
}

TEST(BlockCodec, MinuteHoldsMinMeanMaxOfTheGoodPolls) {
  std::vector<BlockPoll> polls(4);
  const float voltages[] = {230.1f, 229.9f, 999.9f, 230.3f};
  for (int i = 0; i < 4; ++i) {
    polls[i].values = Values(i);
    polls[i].values[kVoltage] = voltages[i];
    polls[i].result = i == 2 ? 1 : kOkResult;
  }
  MinuteAggregate minute;
  ASSERT_TRUE(DecodeMinute(EncodeMinute(polls), &minute));
  EXPECT_EQ(minute.polls, 4u);
  EXPECT_EQ(minute.failed, 1u);
  EXPECT_TRUE(SameBits(minute.min[kVoltage], 229.9f));
  EXPECT_TRUE(SameBits(minute.max[kVoltage], 230.3f));
  EXPECT_NEAR(minute.mean[kVoltage], (230.1 + 229.9 + 230.3) / 3, 1e-4);
  std::vector<BlockPoll> failed(2);
  failed[0].result = failed[1].result = 1;
  ASSERT_TRUE(DecodeMinute(EncodeMinute(failed), &minute));
  EXPECT_EQ(minute.failed, 2u);
  EXPECT_TRUE(std::isnan(minute.mean[kVoltage]));
}

using StoreTest = TempDir;

TEST_F(StoreTest, PollsComeBackByTimeAndPositionWithTheirCounters) {
  auto store = Make();
  std::string error, notice;
  ASSERT_TRUE(store->Open(&error, &notice)) << error;
  Feed(store.get(), 0, 185, 2, 61);  // three minutes packed, the last seconds still recent
  std::vector<StoredPoll> polls;
  ASSERT_TRUE(store->reader().ReadPolls("m1", kStart, kStart + 185000, &polls, &error)) << error;
  ASSERT_EQ(polls.size(), 185u);
  for (int s = 0; s < 185; ++s) {
    ASSERT_EQ(polls[s].timeMs, kStart + s * 1000);
    ASSERT_EQ(polls[s].result, s == 61 ? "no_reply" : "ok");
    if (s != 61) {
      ASSERT_TRUE(SameBits(polls[s].values[kVoltage], Values(s, s % 17 == 0)[kVoltage]));
    }
  }
  // 10 kW: the two spans beside the failed poll are unmeasured
  EXPECT_NEAR(polls.back().activeEnergyKwh, 10.0 * 182 / 3600, 1e-9);
  EXPECT_NEAR(polls.back().unmeasuredSeconds, 2, 1e-9);
  // by position: every poll once, in order, across the blocks and the recent rows
  std::vector<StoredPoll> all, batch;
  for (int64_t after = 0;; after = all.back().position) {
    ASSERT_TRUE(store->reader().ReadAfter(after, 33, &batch, &error)) << error;
    if (batch.empty()) break;
    all.insert(all.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(all.size(), 370u);
  double last = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].position, int64_t(i) + 1);
    if (all[i].meter != "m2") continue;
    ASSERT_GE(all[i].activeEnergyKwh, last);  // a counter never goes back
    last = all[i].activeEnergyKwh;
  }
  EXPECT_EQ(store->reader().Newest(), 370);
  StoreReach reach;
  ASSERT_TRUE(store->reader().Reach(&reach, &error)) << error;
  EXPECT_EQ(reach.rawMs, kStart);  // packed and recent alike
  EXPECT_EQ(reach.minuteMs, kStart);
  std::vector<MinuteAggregate> minutes;
  ASSERT_TRUE(store->reader().ReadMeterMinutes("m1", kStart, kStart + 185000, &minutes, &error));
  ASSERT_EQ(minutes.size(), 2u);  // the third minute waits in recent for a late poll
  EXPECT_EQ(minutes[1].polls, 60u);
  EXPECT_EQ(minutes[1].failed, 1u);
  std::vector<EnergyInterval> intervals;
  ASSERT_TRUE(store->reader().ReadIntervals("m2", 0, kStart * 2, &intervals, &error));
  ASSERT_FALSE(intervals.empty());
  double sum = 0;
  for (const EnergyInterval& interval : intervals) sum += interval.activeKwh;
  EXPECT_NEAR(sum, 10.0 * 182 / 3600, 1e-9);
}

TEST_F(StoreTest, CountersCursorsAndPositionsOutliveAReopen) {
  std::string error, notice;
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(&error, &notice)) << error;
    Feed(store.get(), 0, 100);
    ASSERT_TRUE(store->reader().SaveCursor("central", 150, &error)) << error;
  }
  auto store = Make();
  ASSERT_TRUE(store->Open(&error, &notice)) << error;
  int64_t cursor = 0;
  ASSERT_TRUE(store->reader().LoadCursor("central", &cursor, &error));
  EXPECT_EQ(cursor, 150);
  EnergyCounters before;
  ASSERT_TRUE(store->reader().ReadCounters("m1", &before, &error));
  EXPECT_NEAR(before.activeKwh, 10.0 * 99 / 3600, 1e-9);
  Feed(store.get(), 100, 10);
  std::vector<StoredPoll> polls;
  ASSERT_TRUE(store->reader().ReadAfter(200, 100, &polls, &error));
  ASSERT_EQ(polls.size(), 20u);
  EXPECT_EQ(polls.front().position, 201);  // never reused
  EnergyCounters after;
  ASSERT_TRUE(store->reader().ReadCounters("m1", &after, &error));
  EXPECT_NEAR(after.activeKwh, 10.0 * 109 / 3600, 1e-9);
}

TEST_F(StoreTest, TheBudgetRemovesTheOldestRawPollsFirst) {
  std::string error, notice;
  auto store = Make(int64_t(512) << 10, 8);
  ASSERT_TRUE(store->Open(&error, &notice)) << error;
  Feed(store.get(), 0, 7200, 8);
  EXPECT_LE(fs::file_size(path_) + fs::file_size(path_ + "-wal"), size_t(512) << 10);
  int64_t oldestRaw = 0;
  ASSERT_TRUE(store->reader().OldestRawMs("m1", &oldestRaw, &error));
  EXPECT_GT(oldestRaw, kStart + 60000);  // raw polls went
  std::vector<MinuteAggregate> minutes;
  ASSERT_TRUE(store->reader().ReadMeterMinutes("m1", kStart, kStart + 7200000, &minutes, &error));
  ASSERT_FALSE(minutes.empty());
  EXPECT_EQ(minutes.front().minuteMs, kStart);  // the aggregates of the same hour stayed
  StoreReach reach;
  ASSERT_TRUE(store->reader().Reach(&reach, &error)) << error;
  EXPECT_GT(reach.rawMs, kStart + 60000);  // each tier's reach: the raw polls' the shortest
  EXPECT_LE(reach.rawMs, oldestRaw);
  EXPECT_EQ(reach.minuteMs, kStart);
  EXPECT_EQ(reach.intervalMs, kStart - kStart % (15 * 60000));
  std::vector<StoredPoll> polls;
  ASSERT_TRUE(store->reader().ReadAfter(0, 1, &polls, &error));
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_GT(polls[0].position, 1);  // the gap tells the polls that went
}

TEST_F(StoreTest, ASecondWriterIsRefusedByName) {
  std::string error, notice;
  auto first = Make();
  ASSERT_TRUE(first->Open(&error, &notice)) << error;
  auto second = Make();
  EXPECT_FALSE(second->Open(&error, &notice));
  EXPECT_NE(error.find(path_ + ": in use by another writer (gateway test, pid " +
                       std::to_string(getpid())),
            std::string::npos)
      << error;
  first.reset();
  EXPECT_TRUE(second->Open(&error, &notice)) << error;
}

TEST_F(StoreTest, ANewerSchemaIsRefusedAndKept) {
  std::string error, notice;
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(&error, &notice));
    Database db;
    ASSERT_TRUE(db.Open(path_, SQLITE_OPEN_READWRITE, &error));
    ASSERT_TRUE(db.Exec("PRAGMA user_version = 7", &error));
  }
  auto store = Make();
  EXPECT_FALSE(store->Open(&error, &notice));
  EXPECT_EQ(error, path_ + ": schema version 7 is newer than this kt58's 1; a newer kt58 wrote it");
  StoreReader reader;
  EXPECT_FALSE(reader.Open(path_, true, &error));
  EXPECT_NE(error.find("schema version 7"), std::string::npos);
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(StoreTest, ABrokenFileIsMovedAsideWithItsTime) {
  fs::create_directories(root_ + "/site");
  std::ofstream(path_) << std::string(8192, 'x');
  auto store = Make();
  std::string error, notice;
  ASSERT_TRUE(store->Open(&error, &notice)) << error;
  EXPECT_NE(notice.find("moved aside as " + path_ + ".corrupt-"), std::string::npos) << notice;
  size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(root_ + "/site")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("store.sqlite.corrupt-", 0) == 0 && name.size() == 37) {
      ++aside;
      EXPECT_EQ(fs::file_size(entry.path()), 8192u);  // kept whole
    }
  }
  EXPECT_EQ(aside, 1u);
  Feed(store.get(), 0, 10);
}

TEST_F(StoreTest, AReadOnlyFileIsRefusedAndARreadOnlyReaderReads) {
  std::string error, notice;
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(&error, &notice));
    Feed(store.get(), 0, 70);
  }
  if (geteuid() == 0) GTEST_SKIP() << "root writes a read-only file";
  chmod(path_.c_str(), 0400);
  auto store = Make();
  EXPECT_FALSE(store->Open(&error, &notice));
  EXPECT_EQ(error, path_ + ": the file is read-only");
  StoreReader reader;
  ASSERT_TRUE(reader.Open(path_, true, &error)) << error;
  std::vector<StoredPoll> polls;
  ASSERT_TRUE(reader.ReadPolls("m2", kStart, kStart + 70000, &polls, &error)) << error;
  EXPECT_EQ(polls.size(), 70u);
  EXPECT_FALSE(reader.SaveCursor("central", 1, &error));
}

}  // namespace
}  // namespace store
