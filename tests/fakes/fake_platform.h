// Test doubles for the platform seam: a clock that only moves when told (sleeps advance it),
// an in-process atom table, a logger that captures every line with its atom and byte count,
// and a dialog service that records message boxes. FakePlatform bundles them; services the
// test does not replace stay the system's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fakes {

// FakeClock: TickCount returns now; Sleep and WaitForInput-style waits advance it.
class FakeClock final : public platform::Clock {
 public:
  uint32_t TickCount() override { return now - now % tickMs; }
  void Sleep(uint32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    now += milliseconds;
  }
  uint32_t now = 0;
  uint32_t tickMs = 1;  // the counter's step; Windows' timer (and Wine's) ticks every 16 ms
  std::vector<uint32_t> sleeps;
};

// FakeAtoms: a counted atom table, as the system keeps it.
class FakeAtoms final : public platform::Atoms {
 public:
  uint16_t Add(const char* text) override;
  void Delete(uint16_t atom) override;
  // Registrations: how many registrations of the text are left.
  int Registrations(const std::string& text) const;
  bool refuse = false;  // Add answers 0, like a full atom table

 private:
  std::map<std::string, std::pair<uint16_t, int>> table_;
  uint16_t next_ = 0xC001;
};

// LoggedLine: one delivery to the logger.
struct LoggedLine {
  uint32_t data;      // the atom sent with the line
  std::string bytes;  // every byte delivered, the terminating zero included
  std::string Text() const { return bytes.empty() ? bytes : bytes.substr(0, bytes.size() - 1); }
};

// CapturingLogger: records lines while listening; without a listener Send answers false.
class CapturingLogger final : public platform::LoggerEndpoint {
 public:
  bool Send(uint32_t data, const void* bytes, uint32_t count) override;
  std::vector<std::string> Texts() const;
  bool listening = true;
  std::vector<LoggedLine> lines;
};

// RecordingDialogs: records each message box instead of showing it.
class RecordingDialogs final : public platform::MessageDialog {
 public:
  void Show(const char* text, const char* caption) override { shown.push_back({text, caption}); }
  std::vector<std::pair<std::string, std::string>> shown;  // text, caption
};

// FakePlatform: the fakes above plus the system's remaining services. Install() puts them in
// place for the lifetime of the returned guard.
class FakePlatform {
 public:
  FakePlatform();
  platform::Services services;
  FakeClock clock;
  FakeAtoms atoms;
  CapturingLogger logger;
  RecordingDialogs dialogs;
};

}  // namespace fakes
