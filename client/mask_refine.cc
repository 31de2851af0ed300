/*
 * Cleans up a mask in place, in two optional steps. The threshold step pushes nearly empty and
 * nearly full values to 0 and 255 and stretches those between; the feather step then softens edges
 * inwards with a repeated box blur.
 */
#include "client/mask_refine.h"

#include <algorithm>
#include <vector>

namespace subject_worker {
namespace {

// One pass of a box blur of radius `r` along rows (`step` 1) or columns (`step`
// width), edges extended. Three passes come close to a Gaussian.
void box_pass(const uint8_t* in, uint8_t* out, int64_t lines, int64_t length,
              int64_t line_step, int64_t step, int r) {
  const int64_t window = 2 * static_cast<int64_t>(r) + 1;
  for (int64_t line = 0; line < lines; ++line) {
    const uint8_t* src = in + line * line_step;
    uint8_t* dst = out + line * line_step;
    auto at = [&](int64_t i) { return src[std::clamp<int64_t>(i, 0, length - 1) * step]; };
    int64_t sum = 0;
    for (int64_t i = -r; i <= r; ++i) sum += at(i);
    for (int64_t i = 0; i < length; ++i) {
      dst[i * step] = static_cast<uint8_t>((sum + window / 2) / window);
      // Slides the window by one pixel, so the cost does not depend on the radius.
      sum += at(i + r + 1) - at(i - r);
    }
  }
}

}  // namespace

void refine_mask(uint8_t* mask, int64_t width, int64_t height, const MaskRefinement& r) {
  const int64_t n = width * height;
  if (r.threshold > 0) {
    const int low = r.threshold, high = 255 - r.threshold;
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) {
      // With threshold 10, low is 10 and high 245: 20 becomes (10 * 255 + 117) / 235 = 11. The
      // division is reached only when low < v < high, so its divisor is never 0.
      if (v <= low) table[v] = 0;
      else if (v >= high) table[v] = 255;
      else table[v] = static_cast<uint8_t>(((v - low) * 255 + (high - low) / 2) / (high - low));
    }
    for (int64_t i = 0; i < n; ++i) mask[i] = table[mask[i]];
  }
  if (r.feather > 0) {
    const int radius = std::max(1, (r.feather + 2) / 3);
    std::vector<uint8_t> a(mask, mask + n), b(static_cast<size_t>(n));
    for (int pass = 0; pass < 3; ++pass) {
      box_pass(a.data(), b.data(), height, width, width, 1, radius);
      box_pass(b.data(), a.data(), width, height, 1, width, radius);
    }
    // Taking the smaller value lets the blur only lower a pixel: background at 0 stays 0.
    for (int64_t i = 0; i < n; ++i) mask[i] = std::min(mask[i], a[static_cast<size_t>(i)]);
  }
}

}  // namespace subject_worker
