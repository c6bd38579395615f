// A COM client of the registered KT58_2M.dll, as the host is one: activation by ProgID,
// reference counts, interface lookup, unloading, the registered server path, and every slot
// of IDeviceDriver called through a thunk that checks the stack pointer: each slot must remove
// exactly its own arguments (stdcall), or the host's stack would be corrupted.
//
// "com_client --short-path PATH" prints the short form of a path instead (for the scripts).
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/device_driver.h"
#include "contract/poll_block.h"
#include "contract/port_settings.h"
#include "contract/register_def.h"
#include "contract/tag_address.h"
#include "driver/guids.h"
#include "hostside/driver_loader.h"

// CallSlotChecked: calls slot `slot` of the interface with `count` 32-bit arguments after the
// interface pointer and returns EAX. *espDelta receives the stack pointer after the call
// minus the stack pointer before the arguments were pushed: 0 when the slot removed exactly
// what was pushed.
extern "C" uint32_t CallSlotChecked(void* self, uint32_t slot, const uint32_t* args, uint32_t count,
                                    int32_t* espDelta);
// The frame holds self at 8(%ebp), slot at 12, args at 16, count at 20 and espDelta at 24. The
// arguments are pushed last to first, then self, and the call goes through the table that self
// points to. %esi keeps the stack pointer from before the pushes. A callee must preserve it, so it
// serves to measure the difference and to restore the stack before the pops, even after a slot
// that removed too little or too much. %eax is not written after the call, so the slot's result is
// returned as it is.
asm(R"(
  .text
  .globl _CallSlotChecked
_CallSlotChecked:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl %esp, %esi
  movl 16(%ebp), %edx
  movl 20(%ebp), %ecx
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%edx,%ecx,4)
  jmp 1b
2:
  movl 8(%ebp), %eax
  pushl %eax
  movl (%eax), %eax
  movl 12(%ebp), %ecx
  call *(%eax,%ecx,4)
  movl %esp, %edx
  subl %esi, %edx
  movl %esi, %esp
  movl 24(%ebp), %ecx
  movl %edx, (%ecx)
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

namespace {

const char kProgId[] = "KT58_2M.KT58_2MAccess";

// Fits a pointer into one 32-bit argument, which loses nothing in a 32-bit build.
uint32_t Arg(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// GetModuleHandleA adds no reference, so asking does not itself keep the DLL loaded. E_FAIL
// differs from both S_OK and S_FALSE, so a DLL that is not loaded fails the test instead of
// passing as ready to unload.
HRESULT CanUnloadNow() {
  HMODULE module = GetModuleHandleA("KT58_2M.dll");
  if (module == nullptr) return E_FAIL;
  auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
  return entry != nullptr ? entry() : E_FAIL;
}

// Each test starts with one reference in driver_. References that a test adds must be given back,
// since TearDown expects the last Release to return 0.
class ComClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(L"KT58_2M.KT58_2MAccess", &clsid), S_OK) << "is the DLL registered?";
    ASSERT_TRUE(IsEqualGUID(clsid, CLSID_KT58_2MAccess));
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDeviceDriver,
                               reinterpret_cast<void**>(&driver_)),
              S_OK);
  }
  // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so driver_ may be
  // null. The release comes before CoUninitialize, which unloads the DLL that holds the object's
  // code.
  void TearDown() override {
    if (driver_ != nullptr) {
      EXPECT_EQ(driver_->Release(), 0u);
    }
    CoUninitialize();
  }
  IDeviceDriver* driver_ = nullptr;
};

TEST_F(ComClientTest, CountsStartAtOneForTheCaller) {
  EXPECT_EQ(driver_->AddRef(), 2u);
  EXPECT_EQ(driver_->Release(), 1u);
}

TEST_F(ComClientTest, LookupsGiveOneIdentityAndRefuseOthers) {
  IUnknown* fromDriver = nullptr;
  ASSERT_EQ(driver_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromDriver)), S_OK);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(driver_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  IUnknown* fromDispatch = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromDispatch)), S_OK);
  EXPECT_EQ(fromDriver, fromDispatch);
  EXPECT_EQ(static_cast<void*>(fromDriver), static_cast<void*>(dispatch));
  IDeviceDriver* again = nullptr;
  ASSERT_EQ(dispatch->QueryInterface(IID_IDeviceDriver, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, driver_);
  // Starts non-null so that the check below can see the failed lookup clear it.
  void* none = &none;
  EXPECT_EQ(driver_->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  DISPID id = 0;
  LPOLESTR name = const_cast<LPOLESTR>(L"Anything");
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // Four lookups succeeded and each added a reference, making 5 with the fixture's. These releases
  // bring the count back to 1, so the AddRef below must give 2; a reference added by the refused
  // lookup would show there.
  for (IUnknown* unknown : {static_cast<IUnknown*>(again), static_cast<IUnknown*>(fromDispatch),
                            static_cast<IUnknown*>(dispatch), fromDriver}) {
    unknown->Release();
  }
  EXPECT_EQ(driver_->AddRef(), 2u);
  EXPECT_EQ(driver_->Release(), 1u);
}

TEST_F(ComClientTest, ModuleMayUnloadOnceTheObjectIsGone) {
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  EXPECT_EQ(driver_->Release(), 0u);
  // Keeps TearDown from releasing the object a second time.
  driver_ = nullptr;
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(ComClientTest, RegisteredServerIsTheShortPathOfTheLoadedModule) {
  char loaded[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(GetModuleHandleA("KT58_2M.dll"), loaded, MAX_PATH), 0u);
  char shortPath[MAX_PATH] = {};
  ASSERT_GT(GetShortPathNameA(loaded, shortPath, MAX_PATH), 0u);
  char value[MAX_PATH] = {};
  LONG size = sizeof value;
  ASSERT_EQ(
      RegQueryValueA(HKEY_CLASSES_ROOT,
                     "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}\\InProcServer32", value, &size),
      ERROR_SUCCESS);
  EXPECT_STREQ(value, shortPath);
}

// args leaves out the interface pointer, which the thunk pushes itself. result is compared only
// where checkResult is true.
struct SlotCall {
  const char* name;
  uint32_t slot;
  std::vector<uint32_t> args;
  bool checkResult;
  uint32_t result;
};

TEST_F(ComClientTest, EverySlotRemovesExactlyItsArguments) {
  IUnknown* unknown = nullptr;
  // Not 0 at the start, so that the final check shows that a slot wrote through the pointer.
  int32_t count = 5;
  int32_t address = -1;
  RegisterTableRef table = {};
  TagAddressSpec spec = {"KT58_2M", "UA", 0};
  TagAddress tag = {1, 0, 0};
  PortSettings settings = {};
  settings.port = 98;  // COM99: no such port
  settings.baudRate = 9600;
  settings.dataBits = 8;
  settings.timeout = 50;
  PollBlock block = {};
  block.deviceName = "KT58_2M";
  block.deviceAddress = 1;
  // The rows run in order on one object, and the counts depend on it: QueryInterface brings the
  // references to 2, so AddRef gives 3 and Release 2. OpenPort names a port that does not exist
  // and answers 0, so the slots after it run without an open line.
  const std::vector<SlotCall> calls = {
      {"QueryInterface", 0, {Arg(&IID_IUnknown), Arg(&unknown)}, true, S_OK},
      {"AddRef", 1, {}, true, 3},
      {"Release", 2, {}, true, 2},
      {"ReservedQuadA", 3, {1, 2, 3, 4}, true, 0},
      {"ReservedQuadB", 4, {1, 2, 3, 4}, true, 0},
      {"ReservedNullary", 5, {}, true, 1},
      {"ReservedTripleA", 6, {1, 2, 3}, true, 1},
      {"ReservedTextQuery", 7, {1, 2, Arg(&count)}, false, 0},
      {"ReservedTextQuery without count", 7, {1, 2, 0}, false, 0},
      {"GetRegisterTable", 8, {Arg("KT58_2M"), Arg(&table)}, true, 1},
      {"SetHostValue", 9, {42}, false, 0},
      {"GetErrorText", 10, {}, false, 0},
      {"ParseDeviceAddress", 11, {0, Arg("7"), Arg(&address)}, false, 0},
      {"ParseRegisterAddress", 12, {Arg(&spec), Arg(&tag)}, false, 0},
      {"GetRegisterDef", 13, {Arg("KT58_2M"), 0, 0}, false, 0},
      {"ReservedTripleB", 14, {1, 2, 3}, true, 1},
      {"OpenPort", 15, {Arg(&settings)}, true, 0},
      {"ClosePort", 16, {}, true, 1},
      {"CanJoinRequest", 17, {Arg(&block), Arg(&tag)}, false, 0},
      {"ReadDevice", 18, {Arg(&block)}, true, 0},
      {"TestLink", 19, {Arg("KT58_2M"), Arg(&tag)}, true, 0},
  };
  for (const SlotCall& call : calls) {
    // Not 0, so that a thunk that failed to write delta would be noticed.
    int32_t delta = 12345;
    uint32_t result = CallSlotChecked(driver_, call.slot, call.args.data(),
                                      static_cast<uint32_t>(call.args.size()), &delta);
    EXPECT_EQ(delta, 0) << call.name;
    if (call.checkResult) {
      EXPECT_EQ(result, call.result) << call.name;
    }
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table.registerCount, 29);
  ASSERT_NE(unknown, nullptr);
  // Gives back the reference from the QueryInterface row; otherwise the Release in TearDown would
  // not return 0.
  unknown->Release();
}

TEST_F(ComClientTest, TheThunkSeesAWrongArgumentCount) {
  const uint32_t extra[] = {99};
  int32_t delta = 0;
  EXPECT_EQ(CallSlotChecked(driver_, 5, extra, 1, &delta), 1u);  // ReservedNullary takes none
  // One 4-byte argument too many stays on the stack, which grows downwards, so the pointer ends 4
  // bytes below its start.
  EXPECT_EQ(delta, -4);
}

TEST(DriverLoaderComTest, ActivatesByProgIdAndExplainsAnUnknownOne) {
  hostside::LoadedDriver driver;
  std::string error;
  ASSERT_TRUE(hostside::LoadDriverByProgId(kProgId, &driver, &error)) << error;
  EXPECT_EQ(driver->ReservedNullary(), 1);
  driver.Reset();
  EXPECT_FALSE(hostside::LoadDriverByProgId("KT58_2M.NoSuchClass", &driver, &error));
  EXPECT_NE(error.find("KT58_2M.NoSuchClass"), std::string::npos) << error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--short-path") {
    char shortPath[MAX_PATH] = {};
    // GetShortPathNameA returns 0 on failure and the size it needs when the buffer is too small,
    // so only a length between 0 and MAX_PATH is a result. Otherwise the path is printed as given,
    // with exit code 1.
    DWORD length = GetShortPathNameA(argv[2], shortPath, MAX_PATH);
    std::printf("%s\n", length > 0 && length < MAX_PATH ? shortPath : argv[2]);
    return length > 0 && length < MAX_PATH ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
