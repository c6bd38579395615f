// CComTarget: the COM-capable base of the driver object. It keeps the object's reference
// count, answers interface lookups from interface maps (tables of {IID, offset of the part}),
// carries the automation (IDispatch) part, which exposes no members, and deletes the object
// on its final release. Aggregation is not supported: the outer object stays null.
#pragma once

#include <atomic>
#include <cstddef>

#include "contract/com.h"

class CComTarget;

// InterfaceEntry: one row of an interface map; offset locates the serving part from the
// start of the CComTarget subobject.
struct InterfaceEntry {
  const IID* iid;
  size_t offset;
};

// InterfaceMap: a class's rows, searched in order, then its base's map (null for the root).
struct InterfaceMap {
  const InterfaceMap* base;
  const InterfaceEntry* entries;
  size_t count;
};

// RuntimeClass: what the class factory needs to make an object of a class. create allocates
// and constructs one object (count 1), or answers null when that fails.
struct RuntimeClass {
  const char* className;
  CComTarget* (*create)();
};

class CComTarget {
 public:
  CComTarget();
  CComTarget(const CComTarget&) = delete;
  CComTarget& operator=(const CComTarget&) = delete;

  virtual const RuntimeClass* GetRuntimeClass() const;
  virtual ~CComTarget();
  // OnFinalRelease: runs when the count reaches 0; deletes the object.
  virtual void OnFinalRelease();

  // InternalAddRef / InternalRelease: atomic change of the count, returning the new count.
  // A count already at 0 stays 0. Reaching 0 runs OnFinalRelease.
  ULONG InternalAddRef();
  ULONG InternalRelease();
  // InternalQueryInterface: the part that serves iid, with one reference added; otherwise
  // E_NOINTERFACE and *object null (E_POINTER when object is null).
  HRESULT InternalQueryInterface(const IID& iid, void** object);

  // External*: what the parts' IUnknown slots call; they go to the outer object if there
  // were one, else to the Internal operations.
  ULONG ExternalAddRef();
  ULONG ExternalRelease();
  HRESULT ExternalQueryInterface(const IID& iid, void** object);

  // EnableAutomation: makes the automation part live; until then lookups skip it.
  void EnableAutomation();
  // RefCount: the current count, for diagnostics and tests.
  ULONG RefCount() const { return static_cast<ULONG>(m_dwRef.load()); }

 protected:
  // GetInterfaceMap: the most derived class's map; the base's own map serves IDispatch.
  virtual const InterfaceMap* GetInterfaceMap() const;
  static const InterfaceMap kInterfaceMap;
  // AutomationOffset: where the automation part lies, for the derived classes' maps.
  static constexpr size_t AutomationOffset();

 private:
  // XDispatch: the automation part. No members: every name and member is unknown.
  class XDispatch final : public IDispatch {
   public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID locale, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override;

   private:
    CComTarget& Owner();
  };

  static const InterfaceEntry kBaseEntries[];
  // FindPart: the first live part of the map chain that serves iid; any live part for null.
  void* FindPart(const IID* iid) const;
  bool PartIsLive(size_t offset) const;

  std::atomic<LONG> m_dwRef;
  IUnknown* m_pOuterUnknown;  // null: the class refuses aggregation
  bool m_bAutomationLive;
  XDispatch m_xDispatch;
};

constexpr size_t CComTarget::AutomationOffset() { return offsetof(CComTarget, m_xDispatch); }
