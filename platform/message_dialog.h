// Message dialog service: a message box with no owner window and one OK button. On POSIX the
// text goes to standard error in the terminal's encoding and nothing blocks.
#pragma once

namespace platform {

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // Show: shows the GBK text under the GBK caption and returns when it is dismissed.
  virtual void Show(const char* text, const char* caption) = 0;
};

}  // namespace platform
