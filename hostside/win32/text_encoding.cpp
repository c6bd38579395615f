// Only Win32 specific code: GBK (code page 936) to and from the console's or the command
// line's code page, through UTF-16.
#include "hostside/text_encoding.h"

#include <windows.h>

namespace hostside {
namespace {

constexpr UINT kGbkCodePage = 936;

// OutputCodePage: the console's output code page when standard output is a console; UTF-8
// for pipes and files.
UINT OutputCodePage() {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return GetConsoleOutputCP();
  return CP_UTF8;
}

std::wstring ToWide(const std::string& text, UINT code_page) {
  const int length =
      MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length > 0 ? length : 0, L'\0');
  if (length > 0)
    MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
  return wide;
}

std::string FromWide(const std::wstring& wide, UINT code_page) {
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(length > 0 ? length : 0, '\0');
  if (length > 0)
    WideCharToMultiByte(code_page, 0, wide.data(), size, &text[0], length, nullptr, nullptr);
  return text;
}

}  // namespace

std::string GbkToTerminal(const std::string& gbk) {
  return FromWide(ToWide(gbk, kGbkCodePage), OutputCodePage());
}

std::string TerminalToGbk(const std::string& text) {
  return FromWide(ToWide(text, CP_ACP), kGbkCodePage);
}

std::string GbkToUtf8(const std::string& gbk) {
  return FromWide(ToWide(gbk, kGbkCodePage), CP_UTF8);
}

}  // namespace hostside
