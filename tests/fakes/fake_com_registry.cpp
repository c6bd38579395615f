// Doubles for the class registration.
#include "tests/fakes/fake_com_registry.h"

#include <cstring>

namespace fakes {

namespace {

// Both path doubles answer through this copy: the text goes out whole with its terminating zero,
// so 5 characters need size 6, or the buffer stays untouched.
bool CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

bool ClassesRegistry::SetClassesValue(const char* key, const char* value) {
  attempts.push_back(key);
  // The key is already recorded, so with failFromAttempt 1 the first write succeeds and the second
  // fails, leaving classes unchanged.
  if (failFromAttempt >= 0 && static_cast<int>(attempts.size()) > failFromAttempt) return false;
  classes[key] = value;
  return true;
}

bool ModulePaths::ModulePath(char* buffer, uint32_t size) {
  return moduleKnown && CopyOut(module, buffer, size);
}

bool ModulePaths::ShortPath(const char* path, char* buffer, uint32_t size) {
  // The path must match module exactly, letter case included.
  return shortWorks && module == path && CopyOut(shortForm, buffer, size);
}

}  // namespace fakes
