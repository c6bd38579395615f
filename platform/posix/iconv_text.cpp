// Only generic POSIX code: text between codesets with iconv, and the terminal's codeset.
#include "platform/posix/iconv_text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

std::string CodesetOfEnvironment() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return "UTF-8";
  std::string codeset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  if (codeset.empty() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII") return "UTF-8";
  return codeset;
}

}  // namespace

// TerminalCodeset: loading the locale reads its files each time, once per log line that a
// watch shows; the answer is kept per thread for as long as the variables that name the
// locale stay the same.
std::string TerminalCodeset() {
  std::string names;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    names.append(value ? value : "").push_back('\n');
  }
  thread_local std::string keptNames;
  thread_local std::string kept;
  if (kept.empty() || names != keptNames) {
    kept = CodesetOfEnvironment();
    keptNames = std::move(names);
  }
  return kept;
}

namespace {

// ConvertAll: runs the whole text through the converter; a byte that is not valid in the source
// becomes '?' and the conversion goes on after it.
std::string ConvertAll(iconv_t converter, const std::string& text) {
  std::string result;
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char chunk[256];
  while (in_left > 0) {
    char* out = chunk;
    size_t out_left = sizeof chunk;
    const size_t done = iconv(converter, &in, &in_left, &out, &out_left);
    const int error = errno;
    result.append(chunk, out - chunk);
    if (done == static_cast<size_t>(-1) && error != E2BIG) {
      result += '?';
      ++in;
      --in_left;
    }
  }
  return result;
}

}  // namespace

std::string ConvertText(const std::string& text, const std::string& to, const std::string& from) {
  if (text.empty()) return text;
  iconv_t converter = iconv_open((to + "//TRANSLIT").c_str(), from.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return text;
  std::string result = ConvertAll(converter, text);
  iconv_close(converter);
  return result;
}

}  // namespace platform
