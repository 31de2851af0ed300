#include "video/keyframes.h"

namespace video {

bool Keyframes::next(const MotionStep* step) {
  bool key = step == nullptr || since_ + 1 >= rule_.every;
  if (!key) {
    travel_ += step->motion;
    unsure_ += step->unsure;
    key = step->cut > rule_.cut || step->fast > rule_.fast || travel_ > rule_.travel ||
          step->unsure > rule_.unsure || unsure_ > rule_.unsure_total;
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
