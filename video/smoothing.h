#ifndef SUBJECT_WORKER_VIDEO_SMOOTHING_H_
#define SUBJECT_WORKER_VIDEO_SMOOTHING_H_

#include <cstdint>
#include <vector>

#include "video/frame.h"

namespace video {

// --smooth, in three steps per frame. The camera's motion between two frames is
// estimated as one whole-pixel shift (estimate_shift), the neighbouring masks are
// moved by it onto the current frame (shift_mask), and each pixel takes the median of
// its three values (smooth_masks). A median leaves any steady rise or fall over the
// three frames as it is, so a moving subject neither lags nor leaves a ghost; only a
// value that jumps away for one frame and back, which is flicker, is replaced.
struct Shift {
  int dx = 0;
  int dy = 0;
};

// Grey levels reduced for estimate_shift: one per frame, made once.
struct MotionImage {
  int width = 0;  // of the frame
  int height = 0;
  std::vector<uint8_t> full;   // green channel, width x height
  std::vector<uint8_t> small;  // 4 x 4 box means, (width / 4) x (height / 4)
};
MotionImage motion_image(const Frame& frame);

// The shift s for which `other` at (x + s.dx, y + s.dy) shows what `current` shows at
// (x, y), within +-kMaxShift pixels either way; {0, 0} for frames too small to tell.
// REQUIRES: both of one size.
constexpr int kMaxShift = 27;
Shift estimate_shift(const MotionImage& current, const MotionImage& other);

// out(x, y) = mask(x + s.dx, y + s.dy), coordinates held to the frame's edges.
void shift_mask(const uint8_t* mask, int width, int height, Shift s, uint8_t* out);

// The per-pixel median of three masks of `count` bytes. `out` may be `current`.
void smooth_masks(const uint8_t* previous, const uint8_t* current, const uint8_t* next,
                  int64_t count, uint8_t* out);

// Mean absolute difference between two masks of `count` bytes.
double mean_abs_change(const uint8_t* a, const uint8_t* b, int64_t count);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_SMOOTHING_H_
