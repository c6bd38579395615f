// In-memory registry and Paths doubles.
#include "tests/fakes/fake_registry.h"

#include <cstring>

namespace fakes {

namespace {

// Folded: keys and value names compare without regard to ASCII case, as in the registry.
std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void FakeRegistry::SetMachineValue(const std::string& key, const std::string& name,
                                   const std::string& bytes) {
  machine[Folded(key + "|" + name)] = bytes;
}

bool FakeRegistry::ClassesValueExists(const char* key) { return classes.count(Folded(key)) > 0; }

bool FakeRegistry::SetClassesValue(const char* key, const char* value) {
  if (refuseClasses) return false;
  classes[Folded(key)] = value;
  return true;
}

bool FakeRegistry::ReadMachineValue(const char* key, const char* name, char* buffer,
                                    uint32_t size) {
  // Counted before the lookup, so queries that fail are included.
  ++machineQueries;
  auto it = machine.find(Folded(std::string(key) + "|" + (name != nullptr ? name : "")));
  if (it == machine.end()) return false;
  // A value exactly as long as the buffer still fits: 4 bytes into 4 succeed, 5 fail. No
  // terminating zero is added, so the caller sees just the stored bytes.
  if (it->second.size() > size) {
    // Only a value that is too long leaves junk; a missing one has already returned with the
    // buffer untouched.
    if (junkOnFailure != '\0') std::memset(buffer, junkOnFailure, size);
    return false;
  }
  std::memcpy(buffer, it->second.data(), it->second.size());
  return true;
}

bool FakePaths::ExecutablePath(char* buffer, uint32_t size) {
  // The extra byte is the terminating zero: a path of 10 characters needs a size of at least 11.
  if (executable.empty() || executable.size() + 1 > size) return false;
  std::memcpy(buffer, executable.c_str(), executable.size() + 1);
  return true;
}

}  // namespace fakes
