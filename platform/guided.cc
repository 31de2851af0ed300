#include "platform/guided.h"

#include <algorithm>
#include <cmath>

#include "platform/resample.h"

namespace platform {
namespace {

// The constants were chosen on the labelled sets of bench/quality (bench/README.md,
// "Edges that follow the picture").

// The working picture's larger side is at most this many pixels.
constexpr int64_t kWorkingSide = 640;
// The filter's radius at the working size, in pixels, and its regularisation, for a
// grey of 0..1: 3 and 1e-4 did better than 8 and 1e-3 (the only other pair tried).
constexpr int64_t kRadius = 3;
constexpr float kEps = 1e-4f;
// The filtered mask replaces the upscaled one fully where the upscaled one lies
// between kBand and 1 - kBand, and fades out towards 0 and 1.
constexpr float kBand = 0.1f;

// The grey of a pixel, 0..1; a kRGBA8 pixel laid over kBackdrop first, as the model
// sees it, so that colours under alpha 0 play no part.
float grey(const uint8_t* p, const Channels& c, bool over_backdrop) {
  const float g = 0.299f * p[c.r] + 0.587f * p[c.g] + 0.114f * p[c.b];
  if (!over_backdrop) return g * (1.0f / 255.0f);
  const float a = p[3] * (1.0f / 255.0f);
  return (g * a + kBackdrop * (1.0f - a)) * (1.0f / 255.0f);
}

// The mean over each pixel's (2r + 1)^2 window, the window cut at the borders.
std::vector<float> box_mean(const std::vector<float>& in, int64_t w, int64_t h,
                            int64_t r) {
  std::vector<float> across(in.size());
  std::vector<double> sum(static_cast<size_t>(w) + 1);
  for (int64_t y = 0; y < h; ++y) {
    const float* row = in.data() + y * w;
    for (int64_t x = 0; x < w; ++x) sum[x + 1] = sum[x] + row[x];
    for (int64_t x = 0; x < w; ++x) {
      const int64_t lo = std::max<int64_t>(0, x - r), hi = std::min(w, x + r + 1);
      across[y * w + x] = static_cast<float>((sum[hi] - sum[lo]) / (hi - lo));
    }
  }
  std::vector<float> out(in.size());
  std::vector<double> column(static_cast<size_t>(w), 0.0);
  int64_t top = 0, bottom = 0;  // rows top .. bottom - 1 are in `column`
  for (int64_t y = 0; y < h; ++y) {
    const int64_t lo = std::max<int64_t>(0, y - r), hi = std::min(h, y + r + 1);
    for (; bottom < hi; ++bottom)
      for (int64_t x = 0; x < w; ++x) column[x] += across[bottom * w + x];
    for (; top < lo; ++top)
      for (int64_t x = 0; x < w; ++x) column[x] -= across[top * w + x];
    for (int64_t x = 0; x < w; ++x)
      out[y * w + x] = static_cast<float>(column[x] / static_cast<double>(hi - lo));
  }
  return out;
}

}  // namespace

GuidedEdges::GuidedEdges(ConstPixelView picture, const Rows& soft) : picture_(picture) {
  const int64_t side = std::max(picture.width, picture.height);
  factor_ = std::max<int64_t>(1, (side + kWorkingSide - 1) / kWorkingSide);
  width_ = (picture.width + factor_ - 1) / factor_;
  height_ = (picture.height + factor_ - 1) / factor_;
  const size_t n = static_cast<size_t>(width_ * height_);
  std::vector<float> g(n, 0.0f), p(n, 0.0f);
  {
    const Channels c = channels_of(picture.format);
    std::vector<float> row(static_cast<size_t>(picture.width));
    for (int64_t y = 0; y < picture.height; ++y) {
      soft(y, row.data());
      const uint8_t* in = picture.row(y);
      float* gr = g.data() + (y / factor_) * width_;
      float* pr = p.data() + (y / factor_) * width_;
      for (int64_t x = 0; x < picture.width; ++x, in += c.step) {
        gr[x / factor_] += grey(in, c, picture.format == PixelFormat::kRGBA8);
        pr[x / factor_] += row[x];
      }
    }
    for (int64_t y = 0; y < height_; ++y) {
      const int64_t rows = std::min(factor_, picture.height - y * factor_);
      for (int64_t x = 0; x < width_; ++x) {
        const int64_t cols = std::min(factor_, picture.width - x * factor_);
        const float inv = 1.0f / static_cast<float>(rows * cols);
        g[y * width_ + x] *= inv;
        p[y * width_ + x] *= inv;
      }
    }
  }
  std::vector<float> gg(n), gp(n);
  for (size_t i = 0; i < n; ++i) {
    gg[i] = g[i] * g[i];
    gp[i] = g[i] * p[i];
  }
  const std::vector<float> mg = box_mean(g, width_, height_, kRadius);
  const std::vector<float> mp = box_mean(p, width_, height_, kRadius);
  gg = box_mean(gg, width_, height_, kRadius);
  gp = box_mean(gp, width_, height_, kRadius);
  for (size_t i = 0; i < n; ++i) {
    const float var = std::max(0.0f, gg[i] - mg[i] * mg[i]);
    const float a = (gp[i] - mg[i] * mp[i]) / (var + kEps);
    g[i] = a;
    p[i] = mp[i] - a * mg[i];
    gg[i] = var / (var + kEps);
  }
  a_ = box_mean(g, width_, height_, kRadius);
  b_ = box_mean(p, width_, height_, kRadius);
  k_ = box_mean(gg, width_, height_, kRadius);

  x0_.resize(static_cast<size_t>(picture.width));
  fx_.resize(static_cast<size_t>(picture.width));
  for (int64_t x = 0; x < picture.width; ++x) {
    const double sx = std::clamp((x + 0.5) / static_cast<double>(factor_) - 0.5, 0.0,
                                 static_cast<double>(width_ - 1));
    const auto x0 = static_cast<int32_t>(std::min<int64_t>(
        static_cast<int64_t>(sx), std::max<int64_t>(0, width_ - 2)));
    x0_[x] = x0;
    fx_[x] = static_cast<float>(sx - x0);
  }
  a_row_.resize(static_cast<size_t>(width_));
  b_row_.resize(static_cast<size_t>(width_));
  k_row_.resize(static_cast<size_t>(width_));
}

void GuidedEdges::apply(int64_t y, float* row, const float* keep) const {
  const double sy = std::clamp((y + 0.5) / static_cast<double>(factor_) - 0.5, 0.0,
                               static_cast<double>(height_ - 1));
  const int64_t y0 =
      std::min<int64_t>(static_cast<int64_t>(sy), std::max<int64_t>(0, height_ - 2));
  const int64_t y1 = std::min(y0 + 1, height_ - 1);
  const float fy = static_cast<float>(sy - y0);
  for (int64_t x = 0; x < width_; ++x) {
    const float* a = a_.data(), *b = b_.data();
    a_row_[x] = a[y0 * width_ + x] + (a[y1 * width_ + x] - a[y0 * width_ + x]) * fy;
    b_row_[x] = b[y0 * width_ + x] + (b[y1 * width_ + x] - b[y0 * width_ + x]) * fy;
    const float* k = k_.data();
    k_row_[x] = k[y0 * width_ + x] + (k[y1 * width_ + x] - k[y0 * width_ + x]) * fy;
  }
  const Channels c = channels_of(picture_.format);
  const bool over_backdrop = picture_.format == PixelFormat::kRGBA8;
  const uint8_t* in = picture_.row(y);
  const int64_t last = width_ - 1;
  for (int64_t x = 0; x < picture_.width; ++x, in += c.step) {
    const int32_t x0 = x0_[x];
    const int64_t x1 = x0 < last ? x0 + 1 : last;
    const float a = a_row_[x0] + (a_row_[x1] - a_row_[x0]) * fx_[x];
    const float b = b_row_[x0] + (b_row_[x1] - b_row_[x0]) * fx_[x];
    const float k = k_row_[x0] + (k_row_[x1] - k_row_[x0]) * fx_[x];
    const float s = row[x];
    const float t =
        std::min(1.0f, (0.5f - std::abs(s - 0.5f)) / kBand) * (1.0f - keep[x]);
    const float q = std::clamp(a * grey(in, c, over_backdrop) + b, 0.0f, 1.0f);
    row[x] = s + t * k * (q - s);
  }
}

}  // namespace platform
