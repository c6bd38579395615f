// Text conversion on POSIX: the locale's codeset decides, UTF-8 stands in for a locale that
// names none, and bytes that are not GBK become '?' instead of ending the text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "hostside/text_encoding.h"

namespace {

// ScopedLocale: LC_ALL set (or unset, for nullptr) for the lifetime of the object.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* value) {
    const char* old = getenv("LC_ALL");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    if (value != nullptr)
      setenv("LC_ALL", value, 1);
    else
      unsetenv("LC_ALL");
  }
  ~ScopedLocale() {
    if (had_)
      setenv("LC_ALL", saved_.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(TextEncodingPosixTest, PlainCLocaleGetsUtf8) {
  for (const char* locale : {"C", "POSIX"}) {
    ScopedLocale scoped(locale);
    EXPECT_EQ(hostside::GbkToTerminal("A相电压"), u8"A相电压") << locale;
    EXPECT_EQ(hostside::TerminalToGbk(u8"A相电压"), "A相电压") << locale;
  }
}

TEST(TextEncodingPosixTest, TypedUtf8NamesBecomeGbk) {
  ScopedLocale scoped("C.UTF-8");
  EXPECT_EQ(hostside::TerminalToGbk(u8"电表 1"), "电表 1");
}

TEST(TextEncodingPosixTest, BytesThatAreNotGbkBecomeQuestionMarks) {
  ScopedLocale scoped("C.UTF-8");
  struct Case {
    std::string gbk;
    std::string shown;
  };
  const Case cases[] = {
      {std::string("A相") + "\xFF" + "B", u8"A相?B"},
      {std::string("cut ") + "\xB5", "cut ?"},  // a line cut inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(hostside::GbkToTerminal(c.gbk), c.shown) << c.shown;
}

}  // namespace
