// StubDeviceDriver: an IDeviceDriver whose every slot answers trivially (0, null or nothing),
// for test doubles that override only the slots their test is about. It counts no references.
#pragma once

#include "contract/device_driver.h"

namespace fakes {

// Gives the interface's slots bodies that do nothing, so a derived double can be created with just
// the overrides its test needs. No slot reads its arguments or writes through an output pointer,
// so callers must initialise such variables themselves. The class holds no state, and no call
// influences a later one.
class StubDeviceDriver : public IDeviceDriver {
 public:
  // Virtual, so a derived double can be deleted through a StubDeviceDriver pointer.
  virtual ~StubDeviceDriver() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  // The constant 1 never signals a last reference and nothing is deleted here, so whoever created
  // the double must also destroy it.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  int32_t STDMETHODCALLTYPE ReservedQuadA(int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t STDMETHODCALLTYPE ReservedQuadB(int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t STDMETHODCALLTYPE ReservedNullary() override { return 0; }
  int32_t STDMETHODCALLTYPE ReservedTripleA(int32_t, int32_t, int32_t) override { return 0; }
  const char* STDMETHODCALLTYPE ReservedTextQuery(int32_t, int32_t, int32_t*) override {
    // A string literal lives as long as the program, so the pointer stays valid and must not be
    // freed.
    return "";
  }
  int32_t STDMETHODCALLTYPE GetRegisterTable(const char*, RegisterTableRef*) override { return 0; }
  void STDMETHODCALLTYPE SetHostValue(int32_t) override {}
  const char* STDMETHODCALLTYPE GetErrorText() override { return ""; }
  int32_t STDMETHODCALLTYPE ParseDeviceAddress(int32_t, const char*, int32_t*) override {
    return 0;
  }
  int32_t STDMETHODCALLTYPE ParseRegisterAddress(const TagAddressSpec*, TagAddress*) override {
    return 0;
  }
  const RegisterDef* STDMETHODCALLTYPE GetRegisterDef(const char*, uint32_t, int32_t) override {
    return nullptr;
  }
  int32_t STDMETHODCALLTYPE ReservedTripleB(int32_t, int32_t, int32_t) override { return 0; }
  int32_t STDMETHODCALLTYPE OpenPort(const PortSettings*) override { return 0; }
  int32_t STDMETHODCALLTYPE ClosePort() override { return 0; }
  int32_t STDMETHODCALLTYPE CanJoinRequest(const PollBlock*, const TagAddress*) override {
    return 0;
  }
  int32_t STDMETHODCALLTYPE ReadDevice(const PollBlock*) override { return 0; }
  int32_t STDMETHODCALLTYPE TestLink(const char*, const TagAddress*) override { return 0; }
};

}  // namespace fakes
