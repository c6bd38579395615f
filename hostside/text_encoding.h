// Text conversion for the tools: the driver's texts are GBK (code page 936); the terminal may
// use another encoding. Bytes that cannot be converted become '?'.
#pragma once

#include <string>

namespace hostside {

// GbkToTerminal: GBK text in the encoding of the tool's output: on POSIX the locale's codeset
// (UTF-8 when the environment names no locale or only "C"/"POSIX"); on Windows the console's
// output code page when standard output is a console, UTF-8 otherwise.
std::string GbkToTerminal(const std::string& gbk);

// TerminalToGbk: the reverse, for names the user typed: on POSIX from the locale's codeset as
// above; on Windows from the code page of the command line (the ANSI code page).
std::string TerminalToGbk(const std::string& text);

// GbkToUtf8: GBK text as UTF-8 whatever the terminal uses, for output formats that are UTF-8 by
// definition (JSON).
std::string GbkToUtf8(const std::string& gbk);

}  // namespace hostside
