// Text conversion of the tools, as the test runs: output that is no console (ctest reads a
// pipe) in a UTF-8 locale gets UTF-8 from the driver's GBK texts.
#include "hostside/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextEncodingTest, GbkBecomesUtf8) {
  struct Case {
    std::string gbk;  // narrow literals are compiled to GBK
    std::string utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"KT58_2M Send 8 characters.", "KT58_2M Send 8 characters."},
      {"A相电压", u8"A相电压"},
      {"通讯超时: COM1", u8"通讯超时: COM1"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostside::GbkToTerminal(c.gbk), c.utf8) << c.utf8;
}

TEST(TextEncodingTest, GbkBecomesUtf8WhateverTheTerminal) {
  struct Case {
    std::string gbk;
    std::string utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"01 03 00 00 00 3A C4 19", "01 03 00 00 00 3A C4 19"},
      {"\t\x01 ~\x7f", "\t\x01 ~\x7f"},
      {"A相电压", u8"A相电压"},
      {"KT58_2M 通讯超时!", u8"KT58_2M 通讯超时!"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostside::GbkToUtf8(c.gbk), c.utf8) << c.utf8;
}

TEST(TextEncodingTest, AsciiTypedNamesStayAsTheyAre) {
  EXPECT_EQ(hostside::TerminalToGbk("KT58_2M"), "KT58_2M");
  EXPECT_EQ(hostside::TerminalToGbk(""), "");
}

}  // namespace
