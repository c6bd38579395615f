// The version resource of KT58_2M.dll read back as Windows gives it: the fixed part, the
// translation and every string of the block "080404b0", as UTF-16.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ModuleBesideUs: the DLL lies in the directory of the test program.
std::string ModuleBesideUs() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path);
  // The cut keeps the last separator. Without a separator, npos + 1 wraps to 0, the directory is
  // empty and the bare DLL name remains.
  return text.substr(0, text.find_last_of("\\/") + 1) + "KT58_2M.dll";
}

// SetUp reads the whole resource into data_ for each test. The pointers that Query hands out lead
// into that buffer, so data_ must not be resized while one is in use.
class VersionResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = ModuleBesideUs();
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), nullptr);
    ASSERT_GT(size, 0u) << path << " error " << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, data_.data()));
  }
  // Query: the value under the sub-block, and its length in the unit Windows reports.
  bool Query(const std::wstring& block, void** value, UINT* length) {
    return VerQueryValueW(data_.data(), block.c_str(), value, length) != 0;
  }
  std::vector<char> data_;
};

TEST_F(VersionResourceTest, FixedPartNamesA32BitDllOfVersion1221) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(Query(L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const VS_FIXEDFILEINFO& info = *static_cast<VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  // Each half holds two 16-bit numbers: 0x00010002 is 1 and 2, 0x00020001 is 2 and 1, together
  // 1.2.2.1.
  EXPECT_EQ(info.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(info.dwFileVersionLS, 0x00020001u);
  EXPECT_EQ(info.dwProductVersionMS, 0x00010002u);
  EXPECT_EQ(info.dwProductVersionLS, 0x00020001u);
  // Only the bits set in dwFileFlagsMask are valid, so the flags are masked before the comparison.
  EXPECT_EQ(info.dwFileFlags & info.dwFileFlagsMask,
            DWORD{VS_FF_PRIVATEBUILD | VS_FF_SPECIALBUILD});
  EXPECT_EQ(info.dwFileOS, DWORD{VOS__WINDOWS32});
  EXPECT_EQ(info.dwFileType, DWORD{VFT_DLL});
}

TEST_F(VersionResourceTest, TranslationIsChinesePrcInUnicode) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(Query(L"\\VarFileInfo\\Translation", &value, &length));
  // Four bytes are one pair of 16-bit words, language and code page, so exactly one translation is
  // listed.
  ASSERT_EQ(length, 4u);
  const WORD* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x0804);
  // 1200 is 0x04B0, the code page of UTF-16; with the language 0x0804 it gives the block name
  // 080404b0 used for the strings.
  EXPECT_EQ(pair[1], 1200);
}

TEST_F(VersionResourceTest, StringsReadBackExactly) {
  const struct {
    const wchar_t* name;
    const wchar_t* text;
  } strings[] = {
      {L"Comments", L"KT58_2M DRIVER DLL"},
      {L"CompanyName", L""},
      {L"FileDescription", L"KT58_2M DRIVER DLL"},
      {L"FileVersion", L"1, 2, 2, 1"},
      {L"InternalName", L"驱动程序"},
      {L"LegalTrademarks", L""},
      {L"OLESelfRegister", L""},
      {L"OriginalFilename", L"KT58_2M.DLL"},
      {L"PrivateBuild", L"200702"},
      {L"ProductName", L"驱动程序"},
      {L"ProductVersion", L"1, 2, 2, 1"},
      {L"SpecialBuild", L"200702"},
  };
  for (const auto& s : strings) {
    void* value = nullptr;
    UINT length = 0;
    std::wstring block = std::wstring(L"\\StringFileInfo\\080404b0\\") + s.name;
    // A missing string ends the test here, before value, still null, would be read. The names are
    // ASCII, so narrowing them for the message loses nothing.
    ASSERT_TRUE(Query(block, &value, &length)) << std::string(block.begin(), block.end());
    EXPECT_TRUE(std::wstring(static_cast<const wchar_t*>(value)) == s.text)
        << std::string(block.begin(), block.end());
  }
}

}  // namespace
