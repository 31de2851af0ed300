#ifndef SUBJECT_WORKER_PLATFORM_PIXELS_H_
#define SUBJECT_WORKER_PLATFORM_PIXELS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace platform {

enum class PixelFormat {
  kBGRA8,    // video frames: 4 bytes, blue first
  kRGB8,     // decoded pictures without alpha
  kRGBA8,    // decoded pictures with alpha, and cut-outs (straight alpha)
  kFloat32,  // soft masks: one native-endian float per pixel, 0 background .. 1 subject
  kGrey8,    // mask bytes: 0 background .. 255 subject
};

int64_t bytes_per_pixel(PixelFormat format);

// Rows of a padded buffer start at multiples of this many bytes, so bytes per row is
// larger than width x bytes per pixel whenever that is not a multiple of it.
constexpr int64_t kRowAlignment = 64;

// Borrowed, read-only pixels. The caller keeps the memory alive while the view is used.
struct ConstPixelView {
  const uint8_t* data = nullptr;  // first byte of row 0, the top row
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes_per_row = 0;
  PixelFormat format = PixelFormat::kRGB8;

  const uint8_t* row(int64_t y) const { return data + y * bytes_per_row; }
};

// Borrowed, writable pixels. The caller keeps the memory alive while the view is used.
struct PixelView {
  uint8_t* data = nullptr;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bytes_per_row = 0;
  PixelFormat format = PixelFormat::kRGB8;

  uint8_t* row(int64_t y) const { return data + y * bytes_per_row; }
  operator ConstPixelView() const { return {data, width, height, bytes_per_row, format}; }
};

// Frees the memory of a PixelBuffer, however it was obtained.
struct MemoryRelease {
  void (*free)(void*) = nullptr;  // memory from malloc and the like
  size_t mapped = 0;              // memory mapped from the system: its length
  void operator()(void* memory) const;
};

// An owning pixel buffer. Move-only. An empty buffer (no memory) tests false.
class PixelBuffer {
 public:
  enum class Rows { kPadded, kPacked };

  // No buffer is larger than this; anything bigger is taken as an absurd size.
  static constexpr int64_t kMaxBytes = int64_t{4} << 30;

  PixelBuffer() = default;
  PixelBuffer(PixelBuffer&& other) noexcept { *this = std::move(other); }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    memory_ = std::move(other.memory_);
    data_ = other.data_;
    width_ = other.width_;
    height_ = other.height_;
    bytes_per_row_ = other.bytes_per_row_;
    format_ = other.format_;
    other.data_ = nullptr;
    other.width_ = other.height_ = other.bytes_per_row_ = 0;
    return *this;
  }

  // A zero-filled buffer of width x height pixels, or an empty buffer when either
  // size is not positive, the byte count is over kMaxBytes, or memory is short.
  static PixelBuffer create(int64_t width, int64_t height, PixelFormat format,
                            Rows rows = Rows::kPadded);

  // Takes ownership of `data`, which `release` frees.
  static PixelBuffer adopt(uint8_t* data, void (*release)(void*), int64_t width,
                           int64_t height, int64_t bytes_per_row, PixelFormat format);

  explicit operator bool() const { return data_ != nullptr; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t bytes_per_row() const { return bytes_per_row_; }
  PixelFormat format() const { return format_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint8_t* row(int64_t y) { return data_ + y * bytes_per_row_; }
  const uint8_t* row(int64_t y) const { return data_ + y * bytes_per_row_; }

  PixelView view() { return {data_, width_, height_, bytes_per_row_, format_}; }
  ConstPixelView view() const {
    return {data_, width_, height_, bytes_per_row_, format_};
  }

 private:
  std::unique_ptr<void, MemoryRelease> memory_;
  uint8_t* data_ = nullptr;  // inside memory_, aligned
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t bytes_per_row_ = 0;
  PixelFormat format_ = PixelFormat::kRGB8;
};

// The byte that a soft-mask value s stands for: s x 255 + 0.5 in single precision,
// each step rounded on its own, held to 0..255 (NaN gives 255), then truncated.
// The build keeps these two steps from being fused into one multiply-add.
inline uint8_t mask_byte(float s) {
  float v = s * 255.0f;
  v = v + 0.5f;
  v = v < 255.0f ? v : 255.0f;
  v = v < 0.0f ? 0.0f : v;
  return static_cast<uint8_t>(v);
}

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_PIXELS_H_
