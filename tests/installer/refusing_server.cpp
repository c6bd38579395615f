// A stand-in for KT58_2M.dll whose registration is refused: DllRegisterServer writes the
// ProgID's entry, as a registration that fails half-way does, and answers SELFREG_E_CLASS.
// The setup program made with it must undo the install, that entry included.
#include <windows.h>
#include <olectl.h>

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
  RegSetValueA(HKEY_CLASSES_ROOT, "KT58_2M.KT58_2MAccess", REG_SZ, "KT58_2M.KT58_2MAccess", 21);
  return SELFREG_E_CLASS;
}
