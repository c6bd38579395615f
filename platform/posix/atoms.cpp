// Only generic POSIX code: the global atom table, kept in the process (no system table exists).
#include <strings.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/system_services.h"

namespace platform {
namespace {

// String atoms are numbered from 0xC000 up, as the system numbers them, and names are at most
// 255 characters; the same name (ASCII case ignored) gets the same atom while it is registered.
constexpr uint16_t kFirstAtom = 0xC000;
constexpr size_t kAtomCount = 0x10000 - kFirstAtom;
constexpr size_t kMaxNameLength = 255;

class ProcessAtoms final : public Atoms {
 public:
  uint16_t Add(const char* text) override {
    if (text == nullptr || text[0] == '\0' || std::char_traits<char>::length(text) > kMaxNameLength)
      return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t slot = Find(text);
    if (slot == entries_.size()) slot = Allocate(text);
    if (slot == entries_.size()) return 0;
    ++entries_[slot].count;
    return static_cast<uint16_t>(kFirstAtom + slot);
  }

  void Delete(uint16_t atom) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (atom < kFirstAtom || static_cast<size_t>(atom - kFirstAtom) >= entries_.size()) return;
    Entry& entry = entries_[atom - kFirstAtom];
    if (entry.count > 0) --entry.count;
  }

 private:
  struct Entry {
    std::string name;
    int count;  // registrations left; 0 marks a free slot
  };

  // Find: the slot registered under the name, or entries_.size().
  size_t Find(const char* text) const {
    for (size_t slot = 0; slot < entries_.size(); ++slot) {
      if (entries_[slot].count > 0 && strcasecmp(entries_[slot].name.c_str(), text) == 0)
        return slot;
    }
    return entries_.size();
  }

  // Allocate: a free slot (reused or new) named text, or entries_.size() when the table is full.
  size_t Allocate(const char* text) {
    size_t slot = 0;
    while (slot < entries_.size() && entries_[slot].count > 0) ++slot;
    if (slot == kAtomCount) return entries_.size();
    if (slot == entries_.size()) entries_.push_back({});
    entries_[slot] = {text, 0};
    return slot;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

Atoms& SystemAtoms() {
  static ProcessAtoms atoms;
  return atoms;
}

}  // namespace platform
