// CKT58_2MAccess: construction and destruction of the driver object, its interface map and
// the 20 slots of the driver interface part. No slot lets an exception reach the host: each
// answers its failure result (0, null or E_UNEXPECTED) instead.
#include "driver/driver_object.h"

#include "catalogue/address_parser.h"
#include "catalogue/device_type.h"
#include "catalogue/error_codes.h"
#include "driver/class_factory.h"
#include "driver/guids.h"
#include "driver/link.h"
#include "log/driver_atom.h"
#include "platform/platform.h"
#include "protocol/grouping.h"
#include "protocol/read_cycle.h"
#include "serial/port.h"

namespace {

// kEmptyText: the answer of ReservedTextQuery, a single zero byte in constant storage.
const char kEmptyText[] = "";

CComTarget* CreateDriverObject() {
  try {
    return new CKT58_2MAccess;
  } catch (...) {
    return nullptr;
  }
}

// Guarded: the work's result, or failure when the work throws.
template <typename Result, typename Work>
Result Guarded(Result failure, Work work) {
  try {
    return work();
  } catch (...) {
    return failure;
  }
}

}  // namespace

const RuntimeClass CKT58_2MAccess::classCKT58_2MAccess = {"CKT58_2MAccess", CreateDriverObject};

const InterfaceEntry CKT58_2MAccess::kEntries[] = {
    {&IID_IKT58_2MAccess, AutomationOffset()},
    {&IID_IDeviceDriver, offsetof(CKT58_2MAccess, m_xDeviceDriver)},
};

const InterfaceMap CKT58_2MAccess::kInterfaceMap = {&CComTarget::kInterfaceMap, kEntries, 2};

// An atom service that throws counts as one that refuses the name: the atom is 0 and the
// object is made all the same, so the module count it took is given back on destruction.
CKT58_2MAccess::CKT58_2MAccess() {
  EnableAutomation();
  LockModule();
  try {
    g_DriverAtom.store(platform::Current().atoms->Add(kDriverName), std::memory_order_relaxed);
  } catch (...) {
    g_DriverAtom.store(0, std::memory_order_relaxed);
  }
}

// A port still open is closed: it was opened without sharing, so a handle left behind would
// keep every later object of the process off the line.
CKT58_2MAccess::~CKT58_2MAccess() {
  try {
    ::ClosePort(*this);
  } catch (...) {
  }
  try {
    platform::Current().atoms->Delete(g_DriverAtom.load(std::memory_order_relaxed));
  } catch (...) {
  }
  UnlockModule();
}

const RuntimeClass* CKT58_2MAccess::GetRuntimeClass() const { return &classCKT58_2MAccess; }

const InterfaceMap* CKT58_2MAccess::GetInterfaceMap() const { return &kInterfaceMap; }

CKT58_2MAccess& CKT58_2MAccess::XDeviceDriver::Object() {
  return *reinterpret_cast<CKT58_2MAccess*>(reinterpret_cast<char*>(this) -
                                            offsetof(CKT58_2MAccess, m_xDeviceDriver));
}

// Slots 0 to 2: the object's IUnknown.

HRESULT STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::QueryInterface(REFIID iid, void** object) {
  return Guarded(E_UNEXPECTED, [&] { return Object().ExternalQueryInterface(iid, object); });
}

ULONG STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::AddRef() {
  return Guarded(ULONG{0}, [&] { return Object().ExternalAddRef(); });
}

ULONG STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::Release() {
  return Guarded(ULONG{0}, [&] { return Object().ExternalRelease(); });
}

// Slots 3 to 7, 9 and 14: fixed answers; their arguments are not read.

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedQuadA(int32_t, int32_t, int32_t,
                                                                       int32_t) {
  return 0;
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedQuadB(int32_t, int32_t, int32_t,
                                                                       int32_t) {
  return 0;
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedNullary() { return 1; }

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedTripleA(int32_t, int32_t,
                                                                         int32_t) {
  return 1;
}

const char* STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedTextQuery(int32_t, int32_t,
                                                                               int32_t* count) {
  if (count != nullptr) *count = 0;
  return kEmptyText;
}

void STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::SetHostValue(int32_t) {}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReservedTripleB(int32_t, int32_t,
                                                                         int32_t) {
  return 1;
}

// Slots 8, 10 to 13: the device catalogue and address parsing.

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::GetRegisterTable(const char* deviceType,
                                                                          RegisterTableRef* table) {
  return Guarded(int32_t{0}, [&] { return ::GetRegisterTable(deviceType, table); });
}

const char* STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::GetErrorText() {
  // Never null, even on the failure path: the host prints the text it gets.
  return Guarded<const char*>(ErrorText(-1), [&] { return ::GetErrorText(Object()); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ParseDeviceAddress(int32_t,
                                                                            const char* text,
                                                                            int32_t* address) {
  return Guarded(int32_t{0}, [&] { return ::ParseDeviceAddress(Object(), text, address); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ParseRegisterAddress(
    const TagAddressSpec* spec, TagAddress* address) {
  return Guarded(int32_t{0}, [&] { return ::ParseRegisterAddress(Object(), spec, address); });
}

const RegisterDef* STDMETHODCALLTYPE
CKT58_2MAccess::XDeviceDriver::GetRegisterDef(const char* deviceType, uint32_t index, int32_t) {
  return Guarded<const RegisterDef*>(nullptr, [&] { return ::GetRegisterDef(deviceType, index); });
}

// Slots 15 to 19: the serial line, grouping, the read cycle and the link test.

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::OpenPort(const PortSettings* settings) {
  return Guarded(int32_t{0}, [&] { return ::OpenPort(Object(), settings); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ClosePort() {
  return Guarded(int32_t{0}, [&] { return ::ClosePort(Object()); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::CanJoinRequest(const PollBlock* block,
                                                                        const TagAddress* address) {
  return Guarded(int32_t{0}, [&] { return ::CanJoinRequest(block, address); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::ReadDevice(const PollBlock* block) {
  return Guarded(int32_t{0}, [&] { return ::ReadDevice(Object(), block); });
}

int32_t STDMETHODCALLTYPE CKT58_2MAccess::XDeviceDriver::TestLink(const char* deviceType,
                                                                  const TagAddress* address) {
  return Guarded(int32_t{0}, [&] { return ::TestLink(Object(), this, deviceType, address); });
}
