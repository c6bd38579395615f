// The diagnostic log channel: printf-style lines and hex dumps of frames, delivered to the
// host's logger ("ZrLoggerEx") tagged with the driver's atom. Without a logger, lines are
// dropped. Callable from anywhere, also before any driver object exists.
#pragma once

#include <cstdint>

// kLogBufferSize: a formatted line and its terminating zero fit in this; longer lines are cut.
constexpr int kLogBufferSize = 4096;

// LogMessage: formats one line and sends it; true when a logger was found.
bool LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// LogHexDump: sends the bytes as lines of "%02X " groups, 21 bytes a line.
void LogHexDump(const uint8_t* bytes, int32_t count);
