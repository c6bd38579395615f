// Helpers of the registration tests.
#include "tests/registration/library_bytes.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace regtest {

namespace fs = std::filesystem;

// create_directory answers false when the name is already there, so the loop tries again with the
// next counter value; other failures throw.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        fs::temp_directory_path() /
        ("kt58reg-" + std::to_string(stamp % 1000000007) + "-" + std::to_string(counter++));
    if (fs::create_directory(candidate)) {
      root_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken the folder's permissions away; without them remove_all could not list or
  // delete its entries. The error_code overloads keep the destructor from throwing on file system
  // errors.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

std::string TempDir::Path(const std::string& name) const {
  return name.empty() ? root_.string() : (root_ / name).string();
}

std::string TempDir::MakeDir(const std::string& name) const {
  fs::create_directories(root_ / name);
  return (root_ / name).string();
}

std::string ReadBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return fs::exists(path); }

std::string Pattern(size_t count, uint8_t seed) {
  std::string bytes(count, '\0');
  // Values run from 1 to 251, so zero fill always stands out: i = 36 with seed 0 gives 252 % 251 +
  // 1 = 2.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(((i * 7 + seed) % 251) + 1);
  return bytes;
}

const std::string kOurClsid("\x8B\x5A\xAA\x13\x1C\x29\x45\x41\x8B\xDB\xD7\x21\xE9\xAE\xCD\x4F", 16);
const std::string kOtherClsid("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10",
                              16);

namespace {

// Field: text zero-filled to size bytes.
std::string Field(const std::string& text, size_t size) {
  // text must not be longer than size, or the unsigned subtraction wraps; at exactly size no
  // terminating zero follows.
  return text + std::string(size - text.size(), '\0');
}

}  // namespace

std::string Slot(const std::string& name, const std::string& clsid, uint8_t seed) {
  std::string slot = Pattern(512, seed);
  // Both replacements keep the length, so bytes 33 to 99 and 116 to 511 still hold the pattern.
  slot.replace(0, 33, Field(name, 33));
  slot.replace(100, 16, clsid);
  return slot;
}

std::string OurSlot() {
  // 33 + 67 puts the CLSID at offset 100, as in Slot.
  std::string record = Field("KT58_2M", 33) + Field("vrok", 67) + kOurClsid;
  // The explicit length keeps the zeros after \x03. The record comes to 116 + 12 + 68 = 196 bytes.
  record += std::string("\x03\x00\x00\x00", 4) + std::string(4, '\0') + std::string(4, '\0');
  record += std::string(68, '\0');
  return record + std::string(316, '\0');
}

}  // namespace regtest
