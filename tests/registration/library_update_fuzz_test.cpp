// Drives the library update's fuzz target with a fixed seed: libraries of whole slots, with
// and without a tail, holding our name (any case, our CLSID or another's) at random slots among
// other devices, mutated bytewise; inputs that a campaign (scripts/fuzz library_update) found
// are kept in kFindings.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/registration/library_bytes.h"
#include "tests/registration/library_update_fuzz.h"

namespace regtest {
namespace {

bool UpdateFollowsModel(const std::string& bytes) {
  return RunLibraryUpdateInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

class LibraryMaker {
 public:
  explicit LibraryMaker(uint32_t seed) : random_(seed) {}

  std::string Make() {
    std::string bytes = Pattern(512, Byte());
    for (size_t slots = Below(6); slots > 0; --slots) bytes += RandomSlot();
    if (Below(3) == 0) bytes += Pattern(Below(512), Byte());
    for (size_t flips = Below(3) * Below(6); flips > 0 && !bytes.empty(); --flips) {
      bytes[Below(bytes.size())] = static_cast<char>(Byte());
    }
    if (Below(10) == 0) bytes.resize(Below(bytes.size() + 1));
    return bytes;
  }

 private:
  uint8_t Byte() { return static_cast<uint8_t>(random_()); }
  size_t Below(size_t n) { return n == 0 ? 0 : random_() % n; }

  std::string Name() {
    static const char* const kNames[] = {"KT58_2M", "kt58_2m", "Kt58_2M", "KT58_2M_X",
                                         "KT58_2",  "OTHER",   "",        "KT58_2M\0JUNK"};
    const size_t pick = Below(9);
    if (pick == 8) return std::string(33, 'K');
    return pick == 7 ? std::string(kNames[7], 12) : std::string(kNames[pick]);
  }

  std::string RandomSlot() { return Slot(Name(), Below(2) ? kOurClsid : kOtherClsid, Byte()); }

  std::mt19937 random_;
};

TEST(LibraryUpdateFuzz, RandomLibrariesFollowTheModel) {
  LibraryMaker maker(0x4B543538u);
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(UpdateFollowsModel(maker.Make())) << "library " << i;
}

struct Finding {
  const char* what;
  std::string bytes;
};

// kFindings: libraries at the edges of the format, and those that campaigns found.
std::vector<Finding> Findings() {
  const std::string header = Pattern(512, 1);
  return {
      {"empty", ""},
      {"one byte short of a header", Pattern(511, 2)},
      {"header only", header},
      {"header and a 511-byte tail", header + Pattern(511, 3)},
      {"ours, lower case, at slot 3", header + Slot("A", kOtherClsid, 4) + Slot("B", kOurClsid, 5) +
                                          Slot("kt58_2m", kOurClsid, 6)},
      {"taken at slot 1, ours at slot 2",
       header + Slot("KT58_2M", kOtherClsid, 7) + Slot("KT58_2M", kOurClsid, 8)},
      {"name filling its field", header + Slot(std::string(33, 'K'), kOurClsid, 9)},
      {"empty name in a slot", header + Slot("", kOurClsid, 10)},
  };
}

TEST(LibraryUpdateFuzz, Findings) {
  for (const Finding& finding : Findings())
    EXPECT_TRUE(UpdateFollowsModel(finding.bytes)) << finding.what;
}

}  // namespace
}  // namespace regtest
