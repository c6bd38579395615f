// The system's atom service (the process's own table on POSIX, the global atom table under
// Windows): one atom per name, counted registrations, names compared without ASCII case.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

platform::Atoms& SystemAtoms() { return *platform::System().atoms; }

TEST(AtomsTest, SameNameSameAtomDifferentNameDifferentAtom) {
  platform::Atoms& atoms = SystemAtoms();
  const uint16_t first = atoms.Add("KT58_2M atoms test");
  const uint16_t again = atoms.Add("KT58_2M atoms test");
  const uint16_t other = atoms.Add("KT58_2M atoms test, other");
  EXPECT_GE(first, 0xC000);
  EXPECT_EQ(again, first);
  EXPECT_NE(other, first);
  EXPECT_GE(other, 0xC000);
  atoms.Delete(first);
  atoms.Delete(first);
  atoms.Delete(other);
}

TEST(AtomsTest, NamesDifferingOnlyInCaseShareTheAtom) {
  platform::Atoms& atoms = SystemAtoms();
  const uint16_t upper = atoms.Add("KT58_2M CASE TEST");
  EXPECT_EQ(atoms.Add("kt58_2m case test"), upper);
  atoms.Delete(upper);
  atoms.Delete(upper);
}

// Deleting one of two registrations leaves the name registered with the same atom.
TEST(AtomsTest, RegistrationsAreCounted) {
  platform::Atoms& atoms = SystemAtoms();
  const uint16_t first = atoms.Add("KT58_2M counted");
  const uint16_t second = atoms.Add("KT58_2M counted");
  atoms.Delete(second);
  const uint16_t third = atoms.Add("KT58_2M counted");
  EXPECT_EQ(third, first);
  atoms.Delete(first);
  atoms.Delete(third);
}

TEST(AtomsTest, RefusesNamesTheSystemRefuses) {
  platform::Atoms& atoms = SystemAtoms();
  EXPECT_EQ(atoms.Add(nullptr), 0);
  EXPECT_EQ(atoms.Add(std::string(256, 'n').c_str()), 0);
  const uint16_t longest = atoms.Add(std::string(255, 'n').c_str());
  EXPECT_GE(longest, 0xC000);
  atoms.Delete(longest);
}

TEST(AtomsTest, DeletingUnknownAtomsIsHarmless) {
  platform::Atoms& atoms = SystemAtoms();
  atoms.Delete(0);
  atoms.Delete(0xFFFF);
  const uint16_t atom = atoms.Add("KT58_2M after stray deletes");
  EXPECT_GE(atom, 0xC000);
  atoms.Delete(atom);
}

}  // namespace
