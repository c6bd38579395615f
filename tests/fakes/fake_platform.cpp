// Test doubles for the platform seam.
#include "tests/fakes/fake_platform.h"

namespace fakes {

// Calls made through platform::Services land in in-memory fakes, whose recorded state a test can
// then read. FakePlatform starts from the system's services and redirects four pointers to its own
// members, so it must outlive every use of those pointers.
uint16_t FakeAtoms::Add(const char* text) {
  if (refuse || text == nullptr) return 0;
  auto& entry = table_[text];
  // A new entry starts as {0, 0}. An atom stays with its text after the count drops to zero, so
  // add, delete and add again gives 0xC001 both times.
  if (entry.second == 0 && entry.first == 0) entry.first = next_++;
  ++entry.second;
  return entry.first;
}

void FakeAtoms::Delete(uint16_t atom) {
  for (auto& item : table_) {
    if (item.second.first == atom && item.second.second > 0) {
      --item.second.second;
      return;
    }
  }
}

int FakeAtoms::Registrations(const std::string& text) const {
  auto it = table_.find(text);
  return it == table_.end() ? 0 : it->second.second;
}

bool CapturingLogger::Send(uint32_t data, const void* bytes, uint32_t count) {
  if (!listening) return false;
  lines.push_back({data, std::string(static_cast<const char*>(bytes), count)});
  return true;
}

std::vector<std::string> CapturingLogger::Texts() const {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.Text());
  return texts;
}

FakePlatform::FakePlatform() : services(platform::System()) {
  services.clock = &clock;
  services.atoms = &atoms;
  services.logger = &logger;
  services.dialogs = &dialogs;
}

}  // namespace fakes
