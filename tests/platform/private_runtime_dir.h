// A private runtime directory for the tests of the POSIX logger socket: XDG_RUNTIME_DIR points
// at a fresh 0700 directory for the whole test program, so that its listeners and lines never
// meet the user's own logger or another test program's.
#pragma once

#include <string>

namespace testing_log {

// PrivateRuntimeDir: the directory that XDG_RUNTIME_DIR names while the tests run.
const std::string& PrivateRuntimeDir();

}  // namespace testing_log
