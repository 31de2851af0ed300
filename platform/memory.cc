#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace platform {

void keep_freed_memory() {
  // Blocks below 32 MiB come from the heap and stay there once freed; pixel buffers
  // of that size or more map their own memory (PixelBuffer::create).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

int64_t resident_bytes() {
  // statm's second field: resident pages. One read of a short file, cheap enough to
  // take after every request.
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  long long size = 0, resident = 0;
  if (std::sscanf(text, "%lld %lld", &size, &resident) != 2) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

void MemoryCeiling::settle(int64_t kept) {
  // Loading the model and its first run (which the runtime plans the later runs' memory
  // from) leave about 30 MB free on the heap that later runs do not use.
  malloc_trim(0);
  steady_ = resident_bytes() - kept;
}

bool MemoryCeiling::check(int64_t kept) {
  if (steady_ <= 0 ||
      resident_bytes() - kept <= steady_ + std::max(steady_ / 10, kWorkingHeap))
    return false;
  malloc_trim(0);
  // What a trim cannot hand back is in use: the next check measures from there.
  steady_ = std::max(steady_, resident_bytes() - kept);
  return true;
}

}  // namespace platform
