#ifndef SUBJECT_WORKER_BENCH_PICTURES_H_
#define SUBJECT_WORKER_BENCH_PICTURES_H_

// Pictures brought to the sizes the benchmarks and the studies need: the library they
// share (sw_bench_pictures), not a program.

#include <cstdint>

#include "platform/pixels.h"

namespace bench {

// An RGB8 picture brought to w x h in `format` (kRGB8, kRGBA8 with opaque alpha, or
// kBGRA8). Nearest neighbour gives flat blocks, as the first benchmarks of this
// worker used; smooth is bilinear with a little deterministic grain, closer to what a
// camera gives and harder to compress.
platform::PixelBuffer scaled(const platform::PixelBuffer& rgb, int64_t w, int64_t h,
                             platform::PixelFormat format, bool smooth);

}  // namespace bench

#endif  // SUBJECT_WORKER_BENCH_PICTURES_H_
