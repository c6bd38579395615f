// The driver's Chinese log lines in English: the tools print each such line with its gloss
// after it, "KT58_2M打开 COM1 成功(0X00000005). (port opened)"; and what a registration's lines
// say about the device library.
#pragma once

#include <functional>
#include <string>
#include <vector>

// LogMessageGloss: the English gloss of a GBK log message of the driver, or null for one that
// needs none (the English ones and the hex dumps).
const char* LogMessageGloss(const std::string& gbk);

// GlossedLogMessage: the message in the terminal's encoding, followed by " (gloss)" when it has
// one.
std::string GlossedLogMessage(const std::string& gbk);

// LibraryNotUpdated: after a registration, empty when its log lines (GBK) say that the device
// library got the device's entry; otherwise why not, in English. The driver says nothing more
// after "found" both when it cannot open the file and when another driver's device holds the
// name: openFailure(path) tells them apart, the reason the file does not open or empty.
std::string LibraryNotUpdated(const std::vector<std::string>& lines,
                              const std::function<std::string(const std::string&)>& openFailure);
