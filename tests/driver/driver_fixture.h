// DriverFixture: the platform fakes every driver test runs over (fake clock and atoms, a
// capturing logger, an in-memory HKEY_CLASSES_ROOT and fixed module paths), and helpers to
// make driver objects the way the class factory does.
#pragma once

#include <gtest/gtest.h>

#include "driver/driver_object.h"
#include "tests/fakes/fake_com_registry.h"
#include "tests/fakes/fake_platform.h"

class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() : guard_(Services(fake_, registry_, paths_)) {}

  // NewObject: a new driver object with its count at 1, as its runtime class makes it.
  static CKT58_2MAccess* NewObject() {
    return static_cast<CKT58_2MAccess*>(CKT58_2MAccess::classCKT58_2MAccess.create());
  }

  int AtomRegistrations() const { return fake_.atoms.Registrations("KT58_2M"); }

  fakes::FakePlatform fake_;
  fakes::ClassesRegistry registry_;
  fakes::ModulePaths paths_;

 private:
  static platform::Services Services(fakes::FakePlatform& fake, fakes::ClassesRegistry& registry,
                                     fakes::ModulePaths& paths) {
    platform::Services services = fake.services;
    services.registry = &registry;
    services.paths = &paths;
    return services;
  }

  platform::ScopedServices guard_;
};
