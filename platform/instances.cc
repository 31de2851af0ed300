#include "platform/instances.h"

#include "platform/pixels.h"

namespace platform {
namespace {

// Visits the 8-connected region of pixels for which `inside` holds, starting at
// `seed`; marks each visited pixel in `label` and calls `visit` on it.
template <typename Inside, typename Visit>
void flood(int size, int64_t seed, std::vector<int32_t>& label, int32_t id,
           std::vector<int64_t>& stack, Inside inside, Visit visit) {
  stack.clear();
  stack.push_back(seed);
  label[seed] = id;
  while (!stack.empty()) {
    int64_t p = stack.back();
    stack.pop_back();
    visit(p);
    int64_t y = p / size, x = p % size;
    for (int64_t dy = -1; dy <= 1; ++dy) {
      for (int64_t dx = -1; dx <= 1; ++dx) {
        int64_t ny = y + dy, nx = x + dx;
        if (ny < 0 || nx < 0 || ny >= size || nx >= size) continue;
        int64_t q = ny * size + nx;
        if (label[q] == 0 && inside(q)) {
          label[q] = id;
          stack.push_back(q);
        }
      }
    }
  }
}

}  // namespace

Instances find_instances(const float* raw, int size, int64_t min_pixels) {
  const int64_t n = static_cast<int64_t>(size) * size;
  Instances result;
  result.mask.assign(n, 0.0f);
  std::vector<int32_t> core(n, 0);
  std::vector<int64_t> stack;
  std::vector<int64_t> region;
  auto above_half = [&](int64_t q) { return raw[q] > 0.5f; };
  int32_t id = 0;
  for (int64_t p = 0; p < n; ++p) {
    if (core[p] != 0 || !above_half(p)) continue;
    region.clear();
    flood(size, p, core, ++id, stack, above_half, [&](int64_t q) { region.push_back(q); });
    if (static_cast<int64_t>(region.size()) >= min_pixels) {
      ++result.count;
      for (int64_t q : region) result.mask[q] = 1.0f;  // marks the kept cores for now
    }
  }
  if (result.count == 0) return result;

  // Grow each kept core into its soft edge: everything reachable from it through
  // pixels whose mask byte is not 0.
  std::vector<int32_t> seen(n, 0);
  auto visible = [&](int64_t q) { return mask_byte(raw[q]) != 0; };
  std::vector<char> keep(n, 0);
  for (int64_t p = 0; p < n; ++p) {
    if (result.mask[p] != 1.0f || seen[p] != 0) continue;
    flood(size, p, seen, 1, stack, visible, [&](int64_t q) { keep[q] = 1; });
  }
  for (int64_t p = 0; p < n; ++p) result.mask[p] = keep[p] ? raw[p] : 0.0f;
  return result;
}

}  // namespace platform
