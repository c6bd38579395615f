// The version that a driver module carries: on Windows its version resource's file version, on
// POSIX the marked text that the shared library keeps in its bytes ("KT58_2M module version
// 1.2.2.1"). Read from the file, without loading it.
#pragma once

#include <string>

// ReadDriverVersion: the module's version, "1.2.2.1"; false with the reason in *error.
bool ReadDriverVersion(const std::string& path, std::string* version, std::string* error);
