#ifndef SUBJECT_WORKER_PLATFORM_LIMITS_H_
#define SUBJECT_WORKER_PLATFORM_LIMITS_H_

#include <cstdint>

namespace platform {

// The largest pictures and frames the worker takes on. A picture is judged by its
// header, before any pixel is decoded; a frame by its request's w and h, before its
// buffer is made.

// Pixels in a picture or a frame: 16383 x 16383, the largest a JPEG encoder makes
// and far beyond any camera (a 200 MP phone photo has 200,000,000).
constexpr int64_t kMaxPixels = int64_t{16383} * 16383;  // 268,402,689

// Bands (channels) of a picture: colour, up to CMYK, plus alpha and a few extra
// samples.
constexpr int kMaxBands = 8;

// Bytes per sample: up to 32-bit integer or float; double and complex samples are
// not photos.
constexpr int kMaxSampleBytes = 4;

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_LIMITS_H_
