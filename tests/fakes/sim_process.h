// The end-to-end tests' one launcher of the simulated meter, `kt58 sim` (natively).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fakes {

// SimProcess: one `kt58 sim` of the given tool with its stdout and stderr on pipes; killed if
// still running when destroyed.
class SimProcess {
 public:
  explicit SimProcess(std::string tool) : tool_(std::move(tool)) {}
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Spawn: starts `TOOL sim ARGS`; false with the reason in *error.
  bool Spawn(const std::vector<std::string>& args, std::string* error);
  // Start: Spawn, then reads the line's path from the first stdout line.
  bool Start(const std::vector<std::string>& args, std::string* error);
  // Stop: sends the signal (none for 0) and waits, killing the process after ten seconds; the
  // exit code (128 + signal when killed by one), with its stderr in *errors.
  int Stop(int signal, std::string* errors);
  const std::string& path() const { return path_; }

 private:
  std::string tool_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string path_;
};

}  // namespace fakes
