// CKT58_2MAccess: the driver object that the host creates through the class factory and
// drives through IDeviceDriver. It carries the COM base (count, interface lookup, automation
// part), the state fields the subsystems work on, and, as its last member, the driver
// interface part whose 20 slots either answer at once or hand over to the subsystem functions.
#pragma once

#include "contract/device_driver.h"
#include "driver/com_target.h"
#include "state/driver_state.h"

class CKT58_2MAccess : public CComTarget, public DriverState {
 public:
  CKT58_2MAccess();
  ~CKT58_2MAccess() override;

  const RuntimeClass* GetRuntimeClass() const override;

  // classCKT58_2MAccess: the runtime class record the class factory creates objects from.
  static const RuntimeClass classCKT58_2MAccess;

  // DriverInterface: the driver interface part (no reference added).
  IDeviceDriver* DriverInterface() { return &m_xDeviceDriver; }

 protected:
  const InterfaceMap* GetInterfaceMap() const override;

 private:
  static const InterfaceEntry kEntries[];
  static const InterfaceMap kInterfaceMap;

  // XDeviceDriver: the driver interface part. It holds nothing but its function table; each
  // slot finds the enclosing object from the part's own address.
  class XDeviceDriver final : public IDeviceDriver {
   public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    int32_t STDMETHODCALLTYPE ReservedQuadA(int32_t, int32_t, int32_t, int32_t) override;
    int32_t STDMETHODCALLTYPE ReservedQuadB(int32_t, int32_t, int32_t, int32_t) override;
    int32_t STDMETHODCALLTYPE ReservedNullary() override;
    int32_t STDMETHODCALLTYPE ReservedTripleA(int32_t, int32_t, int32_t) override;
    const char* STDMETHODCALLTYPE ReservedTextQuery(int32_t, int32_t, int32_t* count) override;
    int32_t STDMETHODCALLTYPE GetRegisterTable(const char* deviceType,
                                               RegisterTableRef* table) override;
    void STDMETHODCALLTYPE SetHostValue(int32_t value) override;
    const char* STDMETHODCALLTYPE GetErrorText() override;
    int32_t STDMETHODCALLTYPE ParseDeviceAddress(int32_t unused, const char* text,
                                                 int32_t* address) override;
    int32_t STDMETHODCALLTYPE ParseRegisterAddress(const TagAddressSpec* spec,
                                                   TagAddress* address) override;
    const RegisterDef* STDMETHODCALLTYPE GetRegisterDef(const char* deviceType, uint32_t index,
                                                        int32_t unused) override;
    int32_t STDMETHODCALLTYPE ReservedTripleB(int32_t, int32_t, int32_t) override;
    int32_t STDMETHODCALLTYPE OpenPort(const PortSettings* settings) override;
    int32_t STDMETHODCALLTYPE ClosePort() override;
    int32_t STDMETHODCALLTYPE CanJoinRequest(const PollBlock* block,
                                             const TagAddress* address) override;
    int32_t STDMETHODCALLTYPE ReadDevice(const PollBlock* block) override;
    int32_t STDMETHODCALLTYPE TestLink(const char* deviceType, const TagAddress* address) override;

   private:
    CKT58_2MAccess& Object();
  };

  XDeviceDriver m_xDeviceDriver;  // must stay the last member
};
