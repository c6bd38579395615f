// IDeviceDriver: the host's 20-slot driver interface. The host fixes the slot order and the
// argument count of every slot; each slot uses the COM method calling convention (stdcall on
// 32-bit Windows: the callee removes its arguments), so a wrong count corrupts the host's stack.
#pragma once

#include <cstdint>

#include "contract/com.h"
#include "contract/poll_block.h"
#include "contract/port_settings.h"
#include "contract/register_def.h"
#include "contract/tag_address.h"

// IID_IDeviceDriver {020FD521-63A6-11D4-976B-0008B4B2CFED}
extern const IID IID_IDeviceDriver;

// The reserved methods stay declared because removing one would move every later method down a
// slot.
struct IDeviceDriver : public IUnknown {
  // Slots 0 to 2 are IUnknown's.
  virtual int32_t STDMETHODCALLTYPE ReservedQuadA(int32_t, int32_t, int32_t, int32_t) = 0;  // 3
  // On 32-bit Windows the object pointer is passed on the stack too, so with four arguments the
  // callee removes 20 bytes.
  virtual int32_t STDMETHODCALLTYPE ReservedQuadB(int32_t, int32_t, int32_t, int32_t) = 0;  // 4
  virtual int32_t STDMETHODCALLTYPE ReservedNullary() = 0;                                  // 5
  virtual int32_t STDMETHODCALLTYPE ReservedTripleA(int32_t, int32_t, int32_t) = 0;         // 6
  virtual const char* STDMETHODCALLTYPE ReservedTextQuery(int32_t, int32_t,
                                                          int32_t* count) = 0;  // 7
  // The free function of this name returns 1 for any device type; an unknown type shows only as
  // registerCount 0 and null registers.
  virtual int32_t STDMETHODCALLTYPE GetRegisterTable(const char* deviceType,
                                                     RegisterTableRef* table) = 0;  // 8
  virtual void STDMETHODCALLTYPE SetHostValue(int32_t value) = 0;                   // 9
  virtual const char* STDMETHODCALLTYPE GetErrorText() = 0;                         // 10
  // The text "300" has only permitted characters but lies above 255, so its code is
  // ERR_ADDRESS_RANGE. That code is 0, so a stored 0 is an error and not success.
  virtual int32_t STDMETHODCALLTYPE ParseDeviceAddress(int32_t unused, const char* text,
                                                       int32_t* address) = 0;  // 11
  virtual int32_t STDMETHODCALLTYPE ParseRegisterAddress(const TagAddressSpec* spec,
                                                         TagAddress* address) = 0;  // 12
  // Rows 0 to 28 exist; a larger index or an unknown device type gives null. The row belongs to
  // the module's constant table, so the host must not free it.
  virtual const RegisterDef* STDMETHODCALLTYPE GetRegisterDef(const char* deviceType,
                                                              uint32_t index,
                                                              int32_t unused) = 0;   // 13
  virtual int32_t STDMETHODCALLTYPE ReservedTripleB(int32_t, int32_t, int32_t) = 0;  // 14
  virtual int32_t STDMETHODCALLTYPE OpenPort(const PortSettings* settings) = 0;      // 15
  virtual int32_t STDMETHODCALLTYPE ClosePort() = 0;                                 // 16
  virtual int32_t STDMETHODCALLTYPE CanJoinRequest(const PollBlock* block,
                                                   const TagAddress* address) = 0;  // 17
  // The block is const, yet values can still reach the host: its list nodes point to writable
  // TagItem records, where status 0 marks a value as not valid.
  virtual int32_t STDMETHODCALLTYPE ReadDevice(const PollBlock* block) = 0;         // 18
  virtual int32_t STDMETHODCALLTYPE TestLink(const char* deviceType,
                                             const TagAddress* address) = 0;  // 19

 protected:
  ~IDeviceDriver() = default;
};
