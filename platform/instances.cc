#include "platform/instances.h"

#include "platform/pixels.h"

namespace platform {
namespace {

// Labels live on a grid with a one-pixel border that is never inside, so that the
// flood needs no bounds checks.
class Grid {
 public:
  explicit Grid(int size)
      : side_(size + 2), cells_(static_cast<size_t>(side_) * side_, 0) {
    const int32_t s = side_;
    const int32_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
    for (int i = 0; i < 8; ++i) neighbours_[i] = offsets[i];
    // The border counts as visited.
    for (int32_t i = 0; i < side_; ++i) {
      cells_[i] = cells_[(side_ - 1) * side_ + i] = -1;
      cells_[i * side_] = cells_[i * side_ + side_ - 1] = -1;
    }
  }

  int32_t cell(int x, int y) const { return (y + 1) * side_ + (x + 1); }
  int32_t pixel(int32_t cell) const {
    return (cell / side_ - 1) * (side_ - 2) + cell % side_ - 1;
  }
  int32_t& label(int32_t cell) { return cells_[cell]; }

  // Marks with `id` the 8-connected region of unmarked cells for which `inside` holds,
  // starting at `seed`, and returns its cells.
  template <typename Inside>
  const std::vector<int32_t>& flood(int32_t seed, int32_t id, Inside inside) {
    region_.clear();
    region_.push_back(seed);
    cells_[seed] = id;
    for (size_t next = 0; next < region_.size(); ++next) {
      const int32_t c = region_[next];
      for (int32_t offset : neighbours_) {
        const int32_t q = c + offset;
        if (cells_[q] == 0 && inside(q)) {
          cells_[q] = id;
          region_.push_back(q);
        }
      }
    }
    return region_;
  }

 private:
  int32_t side_;
  std::vector<int32_t> cells_;
  int32_t neighbours_[8];
  std::vector<int32_t> region_;
};

}  // namespace

Instances find_instances(const float* raw, int size, int64_t min_pixels) {
  const int64_t n = static_cast<int64_t>(size) * size;
  Instances result;
  result.mask.assign(n, 0.0f);

  // Copy the values onto the bordered grid's layout once.
  Grid cores(size);
  std::vector<float> value(static_cast<size_t>(size + 2) * (size + 2), 0.0f);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) value[cores.cell(x, y)] = raw[y * size + x];

  std::vector<int32_t> seeds;
  auto above_half = [&](int32_t c) { return value[c] > 0.5f; };
  int32_t id = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int32_t c = cores.cell(x, y);
      if (cores.label(c) != 0 || !above_half(c)) continue;
      const auto& region = cores.flood(c, ++id, above_half);
      if (static_cast<int64_t>(region.size()) >= min_pixels) {
        ++result.count;
        seeds.push_back(c);
      }
    }
  }
  if (result.count == 0) return result;

  // Grow each kept region into its soft edge: everything reachable from it through
  // pixels whose mask byte is not 0.
  Grid grown(size);
  auto visible = [&](int32_t c) { return mask_byte(value[c]) != 0; };
  for (int32_t seed : seeds) {
    if (grown.label(seed) != 0) continue;
    for (int32_t c : grown.flood(seed, 1, visible))
      result.mask[grown.pixel(c)] = value[c];
  }
  return result;
}

}  // namespace platform
