// CComTarget: reference counting, interface lookup through the interface maps and the
// member-less automation part.
#include "driver/com_target.h"

namespace {

// kBaseRuntimeClass: the base is never created on its own, so it has no creation function.
const RuntimeClass kBaseRuntimeClass = {"CComTarget", nullptr};

}  // namespace

// A derived map chains to this one, so this row is tried last. Matching it is not enough:
// PartIsLive must agree too.
const InterfaceEntry CComTarget::kBaseEntries[] = {
    {&IID_IDispatch, AutomationOffset()},
};

const InterfaceMap CComTarget::kInterfaceMap = {nullptr, kBaseEntries, 1};

// The count starts at 1: whoever creates the object already owns a reference and must release it.
CComTarget::CComTarget() : m_dwRef(1), m_pOuterUnknown(nullptr), m_bAutomationLive(false) {}

CComTarget::~CComTarget() = default;

const RuntimeClass* CComTarget::GetRuntimeClass() const { return &kBaseRuntimeClass; }

const InterfaceMap* CComTarget::GetInterfaceMap() const { return &kInterfaceMap; }

// The virtual destructor makes this delete run the derived class's cleanup too, so the object must
// come from new.
void CComTarget::OnFinalRelease() { delete this; }

// Call this before the first lookup. Liveness decides which part answers IUnknown, so a later
// switch could change the object's identity.
void CComTarget::EnableAutomation() { m_bAutomationLive = true; }

ULONG CComTarget::InternalAddRef() { return static_cast<ULONG>(++m_dwRef); }

// A compare-exchange loop instead of a plain decrement keeps a count of 0 from going to -1. A
// failed exchange reloads count, so the zero test runs again on the fresh value.
ULONG CComTarget::InternalRelease() {
  LONG count = m_dwRef.load();
  do {
    if (count == 0) return 0;
  } while (!m_dwRef.compare_exchange_weak(count, count - 1));
  // Uses the local count, since another thread may already have changed m_dwRef. From 2 this
  // answers 1; from 1 it falls through to OnFinalRelease, after which no member may be touched.
  if (count - 1 != 0) return static_cast<ULONG>(count - 1);
  OnFinalRelease();
  return 0;
}

HRESULT CComTarget::InternalQueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // IUnknown is the first live part of the chain, so every part gives the same identity.
  void* part = FindPart(IsEqualGUID(iid, IID_IUnknown) ? nullptr : &iid);
  *object = part;
  if (part == nullptr) return E_NOINTERFACE;
  InternalAddRef();
  return S_OK;
}

ULONG CComTarget::ExternalAddRef() {
  return m_pOuterUnknown != nullptr ? m_pOuterUnknown->AddRef() : InternalAddRef();
}

ULONG CComTarget::ExternalRelease() {
  return m_pOuterUnknown != nullptr ? m_pOuterUnknown->Release() : InternalRelease();
}

HRESULT CComTarget::ExternalQueryInterface(const IID& iid, void** object) {
  return m_pOuterUnknown != nullptr ? m_pOuterUnknown->QueryInterface(iid, object)
                                    : InternalQueryInterface(iid, object);
}

// Liveness hangs on the offset, not the IID, so all rows that point at the automation part switch
// on together.
bool CComTarget::PartIsLive(size_t offset) const {
  return offset != AutomationOffset() || m_bAutomationLive;
}

// Walks from the most derived map to the root and passes over rows whose part is not live. For
// IID_IDispatch on the driver object, neither derived row matches, so the base row supplies the
// automation part.
void* CComTarget::FindPart(const IID* iid) const {
  for (const InterfaceMap* map = GetInterfaceMap(); map != nullptr; map = map->base) {
    for (size_t i = 0; i < map->count; ++i) {
      const InterfaceEntry& entry = map->entries[i];
      if ((iid == nullptr || IsEqualGUID(*entry.iid, *iid)) && PartIsLive(entry.offset)) {
        return const_cast<char*>(reinterpret_cast<const char*>(this)) + entry.offset;
      }
    }
  }
  return nullptr;
}

// The automation part. Its IUnknown slots are the object's; its dispatch map is empty.

CComTarget& CComTarget::XDispatch::Owner() {
  // Reverses the step FindPart takes, so it holds only for the XDispatch embedded as m_xDispatch.
  return *reinterpret_cast<CComTarget*>(reinterpret_cast<char*>(this) - AutomationOffset());
}

HRESULT STDMETHODCALLTYPE CComTarget::XDispatch::QueryInterface(REFIID iid, void** object) {
  return Owner().ExternalQueryInterface(iid, object);
}

ULONG STDMETHODCALLTYPE CComTarget::XDispatch::AddRef() { return Owner().ExternalAddRef(); }

ULONG STDMETHODCALLTYPE CComTarget::XDispatch::Release() { return Owner().ExternalRelease(); }

HRESULT STDMETHODCALLTYPE CComTarget::XDispatch::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CComTarget::XDispatch::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  // The output is cleared before the index is judged, so both failures leave it null.
  if (info != nullptr) *info = nullptr;
  return index != 0 ? E_INVALIDARG : E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CComTarget::XDispatch::GetIDsOfNames(REFIID iid, LPOLESTR*, UINT count,
                                                               LCID, DISPID* ids) {
  // IDispatch reserves this argument, which must be the null IID.
  if (!IsEqualGUID(iid, GUID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  // Every name is unknown: each gets DISPID_UNKNOWN (-1), as callers of IDispatch expect.
  for (UINT i = 0; ids != nullptr && i < count; ++i) ids[i] = -1;
  return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE CComTarget::XDispatch::Invoke(DISPID, REFIID iid, LCID, WORD, DISPPARAMS*,
                                                        VARIANT*, EXCEPINFO*, UINT*) {
  return IsEqualGUID(iid, GUID_NULL) ? DISP_E_MEMBERNOTFOUND : DISP_E_UNKNOWNINTERFACE;
}
