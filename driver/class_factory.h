// The class factory of the in-process server: the module's list of factories (one static
// factory for CKT58_2MAccess), the module object count that keeps the module loaded, and the
// class registration that writes the five HKEY_CLASSES_ROOT entries of the class.
#pragma once

#include <atomic>
#include <string>

#include "contract/com.h"
#include "driver/com_target.h"

// LockModule / UnlockModule: raise and lower the module object count atomically. Every live
// driver object holds one unit, and so does every LockServer(TRUE) until LockServer(FALSE).
void LockModule();
void UnlockModule();
// ModuleObjectCount: the current module object count.
LONG ModuleObjectCount();

class CClassFactory final : public IClassFactory {
 public:
  // The factory starts with its own reference (1, never given up) and not registered.
  constexpr CClassFactory(const CLSID& clsid, const RuntimeClass* runtimeClass,
                          BOOL multipleInstance, const char* progId)
      : m_pClassId(&clsid),
        m_pRuntimeClass(runtimeClass),
        m_bMultipleInstance(multipleInstance),
        m_lpszProgId(progId),
        m_bRegistered(false),
        m_dwRef(1) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

  const CLSID& ClassId() const { return *m_pClassId; }
  const char* ProgId() const { return m_lpszProgId; }
  bool IsRegistered() const { return m_bRegistered.load(); }
  // RefCount: the factory's own count; above 1 while a host holds the factory.
  ULONG RefCount() const { return static_cast<ULONG>(m_dwRef.load()); }
  // UpdateRegistry: TRUE writes the class's registry entries, false when one could not be
  // written; FALSE changes nothing and answers true.
  bool UpdateRegistry(BOOL registering);

  // RegisterAll: registers every listed factory that is not yet registered and has a class ID.
  // Inside a DLL this only sets the flag that lets DllGetClassObject hand the factory out.
  static void RegisterAll();
  // UpdateRegistryAll: UpdateRegistry of every listed factory, in order; FALSE at the first
  // that fails, TRUE when none did.
  static BOOL UpdateRegistryAll(BOOL registering);
  // GetClassObject: DllGetClassObject's walk: the first registered factory for the class ID
  // answers with its own QueryInterface; CLASS_E_CLASSNOTAVAILABLE when there is none.
  static HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
  // AnyHeld: whether a host holds a reference to any listed factory.
  static bool AnyHeld();

 private:
  const CLSID* m_pClassId;
  const RuntimeClass* m_pRuntimeClass;
  BOOL m_bMultipleInstance;  // matters only to servers that run as programs
  const char* m_lpszProgId;
  std::atomic<bool> m_bRegistered;
  std::atomic<LONG> m_dwRef;
};

// FormatClassId: the class ID as text in the form of StringFromCLSID, "{XXXXXXXX-XXXX-...}"
// with upper-case hexadecimal digits.
std::string FormatClassId(const CLSID& clsid);

// RegisterServerClass: writes the five entries of the class through the registry service;
// false when a write failed (the remaining entries of that set are then not written).
bool RegisterServerClass(const CLSID& clsid, const char* progId);
