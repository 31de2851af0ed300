#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void keep_freed_memory() {
  // Blocks below 32 MiB come from the heap and stay there once freed; pixel buffers,
  // which are larger, map their own memory (PixelBuffer::create).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace platform
