#include "testing/process_memory.h"

#include <cstdio>

namespace testing_memory {

int64_t peak_resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  long long kib = -1;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  if (status != nullptr) std::fclose(status);
  return kib;
}

}  // namespace testing_memory
