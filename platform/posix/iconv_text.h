// Private to platform/ and the host side on POSIX: text conversion between codesets.
#pragma once

#include <string>

namespace platform {

// TerminalCodeset: the codeset of the locale the environment names; UTF-8 when it names none
// or the plain "C" locale, whose ASCII cannot show the driver's Chinese texts.
std::string TerminalCodeset();

// ConvertText: the text from codeset `from` to codeset `to` (transliterated where it must be);
// a byte that is not valid in the source becomes '?'. The text unchanged when iconv has no
// such conversion.
std::string ConvertText(const std::string& text, const std::string& to, const std::string& from);

}  // namespace platform
