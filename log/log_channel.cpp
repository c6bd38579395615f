// placeholder until implemented
#include "log/log_channel.h"
bool LogMessage(const char*, ...) { return false; }
void LogHexDump(const uint8_t*, int32_t) {}
