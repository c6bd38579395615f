// Resource figures on Linux: /proc/self/fd and VmRSS. The driver's atom table lives inside
// its own module there, so there is no system table to count.
#include <dirent.h>

#include <cstdio>
#include <cstring>

#include "bench/soak_resources.h"

namespace soak {
namespace {

int64_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

int64_t ResidentKb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

}  // namespace

Resources Measure(const char*) {
  return Resources{OpenDescriptors(), ResidentKb(), -1, false, "-"};
}

}  // namespace soak
