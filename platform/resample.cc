#include "platform/resample.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// The source pixels that one output pixel covers, with their share of its area.
struct Taps {
  std::vector<int32_t> first;   // per output pixel
  std::vector<int32_t> count;   // per output pixel
  std::vector<float> weights;   // count[i] weights per output pixel, in order
  std::vector<int32_t> offset;  // where output pixel i's weights start
};

Taps area_taps(int64_t source, int size) {
  Taps taps;
  taps.first.resize(size);
  taps.count.resize(size);
  taps.offset.resize(size);
  const double scale = static_cast<double>(source) / size;
  for (int i = 0; i < size; ++i) {
    double lo = i * scale;
    double hi = (i + 1) * scale;
    auto first = static_cast<int64_t>(std::floor(lo));
    auto last = std::min<int64_t>(static_cast<int64_t>(std::ceil(hi)), source);
    taps.first[i] = static_cast<int32_t>(first);
    taps.count[i] = static_cast<int32_t>(last - first);
    taps.offset[i] = static_cast<int32_t>(taps.weights.size());
    for (int64_t s = first; s < last; ++s) {
      double cover = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      taps.weights.push_back(static_cast<float>(cover / scale));
    }
  }
  return taps;
}

}  // namespace

Channels channels_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBGRA8:
      return {2, 1, 0, 4};
    case PixelFormat::kRGBA8:
      return {0, 1, 2, 4};
    default:
      return {0, 1, 2, 3};
  }
}

void shrink_to_planes(ConstPixelView picture, int size, float* planes) {
  const Taps tx = area_taps(picture.width, size);
  const Taps ty = area_taps(picture.height, size);
  const Channels c = channels_of(picture.format);
  const bool over_backdrop = picture.format == PixelFormat::kRGBA8;
  const int64_t plane = static_cast<int64_t>(size) * size;
  std::fill(planes, planes + 3 * plane, 0.0f);
  std::vector<float> line(3 * static_cast<size_t>(size));

  // Each source row is reduced horizontally once, then added with its vertical
  // weights to the output rows that it overlaps.
  std::vector<std::vector<std::pair<int, float>>> users(picture.height);
  for (int oy = 0; oy < size; ++oy)
    for (int k = 0; k < ty.count[oy]; ++k)
      users[ty.first[oy] + k].push_back({oy, ty.weights[ty.offset[oy] + k]});

  for (int64_t y = 0; y < picture.height; ++y) {
    if (users[y].empty()) continue;
    const uint8_t* src = picture.row(y);
    for (int ox = 0; ox < size; ++ox) {
      float r = 0, g = 0, b = 0;
      const uint8_t* p = src + static_cast<int64_t>(tx.first[ox]) * c.step;
      const float* w = &tx.weights[tx.offset[ox]];
      if (over_backdrop) {
        // Each pixel composited on its own: a colour under alpha 0 is multiplied by 0,
        // and at alpha 255 the division gives the colour back exactly, so that an
        // opaque picture is seen exactly as the same pixels without alpha.
        for (int k = 0; k < tx.count[ox]; ++k, p += c.step) {
          const float a = p[3];
          const float backdrop = kBackdrop * (255.0f - a);
          r += w[k] * ((p[c.r] * a + backdrop) / 255.0f);
          g += w[k] * ((p[c.g] * a + backdrop) / 255.0f);
          b += w[k] * ((p[c.b] * a + backdrop) / 255.0f);
        }
      } else {
        for (int k = 0; k < tx.count[ox]; ++k, p += c.step) {
          r += w[k] * p[c.r];
          g += w[k] * p[c.g];
          b += w[k] * p[c.b];
        }
      }
      line[ox] = r;
      line[size + ox] = g;
      line[2 * size + ox] = b;
    }
    for (const auto& [oy, wy] : users[y]) {
      for (int ch = 0; ch < 3; ++ch) {
        float* out = planes + ch * plane + static_cast<int64_t>(oy) * size;
        const float* in = line.data() + ch * size;
        for (int ox = 0; ox < size; ++ox) out[ox] += wy * in[ox];
      }
    }
  }
}

MaskUpsampler::MaskUpsampler(const float* mask, int size, int64_t width, int64_t height)
    : mask_(mask),
      size_(size),
      width_(width),
      height_(height),
      x0_(width),
      fx_(width),
      blend_(size) {
  const double scale = static_cast<double>(size) / width;
  for (int64_t x = 0; x < width; ++x) {
    double sx = std::clamp((x + 0.5) * scale - 0.5, 0.0, size - 1.0);
    auto x0 = std::min(static_cast<int32_t>(sx), size - 2 < 0 ? 0 : size - 2);
    x0_[x] = x0;
    fx_[x] = static_cast<float>(sx - x0);
  }
}

void MaskUpsampler::row(int64_t y, float* out) const {
  const double scale = static_cast<double>(size_) / height_;
  double sy = std::clamp((y + 0.5) * scale - 0.5, 0.0, size_ - 1.0);
  int y0 = std::min(static_cast<int>(sy), size_ - 2 < 0 ? 0 : size_ - 2);
  int y1 = std::min(y0 + 1, size_ - 1);
  float fy = static_cast<float>(sy - y0);
  const float* a = mask_ + static_cast<int64_t>(y0) * size_;
  const float* b = mask_ + static_cast<int64_t>(y1) * size_;
  for (int i = 0; i < size_; ++i) blend_[i] = a[i] + (b[i] - a[i]) * fy;
  const int last = size_ - 1;
  for (int64_t x = 0; x < width_; ++x) {
    int x0 = x0_[x];
    float l = blend_[x0];
    float r = blend_[x0 < last ? x0 + 1 : last];
    out[x] = l + (r - l) * fx_[x];
  }
}

}  // namespace platform
