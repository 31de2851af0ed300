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
  int every = 4;
  // A scene cut: the grey histograms differ by more than this (MotionStep::cut), or the
  // motion is unsure over more than `cut_unsure` of the picture (two scenes of like
  // colours, which the histograms alone do not tell apart; a fast move or a new object
  // makes 0.01-0.08 of the picture unsure, a cut 0.25-0.95).
  double cut = 0.35;
  double cut_unsure = 0.2;
  // After a cut the next `settle` frames go to the model as well: the model's first
  // mask of a scene has nothing before it to be checked against, and a miss there
  // would be carried on (the pipeline also sends the frame after a keyframe whose
  // mask is far from the one carried to it).
  int settle = 1;
  // A fast move: a part of the picture moved by more than this share of the diagonal
  // since the last frame (MotionStep::fast).
  double fast = 0.02;
  // Motion since the keyframe, added up (MotionStep::motion): past this the carried
  // mask has travelled far from what the model saw.
  double travel = 0.12;
  // The motion is unsure over more than this share of the picture in one frame, or
  // over more than `unsure_total` added up since the keyframe: something came into view
  // or changed in a way motion does not explain (a still or panning picture stays
  // under 0.005 a frame; a part moving too fast for the flow is unsure, not fast).
  double unsure = 0.02;
  double unsure_total = 0.1;
};

// Decides frame by frame, in order.
class Keyframes {
 public:
  explicit Keyframes(const KeyframeRule& rule = {}) : rule_(rule) {}
  // Whether the frame after `step` goes to the model; `step` is null for a frame whose
  // motion is not known (the first).
  bool next(const MotionStep* step);
  // Whether the last frame given to next() is the first of a scene (or of the video).
  bool scene_start() const { return since_cut_ == 0; }

 private:
  bool new_scene() const { return since_cut_ <= rule_.settle; }
  KeyframeRule rule_;
  int since_ = 0;  // frames since the last keyframe
  double travel_ = 0;
  double unsure_ = 0;
  int since_cut_ = 0;  // frames since the last cut (the first frame is one)
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_KEYFRAMES_H_
