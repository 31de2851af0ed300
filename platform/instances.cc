#include "platform/instances.h"

#include <algorithm>

#include "platform/pixels.h"

namespace platform {
namespace {

// Labels the 8-connected regions of the pixels for which `inside` holds in one pass
// over the rows, joining labels with a union-find. Returns each pixel's root label,
// or -1 for pixels outside every region.
class Regions {
 public:
  template <typename Inside>
  Regions(int size, Inside inside) : parent_(static_cast<size_t>(size) * size, -1) {
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const int32_t p = y * size + x;
        if (!inside(p)) continue;
        parent_[p] = p;
        // The neighbours already seen: left, and the three above.
        if (x > 0) join(p, p - 1);
        if (y > 0) {
          const int32_t up = p - size;
          if (x > 0) join(p, up - 1);
          join(p, up);
          if (x + 1 < size) join(p, up + 1);
        }
      }
    }
  }

  // The region of pixel p, or -1.
  int32_t root(int32_t p) {
    if (parent_[p] < 0) return -1;
    while (parent_[p] != p) {
      parent_[p] = parent_[parent_[p]];
      p = parent_[p];
    }
    return p;
  }

 private:
  void join(int32_t p, int32_t q) {
    if (parent_[q] < 0) return;
    int32_t a = root(p), b = root(q);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent_[a] = b;
  }

  std::vector<int32_t> parent_;
};

}  // namespace

Instances find_instances(const float* raw, int size, int64_t min_pixels) {
  const int32_t n = size * size;
  Instances result;
  result.mask.assign(n, 0.0f);

  Regions cores(size, [&](int32_t p) { return raw[p] > 0.5f; });
  std::vector<int64_t> area(n, 0);
  for (int32_t p = 0; p < n; ++p)
    if (int32_t r = cores.root(p); r >= 0) ++area[r];
  result.core.assign(n, -1);
  std::vector<int32_t> index(n, -1);
  for (int32_t p = 0; p < n; ++p) {
    const int32_t r = cores.root(p);
    if (r < 0 || area[r] < min_pixels) continue;
    const int x = p % size, y = p / size;
    if (index[r] < 0) {
      index[r] = static_cast<int32_t>(result.cores.size());
      result.cores.push_back({x, y, x + 1, y + 1, 0});
    }
    Instances::Core& c = result.cores[index[r]];
    c.x0 = std::min(c.x0, x);
    c.x1 = std::max(c.x1, x + 1);
    c.y1 = y + 1;
    ++c.pixels;
    result.core[p] = index[r];
  }
  result.count = static_cast<int64_t>(result.cores.size());
  if (result.count == 0) return result;

  // Each kept region grows into its soft edge: the region of pixels with a non-zero
  // mask byte that holds it.
  Regions visible(size, [&](int32_t p) { return mask_byte(raw[p]) != 0; });
  std::vector<char> keep(n, 0);
  for (int32_t p = 0; p < n; ++p)
    if (int32_t r = cores.root(p); r >= 0 && area[r] >= min_pixels)
      keep[visible.root(p)] = 1;
  for (int32_t p = 0; p < n; ++p)
    if (int32_t r = visible.root(p); r >= 0 && keep[r]) result.mask[p] = raw[p];
  return result;
}

}  // namespace platform
