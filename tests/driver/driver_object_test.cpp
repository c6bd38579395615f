// The driver object: the slot table's fixed answers and delegations, reference counting,
// interface lookup and identity, the automation part, the state after construction, the
// driver name's atom, and the port that the destruction closes.
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "catalogue/address_parser.h"
#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "driver/class_factory.h"
#include "driver/guids.h"
#include "log/driver_atom.h"
#include "tests/driver/driver_fixture.h"
#include "tests/fakes/scripted_serial_port.h"

namespace {

// kOtherIid: an interface the object does not serve.
const IID kOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each test gets one object with a single reference, owned by the fixture. A test that releases
// this reference itself must set object_ to null, or TearDown would release a destroyed object.
class DriverObjectTest : public DriverFixture {
 protected:
  // DriverInterface() adds no reference, so driver_ is borrowed and the count stays at the 1 that
  // NewObject gave.
  void SetUp() override {
    object_ = NewObject();
    ASSERT_NE(object_, nullptr);
    driver_ = object_->DriverInterface();
  }
  // Expecting 0 here also checks the test body: a reference it took and did not give back leaves
  // the count above 0.
  void TearDown() override {
    if (object_ != nullptr) {
      EXPECT_EQ(driver_->Release(), 0u);
    }
  }

  // Both parts share one count, so the reference that QueryInterface added can be given back
  // through driver_. The returned pointer is therefore borrowed and must not be released by the
  // caller.
  IDispatch* Automation() {
    void* part = nullptr;
    EXPECT_EQ(driver_->QueryInterface(IID_IDispatch, &part), S_OK);
    driver_->Release();
    return static_cast<IDispatch*>(part);
  }

  CKT58_2MAccess* object_ = nullptr;
  IDeviceDriver* driver_ = nullptr;
};

// One reserved slot of the driver interface, wrapped in a call with preset arguments so that slots
// of different signatures fit in one list.
struct FixedSlot {
  const char* name;
  std::function<int32_t(IDeviceDriver*)> call;
  int32_t answer;
};

// Built on the first call and then shared. The arguments mix zeros, negatives and large values, as
// the answers must not depend on them.
const std::vector<FixedSlot>& FixedSlots() {
  static const std::vector<FixedSlot> slots = {
      {"ReservedQuadA", [](IDeviceDriver* d) { return d->ReservedQuadA(1, -1, 0x7FFFFFFF, 9); }, 0},
      {"ReservedQuadB", [](IDeviceDriver* d) { return d->ReservedQuadB(-5, 0, 3, 1); }, 0},
      {"ReservedNullary", [](IDeviceDriver* d) { return d->ReservedNullary(); }, 1},
      {"ReservedTripleA", [](IDeviceDriver* d) { return d->ReservedTripleA(0, 0, 0); }, 1},
      {"ReservedTripleB", [](IDeviceDriver* d) { return d->ReservedTripleB(7, -7, 70); }, 1},
  };
  return slots;
}

TEST_F(DriverObjectTest, ReservedSlotsGiveTheirFixedAnswers) {
  for (const FixedSlot& slot : FixedSlots())
    EXPECT_EQ(slot.call(driver_), slot.answer) << slot.name;
}

// The count starts at 77 so that the written zero is visible. The second call passes null, which
// must be accepted and give the same text pointer.
TEST_F(DriverObjectTest, ReservedTextQueryWritesZeroOnlyThroughAGivenCount) {
  int32_t count = 77;
  const char* withCount = driver_->ReservedTextQuery(3, 4, &count);
  EXPECT_EQ(count, 0);
  const char* withoutCount = driver_->ReservedTextQuery(3, 4, nullptr);
  ASSERT_NE(withCount, nullptr);
  EXPECT_STREQ(withCount, "");
  EXPECT_EQ(withCount, withoutCount);  // one constant text
}

// Compares pointers, not characters: the object hands out the catalogue's own text for code -1.
// Closing without an open port counts as success.
TEST_F(DriverObjectTest, NewObjectHasTheFallbackErrorTextAndNoPort) {
  EXPECT_EQ(driver_->GetErrorText(), ErrorText(-1));
  EXPECT_EQ(driver_->ClosePort(), 1);
}

// The fixed answers, the error text and the error code are read again after each value, so a host
// value leaking into any of them shows up.
TEST_F(DriverObjectTest, SetHostValueChangesNoOtherAnswer) {
  const char* text = driver_->GetErrorText();
  for (int32_t value : {0, 1, -1, 0x7FFFFFFF}) {
    driver_->SetHostValue(value);
    for (const FixedSlot& slot : FixedSlots())
      EXPECT_EQ(slot.call(driver_), slot.answer) << slot.name;
    EXPECT_EQ(driver_->GetErrorText(), text);
    EXPECT_EQ(object_->m_nLastError, -1);
  }
}

// The slots are held against the free catalogue functions, not against literals. Index 28 is the
// last row, 29 the first without one, and 0xFFFFFFFF the largest index.
TEST_F(DriverObjectTest, CatalogueSlotsAnswerTheCatalogue) {
  RegisterTableRef table = {-1, nullptr};
  EXPECT_EQ(driver_->GetRegisterTable("kt58_2m", &table), 1);
  RegisterTableRef expected = LookupDeviceType("kt58_2m");
  EXPECT_EQ(table.registerCount, expected.registerCount);
  EXPECT_EQ(table.registers, expected.registers);
  for (uint32_t index : {0u, 28u, 29u, 0xFFFFFFFFu}) {
    EXPECT_EQ(driver_->GetRegisterDef("KT58_2M", index, 0), GetRegisterDef("KT58_2M", index))
        << index;
  }
  EXPECT_EQ(driver_->GetRegisterDef("OTHER", 0, 0), nullptr);
}

// The same texts go through the object and through a separate DriverState. Neither is reset
// between texts, so an error code that lingers from an earlier text has to linger in both. Equal
// starting values of -2 make an output that is left unwritten compare equal too.
TEST_F(DriverObjectTest, AddressSlotsWorkOnTheObjectsState) {
  DriverState reference;
  int32_t got = -2;
  int32_t want = -2;
  for (const char* text : {"17", "256", "", "x1"}) {
    EXPECT_EQ(driver_->ParseDeviceAddress(0, text, &got),
              ParseDeviceAddress(reference, text, &want))
        << text;
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(object_->m_nLastError, reference.m_nLastError) << text;
    EXPECT_EQ(driver_->GetErrorText(), GetErrorText(reference)) << text;
  }
}

// ThrowingSerialPort: every port operation throws, as a faulty platform layer might.
class ThrowingSerialPort final : public platform::SerialPort {
 public:
  platform::PortHandle Open(const char*) override { throw std::runtime_error("open"); }
  void SetupQueues(platform::PortHandle, uint32_t, uint32_t) override {
    throw std::runtime_error("queues");
  }
  bool ApplyLineSettings(platform::PortHandle, const platform::LineSettings&) override {
    throw std::runtime_error("line");
  }
  void SetEventMask(platform::PortHandle, uint32_t) override { throw std::runtime_error("mask"); }
  void Purge(platform::PortHandle, uint32_t) override { throw std::runtime_error("purge"); }
  void SetTimeouts(platform::PortHandle, const platform::CommTimeouts&) override {
    throw std::runtime_error("t");
  }
  uint32_t QueuedInput(platform::PortHandle) override { throw std::runtime_error("queued"); }
  bool Read(platform::PortHandle, uint8_t*, uint32_t, uint32_t*) override {
    throw std::runtime_error("read");
  }
  bool Write(platform::PortHandle, const uint8_t*, uint32_t, uint32_t*) override {
    throw std::runtime_error("write");
  }
  bool Close(platform::PortHandle) override { throw std::runtime_error("close"); }
  void WaitForInput(platform::PortHandle, const platform::InputWait&) override {
    throw std::runtime_error("wait");
  }
  uint32_t InputAge(platform::PortHandle) override { throw std::runtime_error("age"); }
};

// Each driver call has to turn the exception into its failure answer 0. An exception must not
// cross a COM interface, whose callers expect plain return values.
TEST_F(DriverObjectTest, NoExceptionFromTheLineReachesTheCaller) {
  ThrowingSerialPort port;
  // Starts from the services in force, so the fixture's clock, atoms, registry and paths stay and
  // only the serial port is replaced.
  platform::Services services = platform::Current();
  services.serial = &port;
  platform::ScopedServices guard(services);
  PortSettings settings = {};
  settings.timeout = 100;
  PollBlock block = {};
  block.deviceName = "KT58_2M";
  TagAddress address = {1, 0, 0};
  EXPECT_EQ(driver_->OpenPort(&settings), 0);
  EXPECT_EQ(driver_->TestLink("KT58_2M", &address), 0);
  object_->m_hComPort = 5;  // as if a port were open: reading and closing reach the port
  EXPECT_EQ(driver_->ReadDevice(&block), 0);
  EXPECT_EQ(driver_->ClosePort(), 0);
  // Takes the pretended handle away again. TearDown releases this object after the local port is
  // gone, and the release must find nothing to close.
  object_->m_hComPort = platform::kInvalidPort;

  // Nor from the close that the destruction of an object with an open port makes.
  CKT58_2MAccess* other = NewObject();
  // An invented handle, so that destroying this object attempts a close, which throws. The release
  // must still finish and answer 0.
  other->m_hComPort = 5;
  EXPECT_EQ(other->DriverInterface()->Release(), 0u);
}

// The first object is released without calling ClosePort, so only its destruction can free the
// line. If it did not, the second object's open would fail on the exclusive port.
TEST_F(DriverObjectTest, ReleasingTheObjectClosesItsPortSoTheNextObjectCanOpenTheLine) {
  // The line is held without sharing: while any handle is open, a second open fails.
  fakes::ScriptedSerialPort port(fake_.clock);
  port.exclusive = true;
  platform::Services services = platform::Current();
  services.serial = &port;
  platform::ScopedServices guard(services);
  PortSettings settings = {};
  settings.baudRate = 9600;
  settings.dataBits = 8;
  settings.timeout = 1000;

  ASSERT_EQ(driver_->OpenPort(&settings), 1);
  EXPECT_EQ(port.openCount, 1);
  EXPECT_EQ(driver_->Release(), 0u);
  // The release above destroyed the object; null tells TearDown not to release it again.
  object_ = nullptr;
  EXPECT_EQ(port.openCount, 0);
  // The close is the last call recorded, so nothing touches the line after it.
  EXPECT_EQ(port.calls.back(), "Close 3");

  CKT58_2MAccess* next = NewObject();
  IDeviceDriver* nextDriver = next->DriverInterface();
  EXPECT_EQ(nextDriver->OpenPort(&settings), 1);
  EXPECT_EQ(nextDriver->GetErrorText(), ErrorText(-1)) << "no failed open";
  EXPECT_EQ(nextDriver->ClosePort(), 1);

  // An object whose port is closed already closes nothing more when it goes.
  const size_t calls = port.calls.size();
  EXPECT_EQ(nextDriver->Release(), 0u);
  EXPECT_EQ(port.calls.size(), calls);
}

// memcmp covers the whole settings record, padding included, so the construction must clear it as
// one block. The ratio loop asserts, stopping at the first wrong entry instead of reporting every
// one.
TEST_F(DriverObjectTest, ConstructionLeavesTheFieldDefaults) {
  EXPECT_EQ(object_->m_nLastError, -1);
  EXPECT_EQ(object_->m_nRecvTimeout, 1000);
  EXPECT_EQ(object_->m_hComPort, platform::kInvalidPort);
  const PortSettings zero = {};
  EXPECT_EQ(std::memcmp(&object_->m_PortSettings, &zero, sizeof zero), 0);
  for (int i = 0; i < kRatioCacheSize; ++i) {
    ASSERT_EQ(object_->m_PtRatio[i], -1) << i;
    ASSERT_EQ(object_->m_CtRatio[i], -1) << i;
  }
  EXPECT_STREQ(object_->GetRuntimeClass()->className, "CKT58_2MAccess");
}

// Pins the memory layout. The CComTarget base starts at the object's own address, and one pointer
// past the driver part is the object's end, so that part has room for its table pointer and no
// data. A member added after it, or inside it, breaks this test.
TEST_F(DriverObjectTest, DriverPartIsTheLastMemberAndHoldsOnlyItsTable) {
  const char* start = reinterpret_cast<const char*>(object_);
  EXPECT_EQ(static_cast<const void*>(static_cast<CComTarget*>(object_)),
            static_cast<const void*>(object_));
  EXPECT_EQ(reinterpret_cast<const char*>(driver_) + sizeof(void*), start + sizeof(CKT58_2MAccess));
}

// The count goes 1, 2, 1, 0. The atom registration is checked at 1 as well, so it must last until
// the final release and not go with an earlier one. "before" already includes this object, hence
// before - 1.
TEST_F(DriverObjectTest, CountsGoUpAndDownAndTheLastReleaseDestroys) {
  LONG before = ModuleObjectCount();
  EXPECT_EQ(driver_->AddRef(), 2u);
  EXPECT_EQ(driver_->Release(), 1u);
  EXPECT_EQ(AtomRegistrations(), 1);
  EXPECT_EQ(driver_->Release(), 0u);
  object_ = nullptr;
  EXPECT_EQ(ModuleObjectCount(), before - 1);
  EXPECT_EQ(AtomRegistrations(), 0);
}

// ProbeTarget: a base whose final release is only counted, so a count at 0 can be used.
class ProbeTarget final : public CComTarget {
 public:
  // Does not call the base version, so a target on the stack outlives its last release.
  void OnFinalRelease() override { ++finalReleases; }
  int finalReleases = 0;
};

// The first release takes the count from 1 to 0 and runs the final release once. Later releases,
// internal or external, must neither wrap the unsigned count round to its largest value nor run
// the final release again.
TEST(ComTargetTest, ReleaseOfACountAtZeroStaysZero) {
  ProbeTarget target;
  EXPECT_EQ(target.RefCount(), 1u);
  EXPECT_EQ(target.InternalRelease(), 0u);
  EXPECT_EQ(target.finalReleases, 1);
  EXPECT_EQ(target.InternalRelease(), 0u);
  EXPECT_EQ(target.ExternalRelease(), 0u);
  EXPECT_EQ(target.RefCount(), 0u);
  EXPECT_EQ(target.finalReleases, 1);
}

// part starts out non-null to show that a failed lookup clears it. Before EnableAutomation even
// IUnknown is refused, because the automation part is what answers for it. A successful lookup
// adds a reference, so the count is 2 until the part is released.
TEST(ComTargetTest, AutomationPartIsFoundOnlyOnceLive) {
  ProbeTarget target;
  void* part = &target;
  EXPECT_EQ(target.InternalQueryInterface(IID_IDispatch, &part), E_NOINTERFACE);
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(target.InternalQueryInterface(IID_IUnknown, &part), E_NOINTERFACE);
  target.EnableAutomation();
  EXPECT_EQ(target.InternalQueryInterface(IID_IDispatch, &part), S_OK);
  EXPECT_NE(part, nullptr);
  EXPECT_EQ(target.RefCount(), 2u);
  EXPECT_EQ(static_cast<IUnknown*>(part)->Release(), 1u);
}

// The values index the parts array in the test below: 0 is the automation pointer, 1 the driver
// pointer and 2 null. Reordering them means reordering that array.
enum class Part { kAutomation, kDriver, kNone };

struct LookupCase {
  const char* name;
  const IID* iid;
  Part answer;
};

// IUnknown must lead to the same part whichever one is asked, as COM clients compare IUnknown
// pointers to tell whether two interfaces belong to one object.
const LookupCase kLookups[] = {
    {"IUnknown", &IID_IUnknown, Part::kAutomation},
    {"IDispatch", &IID_IDispatch, Part::kAutomation},
    {"IKT58_2MAccess", &IID_IKT58_2MAccess, Part::kAutomation},
    {"IDeviceDriver", &IID_IDeviceDriver, Part::kDriver},
    {"IClassFactory", &IID_IClassFactory, Part::kNone},
    {"GUID_NULL", &GUID_NULL, Part::kNone},
    {"other", &kOtherIid, Part::kNone},
};

TEST_F(DriverObjectTest, EitherPartGivesTheSameAnswers) {
  IDispatch* automation = Automation();
  void* parts[] = {automation, driver_, nullptr};
  for (IUnknown* asked : {static_cast<IUnknown*>(automation), static_cast<IUnknown*>(driver_)}) {
    for (const LookupCase& lookup : kLookups) {
      // Starts as its own address, a non-null value, so a failed lookup has to be seen setting it
      // to null.
      void* got = &got;
      HRESULT result = asked->QueryInterface(*lookup.iid, &got);
      EXPECT_EQ(got, parts[static_cast<int>(lookup.answer)]) << lookup.name;
      EXPECT_EQ(result, lookup.answer == Part::kNone ? E_NOINTERFACE : S_OK) << lookup.name;
      EXPECT_EQ(object_->RefCount(), lookup.answer == Part::kNone ? 1u : 2u) << lookup.name;
      // Brings the count back to 1; without this the counts expected in the next rounds would be
      // off.
      if (result == S_OK) static_cast<IUnknown*>(got)->Release();
    }
  }
}

// The count is checked too, since a reference added before the null check could never be given
// back.
TEST_F(DriverObjectTest, LookupWithoutAnOutputAddressFails) {
  EXPECT_EQ(driver_->QueryInterface(IID_IDeviceDriver, nullptr), E_POINTER);
  EXPECT_EQ(object_->RefCount(), 1u);
}

TEST_F(DriverObjectTest, AutomationPartExposesNoMembers) {
  IDispatch* automation = Automation();
  UINT count = 5;
  EXPECT_EQ(automation->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // A non-null pointer that is never followed; it only shows that GetTypeInfo clears its output
  // even when it fails.
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
  EXPECT_EQ(automation->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(automation->GetTypeInfo(1, 0, &info), E_INVALIDARG);

  // A writable array, because LPOLESTR points to non-const characters and a string literal would
  // not convert to it.
  OLECHAR name[] = {'R', 'e', 'a', 'd', 0};
  LPOLESTR names[] = {name, name};
  DISPID ids[] = {7, 7};
  // GUID_NULL is what COM requires in this reserved parameter, so here the names themselves are
  // refused and each id becomes -1. Any other value is rejected as an unknown interface, as the
  // calls with kOtherIid show.
  EXPECT_EQ(automation->GetIDsOfNames(GUID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], -1);
  EXPECT_EQ(ids[1], -1);
  EXPECT_EQ(automation->GetIDsOfNames(kOtherIid, names, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(automation->Invoke(1, GUID_NULL, 0, 1, nullptr, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(automation->Invoke(0, kOtherIid, 0, 1, nullptr, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

// Both objects get the same atom value but each adds its own registration, so the count goes 1, 2,
// 1, 0 as they come and go.
TEST_F(DriverObjectTest, TwoObjectsShareTheAtomUntilBothAreGone) {
  uint16_t atom = g_DriverAtom;
  EXPECT_NE(atom, 0);
  CKT58_2MAccess* second = NewObject();
  EXPECT_EQ(g_DriverAtom, atom);
  EXPECT_EQ(AtomRegistrations(), 2);
  EXPECT_EQ(second->DriverInterface()->Release(), 0u);
  EXPECT_EQ(AtomRegistrations(), 1);
  EXPECT_EQ(driver_->Release(), 0u);
  object_ = nullptr;
  EXPECT_EQ(AtomRegistrations(), 0);
  EXPECT_EQ(g_DriverAtom, atom);  // the variable keeps its value
}

// The refusal is switched on after SetUp, so only the second object meets it. An atom of 0 means
// there is none, and neither creating, using nor releasing the object may depend on having one.
TEST_F(DriverObjectTest, RefusedAtomLeavesZeroAndTheObjectWorks) {
  fake_.atoms.refuse = true;
  CKT58_2MAccess* second = NewObject();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(g_DriverAtom, 0);
  EXPECT_EQ(second->DriverInterface()->ReservedNullary(), 1);
  EXPECT_EQ(second->DriverInterface()->Release(), 0u);
}

// ThrowingAtoms: an atom service that fails by throwing.
class ThrowingAtoms final : public platform::Atoms {
 public:
  uint16_t Add(const char*) override { throw std::runtime_error("add"); }
  void Delete(uint16_t) override { throw std::runtime_error("delete"); }
};

// An exception from Add must have the same effect as a refusal. The module's object count is
// checked on both sides, because a construction cut short could leave it wrong and so misstate
// whether objects are still alive.
TEST_F(DriverObjectTest, ThrowingAtomServiceIsARefusal) {
  ThrowingAtoms atoms;
  platform::Services services = platform::Current();
  services.atoms = &atoms;
  // Ends with this test body, while object_ is released later in TearDown, so the throwing service
  // is met by the second object alone.
  platform::ScopedServices guard(services);
  LONG before = ModuleObjectCount();
  CKT58_2MAccess* second = NewObject();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(g_DriverAtom, 0);
  EXPECT_EQ(ModuleObjectCount(), before + 1);
  EXPECT_EQ(second->DriverInterface()->Release(), 0u);
  EXPECT_EQ(ModuleObjectCount(), before);
}

}  // namespace
