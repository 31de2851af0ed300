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
// enough weight, mixed with the next wider one where it holds less.
cv::Mat local_mean(const cv::Mat& plane, const cv::Mat& weight) {
  const cv::Mat weighted = plane.mul(weight);
  cv::Mat mean;
  for (int size : kBoxes) {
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

}  // namespace

// Pictures longer than the working side are worked on shrunk, by a whole factor: the
// means change slowly, and a 12 MP picture at full size would take seconds and hundreds
// of MB.
void estimate_foreground(std::uint8_t* pixels, int width, int height, int working_side) {
  cv::Mat all(height, width, CV_8UC4, pixels);
  cv::Mat alpha_all;
  cv::extractChannel(all, alpha_all, 3);
  const int factor = (std::max(width, height) + working_side - 1) / working_side;
  // Beyond half the widest box a pixel cannot change the result.
  const cv::Rect roi = translucent_box(alpha_all, factor * (kWidestBox / 2 + 1));
  if (roi.empty()) return;
  cv::Mat view = all(roi);
  const cv::Mat alpha8 = alpha_all(roi);
  const cv::Size small((roi.width + factor - 1) / factor,
                       (roi.height + factor - 1) / factor);

  // What is known of each working pixel, as shares of its pixels: where there is
  // colour at all (a cut-out's colour under alpha 0 is gone), and where the subject
  // is opaque. Colour and alpha are averaged over the pixels with colour only.
  const cv::Mat seen8 = alpha8 > 0, opaque8 = alpha8 == 255;
  const cv::Mat seen = shrunk(seen8, 1.0 / 255.0, small);
  const cv::Mat seen_weight = seen + kEpsilon;
  const cv::Mat a = shrunk(alpha8, 1.0 / 255.0, small) / seen_weight;
  const cv::Mat one_minus_a = 1.0f - a;
  // The foreground comes from the opaque pixels where there are any near; the
  // background from the translucent ones, those nearest the background weighing most.
  const cv::Mat fg_weight = shrunk(opaque8, 1.0 / 255.0, small) + 0.01f * a.mul(seen);
  const cv::Mat bg_weight =
      one_minus_a.mul(one_minus_a).mul(seen - shrunk(opaque8, 1.0 / 255.0, small));

  for (int c = 0; c < 3; ++c) {
    cv::Mat channel8;
    cv::extractChannel(view, channel8, c);
    const cv::Mat image = shrunk(channel8, 1.0 / 255.0, small) / seen_weight;
    const cv::Mat fg_mean = local_mean(image, fg_weight);
    // Each translucent pixel's background: what, mixed with the local foreground,
    // makes its colour.
    cv::Mat bg = (image - a.mul(fg_mean)) / (one_minus_a + kEpsilon);
    cv::min(cv::max(bg, 0.0f), 1.0f, bg);
    const cv::Mat bg_mean = local_mean(bg, bg_weight);
    // Solve colour = a F + (1 - a) B for F around the means, at full size.
    for (int y = 0; y < roi.height; ++y) {
      std::uint8_t* row = channel8.ptr<std::uint8_t>(y);
      const std::uint8_t* alpha_row = alpha8.ptr<std::uint8_t>(y);
      const float sy = (y + 0.5f) / factor - 0.5f;
      for (int x = 0; x < roi.width; ++x) {
        if (alpha_row[x] == 0 || alpha_row[x] == 255) continue;
        const float sx = (x + 0.5f) / factor - 0.5f;
        const float fg = sample(fg_mean, sx, sy), bgm = sample(bg_mean, sx, sy);
        const float pa = alpha_row[x] / 255.0f, pi = row[x] / 255.0f;
        const float f = fg + pa * (pi - pa * fg - (1 - pa) * bgm);
        row[x] = static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255));
      }
    }
    cv::insertChannel(channel8, view, c);
  }
}

}  // namespace picture
