#ifndef SUBJECT_WORKER_VIDEO_KEYFRAMES_H_
#define SUBJECT_WORKER_VIDEO_KEYFRAMES_H_

// Which frames of a video go to the model. The others carry the last keyframe's mask
// along the motion (video/motion.h), which is right for as long as the picture is the
// same scene moved a little: the rule sends a frame to the model as soon as it is not.

#include <cstdint>

#include "video/motion.h"

namespace video {

struct KeyframeRule {
  // At least every `every` frames, so that a slow drift of the carried mask, or a
  // subject that changes its shape without moving, is caught.
  int every = 6;
  // A scene cut: the grey histograms differ by more than this (MotionStep::cut).
  double cut = 0.35;
  // A fast move: a part of the picture moved by more than this share of the diagonal
  // since the last frame (MotionStep::fast).
  double fast = 0.02;
  // Motion since the keyframe, added up (MotionStep::motion): past this the carried
  // mask has travelled far from what the model saw.
  double travel = 0.12;
  // The motion is unsure over more than this share of the picture in one frame, or
  // over more than `unsure_total` added up since the keyframe: something came into view
  // or changed in a way motion does not explain.
  double unsure = 0.03;
  double unsure_total = 0.1;
};

// Decides frame by frame, in order.
class Keyframes {
 public:
  explicit Keyframes(const KeyframeRule& rule = {}) : rule_(rule) {}
  // Whether the frame after `step` goes to the model; `step` is null for a frame whose
  // motion is not known (the first).
  bool next(const MotionStep* step);

 private:
  KeyframeRule rule_;
  int since_ = 0;  // frames since the last keyframe
  double travel_ = 0;
  double unsure_ = 0;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_KEYFRAMES_H_
