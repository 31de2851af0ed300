#include "picture/foreground.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace picture {

namespace {

// The boxes that the local means are taken over, narrowest last, in working pixels: a
// narrower box keeps colours local where it holds enough known pixels; the widest
// reaches colours well inside the subject and well out in the background.
constexpr int kBoxes[] = {91, 31, 11};
constexpr int kWidestBox = kBoxes[0];
// The share of known pixels in a box from which its mean is trusted whole.
constexpr float kEnough = 0.15f;
constexpr float kEpsilon = 1e-5f;

cv::Mat box(const cv::Mat& plane, int size) {
  cv::Mat out;
  cv::blur(plane, out, cv::Size(size, size), cv::Point(-1, -1), cv::BORDER_REFLECT);
  return out;
}

// The local mean of `plane` weighted by `weight`: over the narrowest box that holds
// enough weight, mixed with the next wider one where it holds less. The boxes are
// scaled by `scale` (odd, 3 or more), so that planes shrunk further than the whole
// picture's still average over as many of the picture's pixels.
cv::Mat local_mean(const cv::Mat& plane, const cv::Mat& weight, double scale) {
  const cv::Mat weighted = plane.mul(weight);
  cv::Mat mean;
  for (int full : kBoxes) {
    const int size = std::max(3, static_cast<int>(std::lround(full * scale)) | 1);
    const cv::Mat total = box(weight, size);
    const cv::Mat here = box(weighted, size) / (total + kEpsilon);
    if (mean.empty()) {
      mean = here;
      continue;
    }
    const cv::Mat trust = cv::min(total * (1.0f / kEnough), 1.0f);
    mean = trust.mul(here) + (1.0f - trust).mul(mean);
  }
  return mean;
}

// The smallest rectangle around the translucent pixels, grown by `margin` and kept
// inside the picture; empty when no pixel is translucent.
cv::Rect translucent_box(const cv::Mat& alpha, int margin) {
  int left = alpha.cols, right = -1, top = alpha.rows, bottom = -1;
  for (int y = 0; y < alpha.rows; ++y) {
    const std::uint8_t* row = alpha.ptr<std::uint8_t>(y);
    for (int x = 0; x < alpha.cols; ++x) {
      if (row[x] == 0 || row[x] == 255) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = y;
    }
  }
  if (right < 0) return cv::Rect();
  const cv::Rect r(left - margin, top - margin, right - left + 1 + 2 * margin,
                   bottom - top + 1 + 2 * margin);
  return r & cv::Rect(0, 0, alpha.cols, alpha.rows);
}

// `plane` (8-bit) shrunk to `size` by area, as floats scaled by `scale`.
cv::Mat shrunk(const cv::Mat& plane, double scale, cv::Size size) {
  cv::Mat small = plane, out;
  if (plane.size() != size) cv::resize(plane, small, size, 0, 0, cv::INTER_AREA);
  small.convertTo(out, CV_32F, scale);
  return out;
}

// The value of `plane` at (x, y) in its own pixels, bilinear, clamped to its edges.
float sample(const cv::Mat& plane, float x, float y) {
  x = std::clamp(x, 0.0f, float(plane.cols - 1));
  y = std::clamp(y, 0.0f, float(plane.rows - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, plane.cols - 1), y1 = std::min(y0 + 1, plane.rows - 1);
  const float fx = x - x0, fy = y - y0;
  const float top = plane.at<float>(y0, x0) * (1 - fx) + plane.at<float>(y0, x1) * fx;
  const float bottom = plane.at<float>(y1, x0) * (1 - fx) + plane.at<float>(y1, x1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// What is known of each working pixel, from shares of its pixels (0..1): where there
// is colour at all (a cut-out's colour under alpha 0 is gone), the alpha, and where
// the subject is opaque; and the weights of the local means made from them.
struct Known {
  cv::Mat seen_weight;  // the share with colour, never 0
  cv::Mat a;            // the mean alpha of the pixels with colour
  cv::Mat one_minus_a;
  cv::Mat fg_weight, bg_weight;

  Known(const cv::Mat& seen, const cv::Mat& alpha, const cv::Mat& opaque)
      : seen_weight(seen + kEpsilon), a(alpha / seen_weight), one_minus_a(1.0f - a) {
    // The foreground comes from the opaque pixels where there are any near; the
    // background from the translucent ones, those nearest the background weighing most.
    fg_weight = opaque + 0.01f * a.mul(seen);
    bg_weight = one_minus_a.mul(one_minus_a).mul(seen - opaque);
  }
};

// The local foreground and background of one colour channel, from `colour`, the
// channel (0..1) summed over each working pixel's pixels as a share of them, with the
// boxes scaled by `scale`.
void local_colours(const Known& known, const cv::Mat& colour, double scale,
                   cv::Mat& fg_mean, cv::Mat& bg_mean) {
  const cv::Mat image = colour / known.seen_weight;
  fg_mean = local_mean(image, known.fg_weight, scale);
  // Each translucent pixel's background: what, mixed with the local foreground, makes
  // its colour.
  cv::Mat bg = (image - known.a.mul(fg_mean)) / (known.one_minus_a + kEpsilon);
  cv::min(cv::max(bg, 0.0f), 1.0f, bg);
  bg_mean = local_mean(bg, known.bg_weight, scale);
}

// Solves colour = a F + (1 - a) B for F around the local means `fg` and `bg` (0..1).
std::uint8_t solve(float fg, float bg, std::uint8_t alpha, std::uint8_t colour) {
  const float pa = alpha / 255.0f, pi = colour / 255.0f;
  const float f = fg + pa * (pi - pa * fg - (1 - pa) * bg);
  return static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255));
}

// The smallest whole factor that brings the longer side to `working_side` or less.
int factor_for(int width, int height, int working_side) {
  return (std::max(width, height) + working_side - 1) / working_side;
}

// Where working pixel coordinates put the centre of pixel `i` at `factor`.
float working(int i, int factor) { return (i + 0.5f) / factor - 0.5f; }

}  // namespace

// Pictures longer than the working side are worked on shrunk, by a whole factor: the
// means change slowly, and a 12 MP picture at full size would take seconds and hundreds
// of MB.
void estimate_foreground(std::uint8_t* pixels, int width, int height, int working_side) {
  cv::Mat all(height, width, CV_8UC4, pixels);
  cv::Mat alpha_all;
  cv::extractChannel(all, alpha_all, 3);
  const int factor = factor_for(width, height, working_side);
  // Beyond half the widest box a pixel cannot change the result.
  const cv::Rect roi = translucent_box(alpha_all, factor * (kWidestBox / 2 + 1));
  if (roi.empty()) return;
  cv::Mat view = all(roi);
  const cv::Mat alpha8 = alpha_all(roi);
  const cv::Size small((roi.width + factor - 1) / factor,
                       (roi.height + factor - 1) / factor);

  const cv::Mat opaque = shrunk(alpha8 == 255, 1.0 / 255.0, small);
  const Known known(shrunk(alpha8 > 0, 1.0 / 255.0, small),
                    shrunk(alpha8, 1.0 / 255.0, small), opaque);
  for (int c = 0; c < 3; ++c) {
    cv::Mat channel8;
    cv::extractChannel(view, channel8, c);
    cv::Mat fg_mean, bg_mean;
    local_colours(known, shrunk(channel8, 1.0 / 255.0, small), 1, fg_mean, bg_mean);
    for (int y = 0; y < roi.height; ++y) {
      std::uint8_t* row = channel8.ptr<std::uint8_t>(y);
      const std::uint8_t* alpha_row = alpha8.ptr<std::uint8_t>(y);
      const float sy = working(y, factor);
      for (int x = 0; x < roi.width; ++x) {
        if (alpha_row[x] == 0 || alpha_row[x] == 255) continue;
        const float sx = working(x, factor);
        row[x] = solve(sample(fg_mean, sx, sy), sample(bg_mean, sx, sy), alpha_row[x],
                       row[x]);
      }
    }
    cv::insertChannel(channel8, view, c);
  }
}

// Pass 1 sums each working pixel's pixels into `sums`; the first `estimate` turns them
// into the local means, as `estimate_foreground` makes them from the shrunk picture,
// and lets the sums go.
struct RowForeground::Planes {
  int width, height, factor;
  // The boxes' scale: estimate_foreground's factor at its default side over ours.
  double scale;
  int y = 0;  // the next row of the pass
  bool any_translucent = false;
  bool estimating = false;
  // Per working pixel: pixels with colour, alpha, opaque pixels, then the three
  // channels over the pixels with colour; 0..255 sums of each.
  cv::Mat sums[6];
  cv::Mat fg_mean[3], bg_mean[3];

  Planes(int w, int h, int working_side)
      : width(w), height(h), factor(factor_for(w, h, working_side)),
        scale(double(factor_for(w, h, kForegroundWorkingSide)) / factor) {
    const cv::Size small((w + factor - 1) / factor, (h + factor - 1) / factor);
    for (cv::Mat& m : sums) m = cv::Mat::zeros(small, CV_32F);
  }

  void means() {
    estimating = true;
    y = 0;
    if (!any_translucent) {
      for (cv::Mat& m : sums) m.release();
      return;
    }
    // Each sum as a share of its working pixel's pixels (fewer at the right and bottom).
    const cv::Size small = sums[0].size();
    cv::Mat count(small, CV_32F);
    for (int by = 0; by < small.height; ++by)
      for (int bx = 0; bx < small.width; ++bx)
        count.at<float>(by, bx) =
            255.0f * float(std::min(factor, height - by * factor)) *
            float(std::min(factor, width - bx * factor));
    for (cv::Mat& m : sums) m /= count;
    const Known known(sums[0], sums[1], sums[2]);
    for (int k = 0; k < 3; ++k) sums[k].release();
    for (int c = 0; c < 3; ++c) {
      local_colours(known, sums[3 + c], scale, fg_mean[c], bg_mean[c]);
      sums[3 + c].release();
    }
  }
};

RowForeground::RowForeground(int width, int height, int working_side)
    : planes_(std::make_unique<Planes>(width, height, working_side)) {}

RowForeground::~RowForeground() = default;

void RowForeground::add(const std::uint8_t* row) {
  Planes& p = *planes_;
  const int by = p.y++ / p.factor;
  float* sum[6];
  for (int k = 0; k < 6; ++k) sum[k] = p.sums[k].ptr<float>(by);
  for (int x = 0; x < p.width; ++x) {
    const std::uint8_t* px = row + 4 * x;
    if (px[3] == 0) continue;
    const int bx = x / p.factor;
    p.any_translucent |= px[3] != 255;
    sum[0][bx] += 255;
    sum[1][bx] += px[3];
    if (px[3] == 255) sum[2][bx] += 255;
    for (int c = 0; c < 3; ++c) sum[3 + c][bx] += px[c];
  }
}

void RowForeground::estimate(std::uint8_t* row) {
  Planes& p = *planes_;
  if (!p.estimating) p.means();
  const int y = p.y++;
  if (!p.any_translucent) return;
  const float sy = working(y, p.factor);
  for (int x = 0; x < p.width; ++x) {
    std::uint8_t* px = row + 4 * x;
    if (px[3] == 0 || px[3] == 255) continue;
    const float sx = working(x, p.factor);
    for (int c = 0; c < 3; ++c)
      px[c] = solve(sample(p.fg_mean[c], sx, sy), sample(p.bg_mean[c], sx, sy), px[3],
                    px[c]);
  }
}

}  // namespace picture
