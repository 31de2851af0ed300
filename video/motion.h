#ifndef SUBJECT_WORKER_VIDEO_MOTION_H_
#define SUBJECT_WORKER_VIDEO_MOTION_H_

// Dense motion between neighbouring frames, and a keyframe's mask carried along it.
// The motion is estimated on grey pictures reduced to at most kMotionSide pixels on
// their longer side (OpenCV's DIS optical flow, inside motion.cc), so that its cost
// and memory do not grow with the frame; only the final warp of a mask runs at the
// frame's size.

#include <cstdint>
#include <memory>
#include <vector>

#include "video/frame.h"

namespace video {

constexpr int kMotionSide = 320;

// The motion from one frame to the next, at the reduced size.
struct MotionStep {
  int width = 0;  // the reduced size
  int height = 0;
  // Two floats a reduced pixel, rows of `width`: the current frame at p shows what the
  // previous frame shows at p + back(p).
  std::vector<float> back;
  // What the keyframe rule reads (video/keyframes.h):
  double cut = 0;     // half the L1 distance of the two grey histograms, 0..1
  // The lengths of the motion (the forward estimate that checks `back`, which the
  // finer `back` itself is not fit for: in flat parts it finds large wrong motion):
  double motion = 0;  // their mean, as a share of the reduced diagonal
  double fast = 0;    // their 98th percentile where the two agree, same share
  // The share of pixels where the motion is not to be trusted: the forward and the
  // backward estimate disagree, or the picture changed more than the motion explains.
  double unsure = 0;
};

// Estimates the motion of each frame from the one before. Used by one thread.
class MotionTracker {
 public:
  MotionTracker();
  ~MotionTracker();
  MotionTracker(const MotionTracker&) = delete;
  MotionTracker& operator=(const MotionTracker&) = delete;

  // Takes the next frame. Fills `step` with the motion from the frame before and
  // returns true, or returns false for the first frame (and after a change of size).
  bool next(const Frame& frame, MotionStep* step);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Carries a keyframe's mask along the motion steps after it. The steps are chained at
// the reduced size, and the keyframe's own mask is warped once per frame at full size,
// so the edge does not soften from frame to frame. The mask moves with the subject:
// near the mask the motion is the subject's (the motion inside the mask, spread
// outward), so background uncovered behind a moving subject is not taken for it.
class MaskCarrier {
 public:
  MaskCarrier();
  ~MaskCarrier();
  MaskCarrier(const MaskCarrier&) = delete;
  MaskCarrier& operator=(const MaskCarrier&) = delete;

  // A keyframe: its mask of width * height bytes, copied.
  void start(const uint8_t* mask, int width, int height);
  // The next frame's mask (width * height bytes into `out`), from the step that led to
  // it. REQUIRES: start() before; `step` from frames of the size start() was given.
  void carry(const MotionStep& step, uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_MOTION_H_
