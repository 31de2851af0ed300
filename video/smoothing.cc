#include "video/smoothing.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace video {

MotionImage motion_image(const Frame& frame) {
  MotionImage m;
  m.width = frame.width;
  m.height = frame.height;
  const int64_t n = static_cast<int64_t>(frame.width) * frame.height;
  m.full.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) m.full[i] = frame.bgra[i * 4 + 1];
  const int sw = frame.width / 4, sh = frame.height / 4;
  m.small.resize(static_cast<size_t>(sw) * sh);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      int sum = 0;
      for (int j = 0; j < 4; ++j) {
        const uint8_t* row =
            m.full.data() + static_cast<int64_t>(y * 4 + j) * m.width + x * 4;
        sum += row[0] + row[1] + row[2] + row[3];
      }
      m.small[static_cast<size_t>(y) * sw + x] = static_cast<uint8_t>((sum + 8) / 16);
    }
  }
  return m;
}

namespace {

// Sum of absolute differences between a at (x, y) and b at (x + dx, y + dy), over the
// points of a grid that stay inside both pictures for every shift tried (`margin`).
uint64_t difference(const uint8_t* a, const uint8_t* b, int w, int h, int dx, int dy,
                    int margin, int step) {
  uint64_t sum = 0;
  for (int y = margin; y < h - margin; y += step) {
    const uint8_t* ra = a + static_cast<int64_t>(y) * w;
    const uint8_t* rb = b + static_cast<int64_t>(y + dy) * w + dx;
    for (int x = margin; x < w - margin; x += step) {
      sum += static_cast<uint64_t>(std::abs(ra[x] - rb[x]));
    }
  }
  return sum;
}

}  // namespace

Shift estimate_shift(const MotionImage& current, const MotionImage& other) {
  // Coarse to fine: every shift of up to 6 small pixels (24 frame pixels) on the 4 x 4
  // means, then +-3 frame pixels around the best on a grid of every 4th frame pixel.
  constexpr int kCoarse = 6, kFine = 3;
  static_assert(kCoarse * 4 + kFine == kMaxShift, "search range");
  const int sw = current.width / 4, sh = current.height / 4;
  Shift best;
  if (sw <= 4 * kCoarse || sh <= 4 * kCoarse) return best;
  uint64_t least = UINT64_MAX;
  for (int dy = -kCoarse; dy <= kCoarse; ++dy) {
    for (int dx = -kCoarse; dx <= kCoarse; ++dx) {
      const uint64_t d = difference(current.small.data(), other.small.data(), sw, sh, dx,
                                    dy, kCoarse, 1);
      // Ties go to the smaller shift, so a flat picture gives none.
      if (d < least || (d == least && std::abs(dx) + std::abs(dy) <
                                          std::abs(best.dx) + std::abs(best.dy))) {
        least = d;
        best = {dx, dy};
      }
    }
  }
  const Shift coarse{best.dx * 4, best.dy * 4};
  least = UINT64_MAX;
  for (int dy = coarse.dy - kFine; dy <= coarse.dy + kFine; ++dy) {
    for (int dx = coarse.dx - kFine; dx <= coarse.dx + kFine; ++dx) {
      const uint64_t d = difference(current.full.data(), other.full.data(), current.width,
                                    current.height, dx, dy, kMaxShift, 4);
      if (d < least) {
        least = d;
        best = {dx, dy};
      }
    }
  }
  return best;
}

void shift_mask(const uint8_t* mask, int width, int height, Shift s, uint8_t* out) {
  for (int y = 0; y < height; ++y) {
    const int sy = std::min(std::max(y + s.dy, 0), height - 1);
    const uint8_t* row = mask + static_cast<int64_t>(sy) * width;
    uint8_t* o = out + static_cast<int64_t>(y) * width;
    for (int x = 0; x < width; ++x)
      o[x] = row[std::min(std::max(x + s.dx, 0), width - 1)];
  }
}

void smooth_masks(const uint8_t* previous, const uint8_t* current, const uint8_t* next,
                  int64_t count, uint8_t* out) {
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t a = previous[i], b = current[i], c = next[i];
    out[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
  }
}

double mean_abs_change(const uint8_t* a, const uint8_t* b, int64_t count) {
  if (count <= 0) return 0;
  uint64_t sum = 0;
  for (int64_t i = 0; i < count; ++i) sum += static_cast<uint64_t>(std::abs(a[i] - b[i]));
  return static_cast<double>(sum) / static_cast<double>(count);
}

}  // namespace video
