// Why the device library could not be opened: the driver opens it for reading and writing
// with no sharing and logs nothing when that fails, so after a registration whose log stops at
// "found" the tool opens the same file the same way and names what the system answered.
#pragma once

#include <string>

// LibraryOpenFailure: why the file at path (the bytes the driver logged) does not open as the
// driver opens it: "it is a directory", "another program holds it open", the system's words;
// empty when it opens.
std::string LibraryOpenFailure(const std::string& path);
