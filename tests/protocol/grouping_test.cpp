// Request grouping rules and the driver's own empty list.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "catalogue/error_codes.h"
#include "protocol/grouping.h"
#include "protocol/ptr_list.h"
#include "tests/protocol/meter_fixture.h"

namespace protocol_test {
namespace {

// The fields up to rw describe the block that is already open, the next three the tag that wants
// to join it, and expected is 1 when it may.
struct JoinCase {
  const char* label;
  const char* deviceName;
  int32_t blockAddress;
  int32_t type;
  int32_t start;
  uint16_t rw;
  int32_t tagAddress;
  int32_t registerIndex;
  // Unsigned, while the block's start is signed; the two match by bit pattern, so start -1 pairs
  // with 0xFFFFFFFF.
  uint32_t subNumber;
  int32_t expected;
};

// A different meter address refuses the tag first of all. With rw equal to 1, start must match the
// sub number, and type and index do not matter. Any other rw follows the read rules: a known
// device with a type from 0 to 28 takes any index, even 29 or -1; outside that range the index
// must equal the type; an unknown or absent name takes the tag.
const JoinCase kJoinCases[] = {
    {"read: another meter", "KT58_2M", 3, 0, 0, 0, 4, 0, 0, 0},
    {"write: another meter", "KT58_2M", 3, 0, 7, 1, 4, 0, 7, 0},
    {"type 0, index 0", "KT58_2M", 3, 0, 0, 0, 3, 0, 0, 1},
    {"type 0, index 28", "KT58_2M", 3, 0, 0, 0, 3, 28, 0, 1},
    {"type 0, index 29", "KT58_2M", 3, 0, 0, 0, 3, 29, 0, 1},
    {"type 0, index -1", "KT58_2M", 3, 0, 0, 0, 3, -1, 0, 1},
    {"type 28, index 5", "KT58_2M", 3, 28, 0, 0, 3, 5, 0, 1},
    {"type 29, index 5", "KT58_2M", 3, 29, 0, 0, 3, 5, 0, 0},
    {"type -1, index 5", "KT58_2M", 3, -1, 0, 0, 3, 5, 0, 0},
    {"type 29, index 29", "KT58_2M", 3, 29, 0, 0, 3, 29, 0, 1},
    {"type -1, index -1", "KT58_2M", 3, -1, 0, 0, 3, -1, 0, 1},
    {"unknown name, type 29", "OTHER", 3, 29, 0, 0, 3, 5, 0, 1},
    {"no name, type 29", nullptr, 3, 29, 0, 0, 3, 5, 0, 1},
    {"name in lower case", "kt58_2m", 3, 29, 0, 0, 3, 5, 0, 0},
    {"write start 7, sub 7", "KT58_2M", 3, 29, 7, 1, 3, 5, 7, 1},
    {"write start 7, sub 0", "KT58_2M", 3, 0, 7, 1, 3, 0, 0, 0},
    {"write start -1, sub all bits", "KT58_2M", 3, 0, -1, 1, 3, 0, 0xFFFFFFFFu, 1},
    {"rw 2 by the read rules, type 0", "KT58_2M", 3, 0, 7, 2, 3, 5, 0, 1},
    {"rw 2 by the read rules, type 29", "KT58_2M", 3, 29, 7, 2, 3, 5, 7, 0},
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.label; }

class CanJoinRequestTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(CanJoinRequestTest, Rules) {
  const JoinCase& c = GetParam();
  PollBlock block{};
  block.deviceName = c.deviceName;
  block.deviceAddress = c.blockAddress;
  block.type = c.type;
  block.start = c.start;
  block.rw = c.rw;
  // The initialiser follows the member order of TagAddress: meter address, register index, sub
  // number.
  const TagAddress address{c.tagAddress, c.registerIndex, c.subNumber};
  EXPECT_EQ(CanJoinRequest(&block, &address), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tags, CanJoinRequestTest, ::testing::ValuesIn(kJoinCases),
                         [](const ::testing::TestParamInfo<JoinCase>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(CanJoinRequest, NullRecordsCannotJoin) {
  PollBlock block{};
  block.deviceName = "KT58_2M";
  // The zeroed block has address 0 as well, so the pair would otherwise match and the refusals
  // come from the null pointer alone.
  const TagAddress address{0, 0, 0};
  EXPECT_EQ(CanJoinRequest(nullptr, &address), 0);
  EXPECT_EQ(CanJoinRequest(&block, nullptr), 0);
}

TEST(PtrList, EmptyListInTheHostLayoutUntilDestroyed) {
  PtrListLayout storage;
  // The fill pattern makes each check below meaningful: a field the constructor failed to set
  // would hold 0x5A bytes instead of a null or a zero.
  std::memset(&storage, 0x5A, sizeof storage);
  try {
    // The list lives in the caller's storage, which is declared outside the try block so that it
    // can still be inspected after the list is gone.
    PtrList list(storage, 10);
    EXPECT_EQ(storage.vtable, &kPtrListClass);
    EXPECT_EQ(storage.pNodeHead, nullptr);
    EXPECT_EQ(storage.pNodeTail, nullptr);
    EXPECT_EQ(storage.nCount, 0);
    EXPECT_EQ(storage.pNodeFree, nullptr);
    EXPECT_EQ(storage.pBlocks, nullptr);
    EXPECT_EQ(storage.nBlockSize, 10);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(storage.vtable, nullptr);  // destroyed on the way out
  EXPECT_EQ(storage.nBlockSize, 0);
}

}  // namespace
}  // namespace protocol_test
