// A logger name of the tool's own process, so that the log tap of one tool never takes another's
// lines: on POSIX a private directory in XDG_RUNTIME_DIR; on Windows none, the logger window is
// one per desktop (posix/ and win32/private_logger.cpp).
#pragma once

#include <string>

// UsePrivateLoggerName: points the driver of this process at a logger name of the process's
// own (POSIX: a new private directory in XDG_RUNTIME_DIR; Windows: nothing). *handle is what
// ReleasePrivateLoggerName takes back; false leaves the shared name in use.
bool UsePrivateLoggerName(std::string* handle);
void ReleasePrivateLoggerName(const std::string& handle);
