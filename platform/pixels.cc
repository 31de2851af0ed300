#include "platform/pixels.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr int64_t kHugePage = int64_t{2} << 20;

}  // namespace

void MemoryRelease::operator()(void* memory) const {
  if (mapped != 0)
    ::munmap(memory, mapped);
  else if (free != nullptr)
    free(memory);
}

int64_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGrey8:
      return 1;
    case PixelFormat::kRGB8:
      return 3;
    case PixelFormat::kBGRA8:
    case PixelFormat::kRGBA8:
    case PixelFormat::kFloat32:
      return 4;
  }
  return 4;
}

PixelBuffer PixelBuffer::create(int64_t width, int64_t height, PixelFormat format,
                                Rows rows) {
  PixelBuffer buffer;
  if (width <= 0 || height <= 0) return buffer;
  int64_t row_bytes = 0;
  int64_t total = 0;
  if (__builtin_mul_overflow(width, bytes_per_pixel(format), &row_bytes) ||
      row_bytes > kMaxBytes)
    return buffer;
  if (rows == Rows::kPadded)
    row_bytes = (row_bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  if (__builtin_mul_overflow(row_bytes, height, &total) || total > kMaxBytes)
    return buffer;
  if (total >= kHugePage / 2) {
    // Large buffers come straight from the system, zeroed, on 2 MiB pages where the
    // kernel allows: faulting in 4 KiB pages one at a time costs more than the work on
    // them (about 15 us a page on the machines we measured, 190 ms for a 12 MP cut-out).
    const auto pages =
        static_cast<size_t>((total + kHugePage - 1) / kHugePage * kHugePage);
    const size_t length = pages + kHugePage;  // room to align the start
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return buffer;
    auto address = reinterpret_cast<uintptr_t>(memory);
    address = (address + kHugePage - 1) / kHugePage * kHugePage;
    ::madvise(reinterpret_cast<void*>(address), pages, MADV_HUGEPAGE);
    buffer.memory_ = {memory, MemoryRelease{nullptr, length}};
    buffer.data_ = reinterpret_cast<uint8_t*>(address);
  } else {
    void* memory = std::calloc(static_cast<size_t>(total + kRowAlignment), 1);
    if (memory == nullptr) return buffer;
    auto address = reinterpret_cast<uintptr_t>(memory);
    address = (address + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    buffer.memory_ = {memory, MemoryRelease{std::free, 0}};
    buffer.data_ = reinterpret_cast<uint8_t*>(address);
  }
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.bytes_per_row_ = row_bytes;
  buffer.format_ = format;
  return buffer;
}

PixelBuffer PixelBuffer::adopt(uint8_t* data, void (*release)(void*), int64_t width,
                               int64_t height, int64_t bytes_per_row,
                               PixelFormat format) {
  PixelBuffer buffer;
  buffer.memory_ = {data, MemoryRelease{release, 0}};
  buffer.data_ = data;
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.bytes_per_row_ = bytes_per_row;
  buffer.format_ = format;
  return buffer;
}

}  // namespace platform
