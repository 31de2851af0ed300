#include "platform/guided.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/resample.h"

namespace platform {
namespace {

// The constants were chosen on the labelled sets of bench/quality (bench/README.md,
// "Edges that follow the picture").

// The working picture's larger side is at most this many pixels: 320 did better than
// 640 and as well as 240.
constexpr int64_t kWorkingSide = 320;
// Blocks of the picture up to this side are averaged whole (all of the labelled sets').
constexpr int64_t kDense = 4;
// The filter's radius at the working size, in pixels, and its regularisation, for
// colours of 0..1: 3 did better than 2, 1e-4 better than 1e-3. The colours guide it
// far better than their grey did.
constexpr int64_t kRadius = 3;
constexpr double kEps = 1e-4;
// The filtered mask replaces the upscaled one fully where the upscaled one lies
// between kBand and 1 - kBand, and fades out towards 0 and 1; where it lies within
// kSure of 0 or 1 it is left as it is.
constexpr float kBand = 0.1f;
constexpr float kSure = 0.02f;

// A pixel's red, green and blue, 0..1; a kRGBA8 pixel laid over kBackdrop first, as
// the model sees it, so that colours under alpha 0 play no part.
std::array<float, 3> colour(const uint8_t* p, const Channels& c, bool over_backdrop) {
  constexpr float kUnit = 1.0f / 255.0f;
  std::array<float, 3> rgb = {p[c.r] * kUnit, p[c.g] * kUnit, p[c.b] * kUnit};
  if (over_backdrop) {
    const float a = p[3] * kUnit;
    for (float& v : rgb) v = v * a + kBackdrop * kUnit * (1.0f - a);
  }
  return rgb;
}

// Means over each pixel's (2r + 1)^2 window, the window cut at the borders, on a
// picture of w x h, with its working memory kept from one mean to the next.
class BoxMeans {
 public:
  BoxMeans(int64_t w, int64_t h, int64_t r)
      : w_(w),
        h_(h),
        r_(r),
        across_(static_cast<size_t>(w * h)),
        sum_(w + 1),
        column_(w) {}

  // out[i] = the mean of value(j) over the window around i, i = y * w + x.
  template <typename Value>
  void operator()(const Value& value, std::vector<float>& out) {
    out.resize(across_.size());
    for (int64_t y = 0; y < h_; ++y) {
      for (int64_t x = 0; x < w_; ++x) sum_[x + 1] = sum_[x] + value(y * w_ + x);
      for (int64_t x = 0; x < w_; ++x) {
        const int64_t lo = std::max<int64_t>(0, x - r_), hi = std::min(w_, x + r_ + 1);
        across_[y * w_ + x] = static_cast<float>((sum_[hi] - sum_[lo]) / (hi - lo));
      }
    }
    std::fill(column_.begin(), column_.end(), 0.0);
    int64_t top = 0, bottom = 0;  // rows top .. bottom - 1 are in column_
    for (int64_t y = 0; y < h_; ++y) {
      const int64_t lo = std::max<int64_t>(0, y - r_), hi = std::min(h_, y + r_ + 1);
      for (; bottom < hi; ++bottom)
        for (int64_t x = 0; x < w_; ++x) column_[x] += across_[bottom * w_ + x];
      for (; top < lo; ++top)
        for (int64_t x = 0; x < w_; ++x) column_[x] -= across_[top * w_ + x];
      const double inv = 1.0 / static_cast<double>(hi - lo);
      for (int64_t x = 0; x < w_; ++x)
        out[y * w_ + x] = static_cast<float>(column_[x] * inv);
    }
  }

  void operator()(const std::vector<float>& in, std::vector<float>& out) {
    (*this)([&in](int64_t i) { return in[i]; }, out);
  }

 private:
  int64_t w_, h_, r_;
  std::vector<float> across_;
  std::vector<double> sum_, column_;
};

}  // namespace

GuidedEdges::GuidedEdges(ConstPixelView picture, const Rows& soft) : picture_(picture) {
  const int64_t side = std::max(picture.width, picture.height);
  factor_ = std::max<int64_t>(1, (side + kWorkingSide - 1) / kWorkingSide);
  width_ = (picture.width + factor_ - 1) / factor_;
  height_ = (picture.height + factor_ - 1) / factor_;
  const size_t n = static_cast<size_t>(width_ * height_);

  // The picture's colours by area and the soft mask along each block's middle row
  // (it was scaled up smoothly, so one row tells as much as all), at the working size.
  // In a block of more than kDense pixels a side, every step-th pixel of every step-th
  // row stands for the block (a 12 MP photo: 1 in 9).
  std::array<std::vector<float>, 3> in;
  for (auto& plane : in) plane.assign(n, 0.0f);
  std::vector<float> p(n, 0.0f);
  {
    const Channels c = channels_of(picture.format);
    const bool over_backdrop = picture.format == PixelFormat::kRGBA8;
    const int64_t step = std::max<int64_t>(1, factor_ / kDense);
    std::vector<int32_t> block(static_cast<size_t>(picture.width));
    std::vector<float> taken(n, 0.0f);  // how many pixels each block's colour adds up
    for (int64_t x = 0; x < picture.width; ++x)
      block[x] = static_cast<int32_t>(x / factor_);
    for (int64_t y = 0; y < picture.height; y += step) {
      const uint8_t* px = picture.row(y);
      const int64_t o = (y / factor_) * width_;
      float *r = in[0].data() + o, *g = in[1].data() + o, *b = in[2].data() + o;
      float* t = taken.data() + o;
      for (int64_t x = 0; x < picture.width; x += step, px += step * c.step) {
        const std::array<float, 3> rgb = colour(px, c, over_backdrop);
        r[block[x]] += rgb[0];
        g[block[x]] += rgb[1];
        b[block[x]] += rgb[2];
        t[block[x]] += 1.0f;
      }
    }
    for (size_t i = 0; i < n; ++i)
      for (auto& plane : in) plane[i] /= taken[i];
    std::vector<float> row(static_cast<size_t>(picture.width));
    for (int64_t j = 0; j < height_; ++j) {
      const int64_t rows = std::min(factor_, picture.height - j * factor_);
      soft(j * factor_ + rows / 2, row.data());
      for (int64_t x = 0; x < picture.width; ++x) p[j * width_ + block[x]] += row[x];
      for (int64_t i = 0; i < width_; ++i)
        p[j * width_ + i] /=
            static_cast<float>(std::min(factor_, picture.width - i * factor_));
    }
  }

  // He, Sun and Tang's guided filter with a colour guide: in each window the mask is
  // taken for a * colour + b, a = (Sigma + eps)^-1 cov(colour, mask).
  BoxMeans box_mean(width_, height_, kRadius);
  std::array<std::vector<float>, 3> mean;
  for (int k = 0; k < 3; ++k) box_mean(in[k], mean[k]);
  std::vector<float> mp;
  box_mean(p, mp);
  std::array<std::vector<float>, 6> sigma;  // rr rg rb gg gb bb
  std::array<std::vector<float>, 3> cross;  // r g b against the mask
  for (int k = 0, s = 0; k < 3; ++k) {
    for (int l = k; l < 3; ++l, ++s) {
      box_mean([&](int64_t i) { return in[k][i] * in[l][i]; }, sigma[s]);
      for (size_t i = 0; i < n; ++i) sigma[s][i] -= mean[k][i] * mean[l][i];
    }
    box_mean([&](int64_t i) { return in[k][i] * p[i]; }, cross[k]);
    for (size_t i = 0; i < n; ++i) cross[k][i] -= mean[k][i] * mp[i];
  }
  // a goes into `in`, b into `p`, and how far the window is from flat into sigma[0].
  for (size_t i = 0; i < n; ++i) {
    const double rr = sigma[0][i] + kEps, rg = sigma[1][i], rb = sigma[2][i];
    const double gg = sigma[3][i] + kEps, gb = sigma[4][i], bb = sigma[5][i] + kEps;
    // The inverse by cofactors (the matrix is symmetric).
    const double i00 = gg * bb - gb * gb, i01 = rb * gb - rg * bb,
                 i02 = rg * gb - rb * gg;
    const double i11 = rr * bb - rb * rb, i12 = rg * rb - rr * gb,
                 i22 = rr * gg - rg * rg;
    const double det = rr * i00 + rg * i01 + rb * i02;
    const double cr = cross[0][i], cg = cross[1][i], cb = cross[2][i];
    const double a[3] = {(i00 * cr + i01 * cg + i02 * cb) / det,
                         (i01 * cr + i11 * cg + i12 * cb) / det,
                         (i02 * cr + i12 * cg + i22 * cb) / det};
    const double spread = std::max(0.0, rr + gg + bb - 3 * kEps);
    for (int k = 0; k < 3; ++k) in[k][i] = static_cast<float>(a[k]);
    p[i] = static_cast<float>(mp[i] - a[0] * mean[0][i] - a[1] * mean[1][i] -
                              a[2] * mean[2][i]);
    sigma[0][i] = static_cast<float>(spread / (spread + kEps));
  }
  coefficients_.resize(kTerms * n);
  const std::array<const std::vector<float>*, kTerms> terms = {&in[0], &in[1], &in[2], &p,
                                                               &sigma[0]};
  std::vector<float>& m = mp;  // free by now
  for (int t = 0; t < kTerms; ++t) {
    box_mean(*terms[t], m);
    for (size_t i = 0; i < n; ++i) coefficients_[i * kTerms + t] = m[i];
  }

  x0_.resize(static_cast<size_t>(picture.width));
  fx_.resize(static_cast<size_t>(picture.width));
  for (int64_t x = 0; x < picture.width; ++x) {
    const double sx = std::clamp((x + 0.5) / static_cast<double>(factor_) - 0.5, 0.0,
                                 static_cast<double>(width_ - 1));
    const auto x0 = static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(sx), std::max<int64_t>(0, width_ - 2)));
    x0_[x] = x0;
    fx_[x] = static_cast<float>(sx - x0);
  }
  row_.resize(kTerms * static_cast<size_t>(width_));
}

void GuidedEdges::apply(int64_t y, float* row) const {
  const double sy = std::clamp((y + 0.5) / static_cast<double>(factor_) - 0.5, 0.0,
                               static_cast<double>(height_ - 1));
  const int64_t y0 =
      std::min<int64_t>(static_cast<int64_t>(sy), std::max<int64_t>(0, height_ - 2));
  const int64_t y1 = std::min(y0 + 1, height_ - 1);
  const float fy = static_cast<float>(sy - y0);
  bool interpolated = false;  // row_ holds the coefficients between rows y0 and y1
  const Channels c = channels_of(picture_.format);
  const bool over_backdrop = picture_.format == PixelFormat::kRGBA8;
  const uint8_t* px = picture_.row(y);
  const int64_t last = width_ - 1;
  for (int64_t x = 0; x < picture_.width; ++x, px += c.step) {
    const float s = row[x];
    if (!(s > kSure && s < 1.0f - kSure)) continue;
    if (!interpolated) {
      const float* top = coefficients_.data() + y0 * width_ * kTerms;
      const float* bottom = coefficients_.data() + y1 * width_ * kTerms;
      for (int64_t i = 0; i < width_ * kTerms; ++i)
        row_[i] = top[i] + (bottom[i] - top[i]) * fy;
      interpolated = true;
    }
    const int32_t x0 = x0_[x];
    const int64_t x1 = x0 < last ? x0 + 1 : last;
    float t[kTerms];
    for (int k = 0; k < kTerms; ++k) {
      const float l = row_[x0 * kTerms + k], r = row_[x1 * kTerms + k];
      t[k] = l + (r - l) * fx_[x];
    }
    const std::array<float, 3> rgb = colour(px, c, over_backdrop);
    const float q =
        std::clamp(t[0] * rgb[0] + t[1] * rgb[1] + t[2] * rgb[2] + t[3], 0.0f, 1.0f);
    const float w = std::min(1.0f, (0.5f - std::abs(s - 0.5f)) / kBand) * t[4];
    row[x] = s + w * (q - s);
  }
}

}  // namespace platform
