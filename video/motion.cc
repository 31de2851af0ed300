#include "video/motion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace video {
namespace {

// Below this on either reduced side the flow has too few patches to be told from
// noise: every step is then unsure, and every frame goes to the model.
constexpr int kMinMotionSide = 32;
constexpr int kHistogramBins = 32;
// A pixel whose picture differs by more than this (grey levels) from the previous
// frame's pixel that the motion brings to it is unexplained by the motion.
constexpr int kUnexplained = 16;
// The subject's motion is spread outward from the mask's interior over about this
// many reduced pixels (a Gaussian's sigma); kEpsilon weighs the plain flow against it
// where the subject is far away.
constexpr double kSpread = 5;
constexpr float kEpsilon = 0.01f;

cv::Size reduced(int width, int height) {
  const int side = std::max(width, height);
  if (side <= kMotionSide) return {width, height};
  const double s = static_cast<double>(kMotionSide) / side;
  return {std::max(1, static_cast<int>(std::lround(width * s))),
          std::max(1, static_cast<int>(std::lround(height * s)))};
}

// The rows of the full-size map made at once when a mask is carried.
constexpr int kStripRows = 64;

// Where full-size pixel i falls between reduced pixels `first` and first + 1 when a
// reduced side of `small` pixels is stretched to `full` (pixel centres aligned, the
// edges held), as cv::resize's bilinear filter places it.
struct Tap {
  int first = 0;
  float weight = 0;  // of first + 1
};

std::vector<Tap> taps(int full, int small) {
  std::vector<Tap> out(static_cast<size_t>(full));
  const double scale = static_cast<double>(small) / full;
  for (int i = 0; i < full; ++i) {
    const float f = static_cast<float>((i + 0.5) * scale - 0.5);
    int first = static_cast<int>(std::floor(f));
    float weight = f - static_cast<float>(first);
    if (first < 0) first = 0, weight = 0;
    if (first >= small - 1) first = small - 1, weight = 0;
    out[static_cast<size_t>(i)] = {first, weight};
  }
  return out;
}

// The map p -> p + flow(p) that cv::remap takes, into `map` (its buffer kept).
const cv::Mat& displaced(const cv::Mat& flow, cv::Mat& map) {
  map.create(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) m[x] = cv::Vec2f(x + f[x][0], y + f[x][1]);
  }
  return map;
}

// The fast preset's patch search without its variational refinement: on the tuning
// clips the refinement took half of the motion's time (21.8 against 11.3 ms of
// processor time a frame at 640x360) for 0.0008 of IoU on the carried truth, and as
// many keyframes within one.
cv::Ptr<cv::DISOpticalFlow> dis(int finest_scale) {
  cv::Ptr<cv::DISOpticalFlow> flow =
      cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
  flow->setFinestScale(finest_scale);
  flow->setVariationalRefinementIterations(0);
  return flow;
}

std::array<double, kHistogramBins> histogram(const cv::Mat& grey) {
  std::array<double, kHistogramBins> h{};
  for (int y = 0; y < grey.rows; ++y) {
    const uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < grey.cols; ++x) h[row[x] * kHistogramBins / 256] += 1;
  }
  const double n = static_cast<double>(grey.total());
  for (double& v : h) v /= n;
  return h;
}

}  // namespace

struct MotionTracker::State {
  // The motion that carries the mask goes down to the reduced size itself: at half of
  // it the subject's motion comes out about 15 % short (mixed with the background's at
  // its edge) and the carried mask lags behind a subject that moves against the
  // background; at a quarter, more. The forward motion only checks the backward one,
  // and a quarter of the size is enough for that: on the tuning clips the same carried
  // masks as at half, and a little fewer fast moves found in rain (29 model runs of 72
  // against 31), for 1 ms less a frame.
  cv::Ptr<cv::DISOpticalFlow> flow = dis(0);
  cv::Ptr<cv::DISOpticalFlow> check = dis(2);
  cv::Mat previous;  // grey, reduced
  std::array<double, kHistogramBins> previous_histogram{};
  int width = 0;  // of the frames
  int height = 0;
  // Kept from frame to frame, so that their memory is not asked for again each time.
  cv::Mat small, grey, forward, map, forward_there, previous_there;
  std::vector<float> lengths;
};

MotionTracker::MotionTracker() : state_(std::make_unique<State>()) {}
MotionTracker::~MotionTracker() = default;

bool MotionTracker::next(const Frame& frame, MotionStep* step) {
  State& s = *state_;
  const cv::Mat bgra(frame.height, frame.width, CV_8UC4,
                     const_cast<uint8_t*>(frame.bgra.data()));
  const cv::Size size = reduced(frame.width, frame.height);
  cv::resize(bgra, s.small, size, 0, 0, cv::INTER_AREA);
  // This frame's grey goes where the frame before the last one was.
  cv::Mat previous = s.previous, grey = s.grey;
  cv::cvtColor(s.small, grey, cv::COLOR_BGRA2GRAY);
  const std::array<double, kHistogramBins> h = histogram(grey);
  const bool first = previous.empty() || frame.width != s.width || frame.height != s.height;
  const std::array<double, kHistogramBins> previous_histogram = s.previous_histogram;
  s.previous = grey;
  s.grey = previous;
  s.previous_histogram = h;
  s.width = frame.width;
  s.height = frame.height;
  if (first) return false;

  step->width = size.width;
  step->height = size.height;
  step->back.assign(static_cast<size_t>(size.area()) * 2, 0.0f);
  step->cut = 0;
  for (int i = 0; i < kHistogramBins; ++i)
    step->cut += std::abs(h[i] - previous_histogram[i]) / 2;
  step->motion = step->fast = 0;
  step->unsure = 1;
  if (size.width < kMinMotionSide || size.height < kMinMotionSide) return true;

  cv::Mat back(size, CV_32FC2, step->back.data());
  cv::Mat& forward = s.forward;
  cv::Mat& forward_there = s.forward_there;
  cv::Mat& previous_there = s.previous_there;
  // DIS starts from what its output holds when that has the right size: from no motion
  // for both (the last frame's forward motion, kept, would be taken as a start).
  if (!forward.empty()) forward.setTo(0);
  s.flow->calc(grey, previous, back);
  s.check->calc(previous, grey, forward);
  // Forward-backward check (a pixel's way back and forth again should end where it
  // started, within a tolerance that grows with the motion) and the picture check.
  const cv::Mat& map = displaced(back, s.map);
  cv::remap(forward, forward_there, map, cv::noArray(), cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  cv::remap(previous, previous_there, map, cv::noArray(), cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  std::vector<float>& lengths = s.lengths;
  lengths.clear();
  lengths.reserve(size.area());
  int64_t unsure = 0;
  double sum = 0;
  for (int y = 0; y < size.height; ++y) {
    const cv::Vec2f* b = back.ptr<cv::Vec2f>(y);
    const cv::Vec2f* f = forward_there.ptr<cv::Vec2f>(y);
    const uint8_t* now = grey.ptr<uint8_t>(y);
    const uint8_t* then = previous_there.ptr<uint8_t>(y);
    for (int x = 0; x < size.width; ++x) {
      const float bb = b[x].dot(b[x]), ff = f[x].dot(f[x]);
      const cv::Vec2f round_trip = b[x] + f[x];
      const bool disagree = round_trip.dot(round_trip) > 0.01f * (bb + ff) + 0.5f;
      // Both: in flat parts the two estimates may disagree and the picture still match;
      // where something is uncovered, changed or new, neither holds.
      const bool unexplained = std::abs(now[x] - then[x]) > kUnexplained;
      unsure += disagree && unexplained;
      // The lengths from the coarser forward motion: the finer backward one finds
      // large, self-consistent and wrong motion in flat parts of the picture (sky).
      sum += std::sqrt(ff);
      // A fast move is told by the motion found where it is consistent: flow that fails
      // is unsure, not fast.
      if (!disagree) lengths.push_back(std::sqrt(ff));
    }
  }
  const double diagonal = std::hypot(size.width, size.height);
  step->motion = sum / static_cast<double>(size.area()) / diagonal;
  if (!lengths.empty()) {
    auto at = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() * 98 / 100);
    std::nth_element(lengths.begin(), at, lengths.end());
    step->fast = *at / diagonal;
  }
  step->unsure = static_cast<double>(unsure) / static_cast<double>(size.area());
  return true;
}

struct MaskCarrier::State {
  cv::Mat key;        // the keyframe's mask, full size
  cv::Mat key_small;  // the same reduced, 0..1
  cv::Mat chain;      // where each reduced pixel of the last frame was in the keyframe
  cv::Mat strip_map;  // the full-size map, a strip of rows at a time
  // Kept from frame to frame, so that their memory is not asked for again each time.
  cv::Mat map, last, guess, weight, weighted, subject, chained;
  cv::Mat planes[2];
};

MaskCarrier::MaskCarrier() : state_(std::make_unique<State>()) {}
MaskCarrier::~MaskCarrier() = default;

void MaskCarrier::start(const uint8_t* mask, int width, int height) {
  State& s = *state_;
  cv::Mat(height, width, CV_8U, const_cast<uint8_t*>(mask)).copyTo(s.key);
  s.key_small.release();
  s.chain.release();
}

void MaskCarrier::carry(const MotionStep& step, uint8_t* out) {
  State& s = *state_;
  const cv::Size size(step.width, step.height);
  if (s.chain.empty()) {
    s.chain = cv::Mat::zeros(size, CV_32FC2);
    cv::Mat small;
    cv::resize(s.key, small, size, 0, 0, cv::INTER_AREA);
    small.convertTo(s.key_small, CV_32F, 1.0 / 255);
  }
  const cv::Mat back(size, CV_32FC2, const_cast<float*>(step.back.data()));
  // The last frame's mask, reduced, and where the plain motion takes it: a first guess
  // of where the subject is now.
  cv::Mat &last = s.last, &guess = s.guess, &weight = s.weight, &weighted = s.weighted;
  cv::Mat &subject = s.subject, &chained = s.chained;
  cv::Mat* planes = s.planes;
  cv::remap(s.key_small, last, displaced(s.chain, s.map), cv::noArray(), cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  cv::remap(last, guess, displaced(back, s.map), cv::noArray(), cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  // Weights on the subject's inside, off its edge, where the flow mixes the subject's
  // motion with the background's.
  guess.convertTo(last, CV_32F, 2, -1);
  cv::max(last, 0, last);
  cv::erode(last, weight, cv::Mat());
  cv::split(back, planes);
  cv::multiply(planes[0], weight, planes[0]);
  cv::multiply(planes[1], weight, planes[1]);
  cv::merge(planes, 2, weighted);
  cv::GaussianBlur(weighted, weighted, cv::Size(), kSpread, kSpread, cv::BORDER_REPLICATE);
  cv::GaussianBlur(weight, weight, cv::Size(), kSpread, kSpread, cv::BORDER_REPLICATE);
  // The subject's motion near it, the plain motion far from it.
  subject.create(size, CV_32FC2);
  for (int y = 0; y < size.height; ++y) {
    const cv::Vec2f* b = back.ptr<cv::Vec2f>(y);
    const cv::Vec2f* w = weighted.ptr<cv::Vec2f>(y);
    const float* d = weight.ptr<float>(y);
    cv::Vec2f* m = subject.ptr<cv::Vec2f>(y);
    for (int x = 0; x < size.width; ++x) m[x] = (w[x] + kEpsilon * b[x]) / (d[x] + kEpsilon);
  }
  // chain(p) = subject(p) + chain(p + subject(p)): from this frame to the keyframe.
  cv::remap(s.chain, chained, displaced(subject, s.map), cv::noArray(), cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  cv::add(chained, subject, s.chain);

  // The keyframe's mask through the chain, at full size, in strips of rows, so that
  // the map (8 bytes a pixel, 265 MB for an 8K frame) never exists whole.
  const int width = s.key.cols, height = s.key.rows;
  const float sx = static_cast<float>(width) / size.width;
  const float sy = static_cast<float>(height) / size.height;
  const std::vector<Tap> across = taps(width, size.width);
  const std::vector<Tap> down = taps(height, size.height);
  cv::Mat result(height, width, CV_8U, out);
  for (int top = 0; top < height; top += kStripRows) {
    const int rows = std::min(kStripRows, height - top);
    s.strip_map.create(rows, width, CV_32FC2);
    for (int r = 0; r < rows; ++r) {
      const Tap& t = down[static_cast<size_t>(top + r)];
      const cv::Vec2f* a = s.chain.ptr<cv::Vec2f>(t.first);
      const cv::Vec2f* b = s.chain.ptr<cv::Vec2f>(t.first + (t.weight > 0 ? 1 : 0));
      cv::Vec2f* m = s.strip_map.ptr<cv::Vec2f>(r);
      const float y = static_cast<float>(top + r);
      for (int x = 0; x < width; ++x) {
        const Tap& u = across[static_cast<size_t>(x)];
        const int next = u.first + (u.weight > 0 ? 1 : 0);
        const cv::Vec2f upper = a[u.first] * (1 - u.weight) + a[next] * u.weight;
        const cv::Vec2f lower = b[u.first] * (1 - u.weight) + b[next] * u.weight;
        const cv::Vec2f v = upper * (1 - t.weight) + lower * t.weight;
        m[x] = cv::Vec2f(x + v[0] * sx, y + v[1] * sy);
      }
    }
    cv::Mat target = result.rowRange(top, top + rows);
    cv::remap(s.key, target, s.strip_map, cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
  }
}

}  // namespace video
