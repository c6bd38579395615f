// The class factory, the module's factory list and object count, and the class registration.
#include "driver/class_factory.h"

#include <cstdio>

#include "driver/driver_object.h"
#include "driver/guids.h"
#include "platform/platform.h"

namespace {

std::atomic<LONG> g_ModuleObjectCount(0);

// The factory of the driver class: multiple-instance FALSE only matters to servers that run
// as programs; in this DLL every CreateInstance makes a new object.
CClassFactory g_KT58_2MFactory(CLSID_KT58_2MAccess, &CKT58_2MAccess::classCKT58_2MAccess, FALSE,
                               "KT58_2M.KT58_2MAccess");

// The module's list of factories, walked under the factory-list lock.
CClassFactory* const kFactoryList[] = {&g_KT58_2MFactory};

std::atomic<bool> g_FactoryListBusy(false);

// FactoryListLock: holds the factory-list lock for its scope. The list is walked rarely and
// briefly, so waiting is a plain spin.
class FactoryListLock {
 public:
  FactoryListLock() {
    while (g_FactoryListBusy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~FactoryListLock() { g_FactoryListBusy.store(false, std::memory_order_release); }
  FactoryListLock(const FactoryListLock&) = delete;
  FactoryListLock& operator=(const FactoryListLock&) = delete;
};

// kPathSize: room for the module's file name and its short form.
constexpr uint32_t kPathSize = 4096;

// RegistryTemplate: one entry to write, key and value with %1 to %5 standing for the symbols.
struct RegistryTemplate {
  const char* key;
  const char* value;
};

// The first set keeps values that already exist; the second always writes.
const RegistryTemplate kKeepExisting[] = {
    {"%2", "%5"},
    {"CLSID\\%1", "%5"},
};
const RegistryTemplate kAlwaysWrite[] = {
    {"%2\\CLSID", "%1"},
    {"CLSID\\%1\\ProgID", "%2"},
    {"CLSID\\%1\\InProcServer32", "%3"},
};

// Symbols: %1 the class ID text, %2 the ProgID, %3 the module's short path, %4 and %5 the ProgID.
constexpr int kSymbolCount = 5;
using Symbols = std::string[kSymbolCount];

std::string ReplaceSymbols(const char* text, const Symbols& symbols) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] >= '1' && p[1] < '1' + kSymbolCount) {
      out += symbols[p[1] - '1'];
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// WriteTemplates: writes a set in order; the first failing write ends it with false.
template <size_t N>
bool WriteTemplates(const RegistryTemplate (&set)[N], const Symbols& symbols, bool keepExisting) {
  platform::Registry& registry = *platform::Current().registry;
  for (const RegistryTemplate& entry : set) {
    std::string key = ReplaceSymbols(entry.key, symbols);
    if (key.empty()) continue;
    if (keepExisting && registry.ClassesValueExists(key.c_str())) continue;
    if (!registry.SetClassesValue(key.c_str(), ReplaceSymbols(entry.value, symbols).c_str()))
      return false;
  }
  return true;
}

// ModuleShortPath: the module's file name in short form, or in long form when the short form
// cannot be had; false when the module's file name itself is unknown.
bool ModuleShortPath(std::string* path) {
  platform::Paths& paths = *platform::Current().paths;
  char longPath[kPathSize] = {};
  char shortPath[kPathSize] = {};
  if (!paths.ModulePath(longPath, kPathSize)) return false;
  longPath[kPathSize - 1] = '\0';
  bool converted = paths.ShortPath(longPath, shortPath, kPathSize);
  shortPath[kPathSize - 1] = '\0';
  *path = converted && shortPath[0] != '\0' ? shortPath : longPath;
  return true;
}

}  // namespace

void LockModule() { ++g_ModuleObjectCount; }

void UnlockModule() { --g_ModuleObjectCount; }

LONG ModuleObjectCount() { return g_ModuleObjectCount.load(); }

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef() { return static_cast<ULONG>(++m_dwRef); }

// The module's own reference is never given up: the count does not go below 1.
ULONG STDMETHODCALLTYPE CClassFactory::Release() {
  LONG count = m_dwRef.load();
  do {
    if (count <= 1) return 1;
  } while (!m_dwRef.compare_exchange_weak(count, count - 1));
  return static_cast<ULONG>(count - 1);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid,
                                                        void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  try {
    CComTarget* target = m_pRuntimeClass->create();
    if (target == nullptr) return E_OUTOFMEMORY;
    // Without aggregation the new object's count is 1; releasing it here destroys it on
    // failure and, on success, leaves the caller the only reference.
    HRESULT result =
        outer != nullptr ? CLASS_E_NOAGGREGATION : target->InternalQueryInterface(iid, object);
    target->InternalRelease();
    return result;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
  try {
    if (lock) {
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

bool CClassFactory::UpdateRegistry(BOOL registering) {
  return !registering || RegisterServerClass(ClassId(), ProgId());
}

void CClassFactory::RegisterAll() {
  FactoryListLock lock;
  for (CClassFactory* factory : kFactoryList) {
    if (!factory->IsRegistered() && !IsEqualGUID(factory->ClassId(), GUID_NULL))
      factory->m_bRegistered = true;
  }
}

BOOL CClassFactory::UpdateRegistryAll(BOOL registering) {
  FactoryListLock lock;
  for (CClassFactory* factory : kFactoryList) {
    if (!factory->UpdateRegistry(registering)) return FALSE;
  }
  return TRUE;
}

HRESULT CClassFactory::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  FactoryListLock lock;
  for (CClassFactory* factory : kFactoryList) {
    if (factory->IsRegistered() && IsEqualGUID(factory->ClassId(), clsid)) {
      return factory->QueryInterface(iid, object);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

bool CClassFactory::AnyHeld() {
  FactoryListLock lock;
  for (CClassFactory* factory : kFactoryList) {
    if (factory->RefCount() > 1) return true;
  }
  return false;
}

std::string FormatClassId(const CLSID& clsid) {
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
                clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
                clsid.Data4[6], clsid.Data4[7]);
  return text;
}

bool RegisterServerClass(const CLSID& clsid, const char* progId) {
  Symbols symbols = {FormatClassId(clsid), progId, "", progId, progId};
  if (!ModuleShortPath(&symbols[2])) return false;
  return WriteTemplates(kKeepExisting, symbols, true) &&
         WriteTemplates(kAlwaysWrite, symbols, false);
}
