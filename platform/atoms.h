// Atom service: the system's global atom table (GlobalAddAtomA / GlobalDeleteAtom). On POSIX
// the table is kept in the process.
#pragma once

#include <cstdint>

namespace platform {

class Atoms {
 public:
  virtual ~Atoms() = default;
  // Add: registers the text once more and returns its atom; 0 when the system refuses.
  virtual uint16_t Add(const char* text) = 0;
  // Delete: drops one registration of the atom.
  virtual void Delete(uint16_t atom) = 0;
};

}  // namespace platform
