// A stand-in for KT58_2M.dll whose registration is refused: DllRegisterServer writes the
// ProgID's entry and the class's server (this file), as a registration that fails half-way
// does, and answers SELFREG_E_CLASS. Built with KT58_ANSWER_OK it writes nothing and answers
// S_OK, as a DLL that does not check its writes does when the registry refuses them. The setup
// program made with either must undo the install, the entries written included.
#include <windows.h>
#include <olectl.h>

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
#ifdef KT58_ANSWER_OK
  return S_OK;
#else
  RegSetValueA(HKEY_CLASSES_ROOT, "KT58_2M.KT58_2MAccess", REG_SZ, "KT58_2M.KT58_2MAccess", 21);
  HMODULE self = nullptr;
  char path[MAX_PATH] = {};
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&DllRegisterServer), &self);
  const DWORD length = GetModuleFileNameA(self, path, sizeof path);
  RegSetValueA(HKEY_CLASSES_ROOT, "CLSID\\{13AA5A8B-291C-4145-8BDB-D721E9AECD4F}\\InProcServer32",
               REG_SZ, path, length);
  return SELFREG_E_CLASS;
#endif
}
