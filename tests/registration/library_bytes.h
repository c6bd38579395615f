// Helpers of the registration tests: a temporary folder, whole-file reads and writes, and the
// byte images of library slots, built here by hand from the library format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace regtest {

// TempDir: a fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Path: the folder, or name inside it, in the platform's own spelling.
  std::string Path(const std::string& name = std::string()) const;
  // MakeDir: creates a folder inside and answers its path.
  std::string MakeDir(const std::string& name) const;

 private:
  std::filesystem::path root_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// Pattern: count bytes of a recognisable non-zero pattern, different for each seed.
std::string Pattern(size_t count, uint8_t seed);

// kOurClsid: {13AA5A8B-291C-4145-8BDB-D721E9AECD4F} in GUID byte layout.
extern const std::string kOurClsid;
// kOtherClsid: some other driver's class.
extern const std::string kOtherClsid;

// Slot: a 512-byte slot holding name and clsid, the rest filled with a pattern of seed.
std::string Slot(const std::string& name, const std::string& clsid, uint8_t seed);
// OurSlot: the slot this driver writes: its 196-byte record and 316 zero bytes.
std::string OurSlot();

}  // namespace regtest
