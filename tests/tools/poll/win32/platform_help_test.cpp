// The Windows build's help and advice texts give no Linux hints: no device paths, no groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/platform_help.h"
#include "tools/poll/driver_messages.h"
#include "tools/poll/poll_diagnosis.h"

namespace {

TEST(WindowsHelpTest, NoLinuxHints) {
  std::vector<std::string> texts = {kPortOptionHelp, kRegistrationPlatformHelp};
  for (const DriverMessage& message : kDriverMessages) texts.push_back(message.check);
  for (int reason = 0; reason < kReasonCount; ++reason)
    texts.push_back(ReasonCheck(static_cast<Reason>(reason)));
  for (const std::string& text : texts) {
    for (const char* hint : {"Linux", "dialout", "/dev/", "KT58_COM", "KT58_REGISTRY"}) {
      EXPECT_EQ(text.find(hint), std::string::npos) << hint << " in: " << text;
    }
  }
}

}  // namespace
