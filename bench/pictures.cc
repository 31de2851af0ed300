/*
 * Resamples a three-byte-per-pixel picture in one pass over the output, mapping each pixel back to
 * the source, picking or blending its colour there and storing it in the requested channel order.
 */
#include "bench/pictures.h"

#include <algorithm>

namespace bench {

using platform::PixelBuffer;
using platform::PixelFormat;

PixelBuffer scaled(const PixelBuffer& in, int64_t w, int64_t h, PixelFormat format,
                   bool smooth) {
  PixelBuffer out = PixelBuffer::create(w, h, format);
  const int64_t step = platform::bytes_per_pixel(format);
  const bool bgra = format == PixelFormat::kBGRA8;
  // The fixed seed, advanced once per channel in row order, makes equal arguments give equal
  // pictures.
  uint32_t grain = 12345;
  for (int64_t y = 0; y < h; ++y) {
    // Pixel centres are aligned: from 2 rows to 4, y = 1 gives 0.25, a quarter of row 1, while y =
    // 0 gives -0.25, held at 0.
    const double fy = std::max(0.0, (y + 0.5) * in.height() / h - 0.5);
    const int64_t y0 = std::min<int64_t>(static_cast<int64_t>(fy), in.height() - 1);
    const int64_t y1 = std::min<int64_t>(y0 + 1, in.height() - 1);
    const double ay = fy - static_cast<double>(y0);
    for (int64_t x = 0; x < w; ++x) {
      uint8_t rgb[3];
      if (!smooth) {
        const uint8_t* p = in.row(y * in.height() / h) + 3 * (x * in.width() / w);
        std::copy(p, p + 3, rgb);
      } else {
        const double fx = std::max(0.0, (x + 0.5) * in.width() / w - 0.5);
        const int64_t x0 = std::min<int64_t>(static_cast<int64_t>(fx), in.width() - 1);
        const int64_t x1 = std::min<int64_t>(x0 + 1, in.width() - 1);
        const double ax = fx - static_cast<double>(x0);
        for (int c = 0; c < 3; ++c) {
          grain = grain * 1664525u + 1013904223u;
          const double v =
              (1 - ay) *
                  ((1 - ax) * in.row(y0)[3 * x0 + c] + ax * in.row(y0)[3 * x1 + c]) +
              ay * ((1 - ax) * in.row(y1)[3 * x0 + c] + ax * in.row(y1)[3 * x1 + c]) +
              static_cast<double>(grain >> 29) - 3.5;
          // Grain of -3.5 to 3.5 can push v outside a byte, so the clamp must precede the cast;
          // adding 0.5 rounds to nearest.
          rgb[c] = static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
        }
      }
      uint8_t* o = out.row(y) + step * x;
      o[0] = bgra ? rgb[2] : rgb[0];
      o[1] = rgb[1];
      o[2] = bgra ? rgb[0] : rgb[2];
      if (step == 4) o[3] = 255;
    }
  }
  return out;
}

}  // namespace bench
