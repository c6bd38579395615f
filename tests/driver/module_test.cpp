// The module's exports and the class factory: handing out the factory, creating objects
// (and refusing to), the server lock, when the module may be unloaded, and what registration
// and unregistration do to the registry and the host's device library, and what they answer.
#include <map>
#include <string>

#include "driver/class_factory.h"
#include "driver/guids.h"
#include "driver/module.h"
#include "tests/driver/driver_fixture.h"
#include "tests/fakes/fake_registry.h"
#include "tests/registration/library_bytes.h"

namespace {

// Exercises the module's exported functions and its class factory against fakes, so that reference
// counts, live objects, server locks and registry writes can be read back. Each fixture test
// begins by taking the factory through DllGetClassObject and ends by giving it back; a reference,
// object or lock left over makes the unload check of the next test fail. The registration tests
// run on a fake registry, some of them with a temporary device library as well. The class id here
// differs from the driver's in its last byte alone, 0x40 against 0x4F, so a comparison that
// stopped short would accept it.
const CLSID kOtherClsid = {
    0x13AA5A8B, 0x291C, 0x4145, {0x8B, 0xDB, 0xD7, 0x21, 0xE9, 0xAE, 0xCD, 0x40}};

// OuterObject: an outer object offering aggregation; the driver must not call it.
class OuterObject final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override {
    // The comma operator counts the call before yielding the answer, so even a refused query shows
    // in calls.
    return ++calls, E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++calls, 1; }
  ULONG STDMETHODCALLTYPE Release() override { return ++calls, 1; }
  int calls = 0;
};

class ModuleTest : public DriverFixture {
 protected:
  // The unload check has to come before DllGetClassObject, because the reference taken there makes
  // DllCanUnloadNow answer S_FALSE. If an assertion fails here, the test body is skipped but
  // TearDown still runs, with factory_ possibly null.
  void SetUp() override {
    ModuleInit();
    ASSERT_EQ(DllCanUnloadNow(), S_OK) << "a previous test left something alive";
    void* object = nullptr;
    ASSERT_EQ(DllGetClassObject(CLSID_KT58_2MAccess, IID_IClassFactory, &object), S_OK);
    factory_ = static_cast<IClassFactory*>(object);
  }
  void TearDown() override {
    if (factory_ != nullptr) factory_->Release();
  }
  // An owned reference. A test that releases it early must set it to null, or TearDown releases it
  // a second time.
  IClassFactory* factory_ = nullptr;
};

struct ClassObjectCase {
  const char* name;
  const CLSID* clsid;
  const IID* iid;
  HRESULT result;
};

// The last two rows ask for an interface the factory does have, so their failure can only come
// from the class id. The IDispatch row is the reverse: right class, wrong interface, and a
// different error code.
const ClassObjectCase kClassObjects[] = {
    {"factory", &CLSID_KT58_2MAccess, &IID_IClassFactory, S_OK},
    {"factory's IUnknown", &CLSID_KT58_2MAccess, &IID_IUnknown, S_OK},
    {"factory has no IDispatch", &CLSID_KT58_2MAccess, &IID_IDispatch, E_NOINTERFACE},
    {"another class", &kOtherClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    {"the null class", &GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
};

TEST_F(ModuleTest, GetClassObjectServesOnlyTheDriverClass) {
  for (const ClassObjectCase& c : kClassObjects) {
    // Starts as a non-null pointer, so finding null after a failure proves that the call cleared
    // it.
    void* object = &object;
    EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &object), c.result) << c.name;
    // Success must return the very object the fixture holds: there is one shared factory, and its
    // IUnknown has the same address as its IClassFactory.
    EXPECT_EQ(object == factory_, c.result == S_OK) << c.name;
    if (c.result != S_OK) {
      EXPECT_EQ(object, nullptr) << c.name;
    }
    // Each successful row adds a reference; keeping it would leave the factory held after the
    // test.
    if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(DllGetClassObject(CLSID_KT58_2MAccess, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleTest, FactoryCountStartsAtTheStaticOneAndNeverGoesBelow) {
  // The fixture holds one reference beside the module's own.
  EXPECT_EQ(factory_->AddRef(), 3u);
  // Counting down from 3 (module, fixture, this test) gives 2 and then 1. The third release is one
  // too many, and the count stays at 1 instead of reaching 0.
  EXPECT_EQ(factory_->Release(), 2u);
  EXPECT_EQ(factory_->Release(), 1u);
  EXPECT_EQ(factory_->Release(), 1u);
  // The fixture's reference is already gone, so TearDown must not release it again.
  factory_ = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

struct CreateCase {
  const char* name;
  bool withOuter;
  const IID* iid;
  HRESULT result;
};

// COM lets an aggregating caller ask for IUnknown only. The last row does just that and is still
// refused, which shows that the outer object itself is the reason, not the interface asked for.
const CreateCase kCreates[] = {
    {"driver interface", false, &IID_IDeviceDriver, S_OK},
    {"IUnknown", false, &IID_IUnknown, S_OK},
    {"IDispatch", false, &IID_IDispatch, S_OK},
    {"automation interface", false, &IID_IKT58_2MAccess, S_OK},
    {"not served", false, &IID_IClassFactory, E_NOINTERFACE},
    {"aggregation", true, &IID_IDeviceDriver, CLASS_E_NOAGGREGATION},
    {"aggregation asking IUnknown", true, &IID_IUnknown, CLASS_E_NOAGGREGATION},
};

TEST_F(ModuleTest, CreateInstanceLeavesTheCallerTheOnlyReferenceOrNoObject) {
  for (const CreateCase& c : kCreates) {
    OuterObject outer;
    // Compared as a difference, so each row is judged by what its own call added or left behind.
    LONG before = ModuleObjectCount();
    void* object = &object;
    EXPECT_EQ(factory_->CreateInstance(c.withOuter ? &outer : nullptr, *c.iid, &object), c.result)
        << c.name;
    EXPECT_EQ(outer.calls, 0) << c.name;
    // An unsupported interface must leave no half-made object: the module count is back where it
    // was and no atom registration remains.
    if (c.result != S_OK) {
      EXPECT_EQ(object, nullptr) << c.name;
      EXPECT_EQ(ModuleObjectCount(), before) << c.name;
      EXPECT_EQ(AtomRegistrations(), 0) << c.name;
      continue;
    }
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_EQ(ModuleObjectCount(), before + 1) << c.name;
    IUnknown* unknown = static_cast<IUnknown*>(object);
    // AddRef answering 2 shows that creation left exactly one reference with the caller. The two
    // releases then give 1 and 0, and the object leaves the module count with the last one.
    EXPECT_EQ(unknown->AddRef(), 2u) << c.name;
    EXPECT_EQ(unknown->Release(), 1u) << c.name;
    EXPECT_EQ(unknown->Release(), 0u) << c.name;
    EXPECT_EQ(ModuleObjectCount(), before) << c.name;
  }
}

TEST_F(ModuleTest, CreateInstanceWithoutAnOutputAddressCreatesNothing) {
  EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IDeviceDriver, nullptr), E_POINTER);
  EXPECT_EQ(ModuleObjectCount(), 0);
  // The fake atom table hands out 0xC001 to its first text: no object registered the name.
  EXPECT_EQ(fake_.atoms.Add("probe"), 0xC001);
}

// Needs no fixture: the factory is a local object built on a class whose create function returns
// null, which stands in for an allocation that failed.
TEST(ClassFactoryTest, FailedAllocationIsOutOfMemory) {
  // The cast gives the lambda the return type CComTarget*; a bare nullptr would make it
  // std::nullptr_t, which does not fit the function pointer.
  static const RuntimeClass failing = {"Failing", [] { return static_cast<CComTarget*>(nullptr); }};
  CClassFactory factory(CLSID_KT58_2MAccess, &failing, FALSE, "Failing.Class");
  void* object = &object;
  EXPECT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, &object), E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
}

// Takes the three things that keep the module loaded, a factory reference, a live object and a
// server lock, and gives them back one at a time. S_OK may return only after the last.
TEST_F(ModuleTest, CanUnloadOnlyWhenNothingIsHeld) {
  factory_->Release();
  factory_ = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  void* object = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_KT58_2MAccess, IID_IClassFactory, &object), S_OK);
  IClassFactory* factory = static_cast<IClassFactory*>(object);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "factory held";

  IDeviceDriver* driver = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDeviceDriver, reinterpret_cast<void**>(&driver)),
            S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // The answer 1 is the module's own reference: neither the object nor the lock counts as a
  // reference to the factory. It also keeps the pointer usable for LockServer(FALSE) below.
  EXPECT_EQ(factory->Release(), 1u);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "object alive and lock held";
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "lock held";
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

struct RegisterCase {
  const char* name;
  int failFromAttempt;  // the first refused write of a class entry; -1 none
  bool moduleKnown;     // the module's own file name can be had
  HRESULT result;
  size_t attempts;  // class entries tried
};

// Attempts are numbered from 0 and the refused one is counted too, so a refusal at 4 gives 5
// attempts. An unknown module path gives 0, since the path is needed before the first write.
const RegisterCase kRegisterCases[] = {
    {"every entry written", -1, true, S_OK, 5},
    {"first entry refused", 0, true, SELFREG_E_CLASS, 1},
    {"second entry refused", 1, true, SELFREG_E_CLASS, 2},
    {"first of the second set refused", 2, true, SELFREG_E_CLASS, 3},
    {"server path refused", 4, true, SELFREG_E_CLASS, 5},
    {"module path unknown", -1, false, SELFREG_E_CLASS, 0},
};

TEST_F(ModuleTest, RegistrationAnswersSelfregClassWhenAClassEntryIsNotWritten) {
  for (const RegisterCase& c : kRegisterCases) {
    // The fakes are shared by all rows, so entries, attempts and both switches are set anew for
    // each.
    registry_.classes.clear();
    registry_.attempts.clear();
    registry_.failFromAttempt = c.failFromAttempt;
    paths_.moduleKnown = c.moduleKnown;
    EXPECT_EQ(DllRegisterServer(), c.result) << c.name;
    EXPECT_EQ(registry_.attempts.size(), c.attempts) << c.name;
  }
}

// LibraryHost: a host installation whose "InstallPath" names a temporary folder with the
// device library, and a registry that refuses class entries when asked to.
class LibraryHost {
 public:
  // Creates the folders but no library file; a test that wants one writes it to the path in
  // library. The executable gets a folder of its own, apart from the install folder.
  LibraryHost() {
    const std::string sep(1, platform::System().paths->Separator());
    const std::string install = tmp_.MakeDir("install");
    library = install + sep + "rawdev.lib";
    paths_.executable = tmp_.MakeDir("host") + sep + "host.exe";
    registry.SetMachineValue("SoftWare\\Talvon", "InstallPath", install);
  }
  // Replaces two services in a copy and returns it. The copy points into this object, so the host
  // must outlive its use.
  platform::Services With(platform::Services services) {
    services.registry = &registry;
    services.paths = &paths_;
    return services;
  }
  std::string library;
  fakes::FakeRegistry registry;

 private:
  regtest::TempDir tmp_;
  fakes::FakePaths paths_;
};

TEST_F(ModuleTest, EveryOutcomeOfTheLibraryUpdateKeepsTheClassAnswer) {
  // Another driver's device of our name: the library is left alone, with the message box.
  const std::string foreign =
      regtest::Pattern(512, 1) + regtest::Slot("KT58_2M", regtest::kOtherClsid, 2);
  const std::pair<const char*, std::string> libraries[] = {
      {"library added to", regtest::Pattern(512, 1)},
      {"name taken", foreign},
      {"no library", ""},
  };
  // Runs all six combinations, since the class entries and the library are handled independently:
  // the answer follows the class entries alone, whatever happens to the library.
  for (bool refused : {false, true}) {
    for (const auto& [name, bytes] : libraries) {
      SCOPED_TRACE(std::string(name) + (refused ? ", class entries refused" : ""));
      LibraryHost host;
      if (!bytes.empty()) regtest::WriteBytes(host.library, bytes);
      host.registry.refuseClasses = refused;
      platform::ScopedServices withLibrary(host.With(platform::Current()));
      EXPECT_EQ(DllRegisterServer(), refused ? SELFREG_E_CLASS : S_OK);
      EXPECT_EQ(host.registry.classes.size(), refused ? 0u : 5u);
      if (bytes == foreign) {
        EXPECT_EQ(regtest::ReadBytes(host.library), foreign);
      }
      // Only the first library is 512 bytes long; the foreign one has a slot behind its pattern.
      // Our slot is appended even when the class entries were refused.
      if (bytes.size() == 512) {
        EXPECT_EQ(regtest::ReadBytes(host.library), bytes + regtest::OurSlot());
      }
    }
  }
}

TEST_F(ModuleTest, UnregistrationChangesNothing) {
  // One entry is planted so that a deletion would show, while the empty attempts list rules out
  // writes.
  registry_.classes["KT58_2M.KT58_2MAccess"] = "KT58_2M.KT58_2MAccess";
  auto before = registry_.classes;
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_TRUE(registry_.attempts.empty());
  EXPECT_EQ(registry_.classes, before);
}

TEST_F(ModuleTest, UnregistrationLeavesTheDeviceLibraryByteForByte) {
  // The host's "InstallPath" names a temporary folder that holds the device library.
  regtest::TempDir tmp;
  const std::string sep(1, platform::System().paths->Separator());
  const std::string install = tmp.MakeDir("install");
  const std::string library = install + sep + "rawdev.lib";
  fakes::FakeRegistry registry;
  fakes::FakePaths paths;
  paths.executable = tmp.MakeDir("host") + sep + "host.exe";
  registry.SetMachineValue("SoftWare\\Talvon", "InstallPath", install);
  platform::Services services = platform::Current();
  services.registry = &registry;
  services.paths = &paths;
  platform::ScopedServices withLibrary(services);

  // Our record with a tail that a registration would rewrite, between two other drivers' slots.
  const std::string before = regtest::Pattern(512, 1) +
                             regtest::Slot("DEV_ONE", regtest::kOtherClsid, 2) +
                             regtest::Slot("KT58_2M", regtest::kOurClsid, 3) +
                             regtest::Slot("DEV_TWO", regtest::kOtherClsid, 4);
  regtest::WriteBytes(library, before);
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(regtest::ReadBytes(library), before);
  EXPECT_TRUE(registry.classes.empty());
  // Unregistration does not even look up the install path, so it has no way to the library.
  EXPECT_EQ(registry.machineQueries, 0);
  EXPECT_TRUE(fake_.logger.lines.empty());
  EXPECT_TRUE(fake_.dialogs.shown.empty());

  // The same setting leads a registration to the library: it rewrites our slot whole.
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const std::string registered = regtest::ReadBytes(library);
  // The pattern and each slot take 512 bytes, so our slot covers bytes 1024 to 1535; both
  // neighbours must come through unchanged.
  ASSERT_EQ(registered, before.substr(0, 1024) + regtest::OurSlot() + before.substr(1536));
  ASSERT_EQ(registry.classes.size(), 5u);

  // A stale server path, which a registration would rewrite, stays as it is too.
  int stale = 0;
  for (auto& entry : registry.classes) {
    if (entry.first.find("inprocserver32") == std::string::npos) continue;
    entry.second = "C:\\OLD\\KT58_2M.dll";
    ++stale;
  }
  // Guards the loop above: had its search matched no key, nothing would be stale and the checks
  // below would prove nothing.
  ASSERT_EQ(stale, 1);
  const std::map<std::string, std::string> classes = registry.classes, machine = registry.machine;
  // Taken after the registration, whose own lookups are not to be counted against the
  // unregistration.
  const int queries = registry.machineQueries;
  EXPECT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(regtest::ReadBytes(library), registered);
  EXPECT_EQ(registry.classes, classes);
  EXPECT_EQ(registry.machine, machine);
  EXPECT_EQ(registry.machineQueries, queries);
}

}  // namespace
