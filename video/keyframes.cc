/*
 * Counts frames and adds up motion since the last keyframe, starting again at each new one.
 */
#include "video/keyframes.h"

namespace video {

bool Keyframes::next(const MotionStep* step) {
  const bool cut =
      step == nullptr || step->cut > rule_.cut || step->unsure > rule_.cut_unsure;
  since_cut_ = cut ? 0 : since_cut_ + 1;
  // A null step counts as a cut, so with settle at least 0 it is never dereferenced below.
  bool key = new_scene() || since_ + 1 >= rule_.every;
  if (!key) {
    travel_ += step->motion;
    unsure_ += step->unsure;
    key = step->fast > rule_.fast || travel_ > rule_.travel || step->unsure > rule_.unsure ||
          unsure_ > rule_.unsure_total;
  }
  if (key) {
    since_ = 0;
    travel_ = unsure_ = 0;
  } else {
    ++since_;
  }
  return key;
}

}  // namespace video
