// The tool's requests, against a recording stand-in of the driver interface: tags join the
// blocks the driver accepts them for, each block's pointer list is a well-formed chain of real
// nodes, and every outcome of ReadDevice reaches the tags' validity.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "contract/device_driver.h"
#include "tests/fakes/stub_device_driver.h"
#include "tools/poll/poll_plan.h"

namespace {

// ReadMode: what the stand-in's ReadDevice does.
enum class ReadMode { kValues, kMarkBad, kFail };

// RecordingDriver: knows registers "R0".."R28"; joins a tag to a block of the same group of
// ten registers; ReadDevice checks and records the list, then acts by its mode.
class RecordingDriver final : public fakes::StubDeviceDriver {
 public:
  ReadMode mode = ReadMode::kValues;
  int failGroup = -1;                       // blocks of this group of ten fail whatever the mode
  std::vector<std::vector<int32_t>> reads;  // per ReadDevice call: the listed register indexes
  std::vector<PollBlock> blocks;            // per ReadDevice call: the block as passed

  int32_t STDMETHODCALLTYPE ParseRegisterAddress(const TagAddressSpec* spec,
                                                 TagAddress* address) override {
    if (std::strcmp(spec->deviceType, "KT58_2M") != 0 || spec->typeFlags != 0x0080) return 0;
    if (spec->addressText[0] != 'R') return 0;
    const int index = std::atoi(spec->addressText + 1);
    if (index < 0 || index > 28) return 0;
    address->registerIndex = index;
    address->subNumber = 0;
    return 1;
  }

  int32_t STDMETHODCALLTYPE CanJoinRequest(const PollBlock* block,
                                           const TagAddress* address) override {
    return block->deviceAddress == address->deviceAddress &&
           block->type / 10 == address->registerIndex / 10;
  }

  int32_t STDMETHODCALLTYPE ReadDevice(const PollBlock* block) override {
    blocks.push_back(*block);
    reads.push_back(WalkList(block->tagList));
    if (mode == ReadMode::kFail || block->type / 10 == failGroup) return 0;
    for (const PtrListNode* node = block->tagList.pNodeHead; node != nullptr; node = node->pNext) {
      TagItem* item = static_cast<TagItem*>(node->data);
      if (mode == ReadMode::kMarkBad) item->status = 0;
      if (mode == ReadMode::kValues) item->value = static_cast<float>(item->registerIndex) + 0.5f;
    }
    return 1;
  }

  // WalkList: the indexes in list order, checking the links, the tail and the count.
  static std::vector<int32_t> WalkList(const PtrListLayout& list) {
    std::vector<int32_t> indexes;
    const PtrListNode* previous = nullptr;
    for (const PtrListNode* node = list.pNodeHead; node != nullptr; node = node->pNext) {
      EXPECT_EQ(node->pPrev, previous);
      indexes.push_back(static_cast<const TagItem*>(node->data)->registerIndex);
      previous = node;
    }
    EXPECT_EQ(list.pNodeTail, previous);
    EXPECT_EQ(list.nCount, static_cast<int32_t>(indexes.size()));
    return indexes;
  }
};

void AddAll(PollPlan* plan, const std::vector<int>& rows) {
  for (int row : rows) ASSERT_TRUE(plan->AddRegister("R" + std::to_string(row))) << row;
}

TEST(PollPlanTest, TagsJoinTheFirstBlockThatTakesThemInListOrder) {
  RecordingDriver driver;
  PollPlan plan(&driver, 7);
  AddAll(&plan, {0, 15, 3, 27, 16, 9});
  EXPECT_EQ(plan.blockCount(), 3u);
  EXPECT_EQ(plan.Poll(), PollOutcome::kValues);
  const std::vector<std::vector<int32_t>> expected = {{0, 3, 9}, {15, 16}, {27}};
  EXPECT_EQ(driver.reads, expected);
}

TEST(PollPlanTest, ABlockIsARequestOfItsFirstTag) {
  RecordingDriver driver;
  PollPlan plan(&driver, 7);
  AddAll(&plan, {15, 16});
  plan.Poll();
  ASSERT_EQ(driver.blocks.size(), 1u);
  const PollBlock& block = driver.blocks[0];
  EXPECT_STREQ(block.deviceName, "KT58_2M");
  EXPECT_EQ(block.deviceAddress, 7);
  EXPECT_EQ(block.type, 15);
  EXPECT_EQ(block.rw, 0);
}

TEST(PollPlanTest, AllTwentyNineRegistersOfOneMeterShareOneRequestWhenTheDriverSaysSo) {
  RecordingDriver driver;
  PollPlan plan(&driver, 1);
  std::vector<int> rows;
  for (int row = 0; row < 10; ++row) rows.push_back(row);
  AddAll(&plan, rows);
  EXPECT_EQ(plan.blockCount(), 1u);
  plan.Poll();
  EXPECT_EQ(driver.reads.at(0).size(), 10u);
}

TEST(PollPlanTest, ARefusedNameAddsNoTag) {
  RecordingDriver driver;
  PollPlan plan(&driver, 1);
  EXPECT_FALSE(plan.AddRegister("X1"));
  EXPECT_FALSE(plan.AddRegister("R29"));
  EXPECT_TRUE(plan.tags().empty());
  EXPECT_EQ(plan.blockCount(), 0u);
}

TEST(PollPlanTest, OutcomesReachTheTags) {
  // clang-format off
  const struct {
    ReadMode mode;
    PollOutcome outcome;
    bool valid;
  } kCases[] = {
      {ReadMode::kValues, PollOutcome::kValues, true},
      {ReadMode::kMarkBad, PollOutcome::kRejected, false},
      {ReadMode::kFail, PollOutcome::kNoAnswer, false},
  };
  // clang-format on
  for (const auto& entry : kCases) {
    RecordingDriver driver;
    driver.mode = entry.mode;
    PollPlan plan(&driver, 1);
    AddAll(&plan, {3, 21});
    EXPECT_EQ(plan.Poll(), entry.outcome);
    for (const PlannedTag& tag : plan.tags()) EXPECT_EQ(tag.valid, entry.valid) << tag.name;
  }
}

TEST(PollPlanTest, EveryPollMarksTheTagsValidFirstAsAHostDoes) {
  RecordingDriver driver;
  PollPlan plan(&driver, 1);
  AddAll(&plan, {3});
  driver.mode = ReadMode::kMarkBad;
  EXPECT_EQ(plan.Poll(), PollOutcome::kRejected);
  driver.mode = ReadMode::kValues;
  EXPECT_EQ(plan.Poll(), PollOutcome::kValues);
  EXPECT_TRUE(plan.tags()[0].valid);
  EXPECT_EQ(plan.tags()[0].item.status, 1);
  EXPECT_FLOAT_EQ(plan.tags()[0].item.value, 3.5f);
}

TEST(PollPlanTest, OneFailedBlockFailsThePollAndOnlyItsTags) {
  RecordingDriver driver;
  driver.failGroup = 0;
  PollPlan plan(&driver, 1);
  AddAll(&plan, {1, 11});
  EXPECT_EQ(plan.Poll(), PollOutcome::kNoAnswer);
  EXPECT_EQ(driver.reads.size(), 2u);  // the block after the failed one is still read
  EXPECT_FALSE(plan.tags()[0].valid);
  EXPECT_TRUE(plan.tags()[1].valid);
}

}  // namespace
