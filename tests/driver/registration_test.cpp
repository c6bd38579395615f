// The class registration: the five HKEY_CLASSES_ROOT entries, their order, which of them a
// second registration keeps, how a failing write ends a set, and the module path's forms.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "driver/class_factory.h"
#include "driver/guids.h"
#include "tests/driver/driver_fixture.h"

namespace {

// Runs the class registration against a fake registry that lists attempted writes in order and
// keeps the entries that succeeded, so sequence and outcome are checked separately. The entries
// form two sets: the first two are written only when absent, the other three every time. A refused
// write stops whatever would follow, and the module path must be known before anything is written.
const char kProgId[] = "KT58_2M.KT58_2MAccess";
// The same text as kProgId, but used as a key; kProgId is the value stored under it.
const char kProgIdKey[] = "KT58_2M.KT58_2MAccess";
const char kClsidKey[] = "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}";
const char kProgIdClsidKey[] = "KT58_2M.KT58_2MAccess\\CLSID";
const char kClsidProgIdKey[] = "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}\\ProgID";
const char kServerKey[] = "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}\\InProcServer32";

using Entries = std::map<std::string, std::string>;

class RegistrationTest : public DriverFixture {
 protected:
  bool Register() { return RegisterServerClass(CLSID_KT58_2MAccess, kProgId); }
  // The server path is a parameter because it may be the short or the long form. A map ignores
  // order, which the tests check through attempts.
  static Entries Expected(const std::string& server) {
    return {{kProgIdKey, kProgId},
            {kClsidKey, kProgId},
            {kProgIdClsidKey, "{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}"},
            {kClsidProgIdKey, kProgId},
            {kServerKey, server}};
  }
};

TEST_F(RegistrationTest, FirstRegistrationWritesTheFiveEntriesInOrder) {
  EXPECT_EQ(CClassFactory::UpdateRegistryAll(TRUE), TRUE);
  EXPECT_EQ(registry_.attempts, (std::vector<std::string>{kProgIdKey, kClsidKey, kProgIdClsidKey,
                                                          kClsidProgIdKey, kServerKey}));
  EXPECT_EQ(registry_.classes, Expected(paths_.shortForm));
}

TEST_F(RegistrationTest, SecondRegistrationKeepsTheFirstTwoAndRewritesTheRest) {
  ASSERT_TRUE(Register());
  registry_.classes[kProgIdKey] = "changed by somebody";
  // An empty value still counts as present: the first set is kept for existing, not for what it
  // holds.
  registry_.classes[kClsidKey] = "";
  registry_.classes[kProgIdClsidKey] = "{00000000-0000-0000-0000-000000000000}";
  registry_.classes[kServerKey] = "C:\\OLD\\KT58_2M.dll";
  // One entry of the second set is missing and two are wrong, so both creating and overwriting are
  // covered.
  registry_.classes.erase(kClsidProgIdKey);
  registry_.attempts.clear();

  EXPECT_TRUE(Register());
  EXPECT_EQ(registry_.attempts,
            (std::vector<std::string>{kProgIdClsidKey, kClsidProgIdKey, kServerKey}));
  EXPECT_EQ(registry_.classes[kProgIdKey], "changed by somebody");
  EXPECT_EQ(registry_.classes[kClsidKey], "");
  EXPECT_EQ(registry_.classes[kProgIdClsidKey], "{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}");
  EXPECT_EQ(registry_.classes[kClsidProgIdKey], kProgId);
  EXPECT_EQ(registry_.classes[kServerKey], paths_.shortForm);
}

struct FailureCase {
  const char* name;
  bool firstSetPresent;            // entries 1 and 2 exist already
  int failFromAttempt;             // the first refused write
  std::vector<std::string> tried;  // every write attempted
};

TEST_F(RegistrationTest, AFailingWriteEndsItsSetAndTheRegistration) {
  // In the last row the two kept entries cause no attempt, so attempt 0 is already the first write
  // of the second set.
  const std::vector<FailureCase> cases = {
      {"first write", false, 0, {kProgIdKey}},
      {"second write", false, 1, {kProgIdKey, kClsidKey}},
      {"first of the second set", false, 2, {kProgIdKey, kClsidKey, kProgIdClsidKey}},
      {"last write",
       false,
       4,
       {kProgIdKey, kClsidKey, kProgIdClsidKey, kClsidProgIdKey, kServerKey}},
      {"kept entries, then a refusal", true, 0, {kProgIdClsidKey}},
  };
  for (const FailureCase& c : cases) {
    registry_.classes.clear();
    if (c.firstSetPresent) registry_.classes = {{kProgIdKey, "x"}, {kClsidKey, "y"}};
    registry_.attempts.clear();
    registry_.failFromAttempt = c.failFromAttempt;
    EXPECT_FALSE(Register()) << c.name;
    EXPECT_EQ(registry_.attempts, c.tried) << c.name;
    // Nothing is rolled back: entries written before the refusal stay. A refusal at attempt 2
    // leaves 2 entries; two kept entries and a refusal at 0 also leave 2.
    EXPECT_EQ(registry_.classes.size(), (c.firstSetPresent ? 2u : 0u) + c.failFromAttempt)
        << c.name;
  }
}

TEST_F(RegistrationTest, ServerPathFallsBackToTheLongForm) {
  // Without a short form, the full module path is stored and registration still succeeds.
  paths_.shortWorks = false;
  EXPECT_TRUE(Register());
  EXPECT_EQ(registry_.classes[kServerKey], paths_.module);
}

TEST_F(RegistrationTest, UnknownModulePathWritesNothing) {
  // The path belongs to the fifth entry, yet its absence prevents the first four as well.
  paths_.moduleKnown = false;
  EXPECT_FALSE(Register());
  EXPECT_TRUE(registry_.attempts.empty());
}

TEST_F(RegistrationTest, UpdateWithFalseWritesNothing) {
  // FALSE is answered with success although nothing was done.
  EXPECT_EQ(CClassFactory::UpdateRegistryAll(FALSE), TRUE);
  EXPECT_TRUE(registry_.attempts.empty());
}

TEST(ClassIdTextTest, BracedUpperCaseWithEveryDigitKept) {
  // The third row checks zero padding in every field: 0x00ef becomes 00EF and the byte 0x0b
  // becomes 0B. The eight trailing bytes split into two and six, giving 0BC0-01020DE0FF0F.
  const std::pair<CLSID, const char*> cases[] = {
      {CLSID_KT58_2MAccess, "{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}"},
      {GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {{0x0000abcd, 0x00ef, 0x000a, {0x0b, 0xc0, 0x01, 0x02, 0x0d, 0xe0, 0xff, 0x0f}},
       "{0000ABCD-00EF-000A-0BC0-01020DE0FF0F}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatClassId(c.first), c.second);
}

}  // namespace
