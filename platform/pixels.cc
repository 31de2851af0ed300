#include "platform/pixels.h"

#include <cstdlib>
#include <cstring>

namespace platform {

int64_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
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
  // calloc hands large blocks over as fresh zero pages without writing them, which a
  // memset after an aligned allocation would not; the alignment is done by hand.
  void* memory = std::calloc(static_cast<size_t>(total + kRowAlignment), 1);
  if (memory == nullptr) return buffer;
  auto address = reinterpret_cast<uintptr_t>(memory);
  address = (address + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  buffer.memory_ = {memory, std::free};
  buffer.data_ = reinterpret_cast<uint8_t*>(address);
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
  buffer.memory_ = {data, release};
  buffer.data_ = data;
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.bytes_per_row_ = bytes_per_row;
  buffer.format_ = format;
  return buffer;
}

}  // namespace platform
