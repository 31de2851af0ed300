#ifndef SUBJECT_WORKER_CLIENT_MASK_REFINE_H_
#define SUBJECT_WORKER_CLIENT_MASK_REFINE_H_

// A harder or softer mask on the host side, from the worker's mask bytes: used by
// subject-cut for photos (on the cut-out's alpha) and by the pipeline for video frames,
// so that both give the same bytes for the same settings.

#include <cstdint>

namespace subject_worker {

struct MaskRefinement {
  // 0 leaves the mask as it is. T in 1..127: a value at or below T becomes 0, at or
  // above 255 - T becomes 255, and the values between are stretched linearly.
  int threshold = 0;
  // 0 leaves the edge as it is. PX > 0: the edge is softened inward over about PX
  // pixels (a blur of the mask, never above the mask itself, so that the subject does
  // not grow into pixels whose colours a cut-out does not hold).
  int feather = 0;

  bool empty() const { return threshold == 0 && feather == 0; }
};

// Applies `r` to `mask` (width * height bytes, rows of `width`) in place.
// REQUIRES: 0 <= threshold <= 127, feather >= 0, width and height > 0.
void refine_mask(uint8_t* mask, int64_t width, int64_t height, const MaskRefinement& r);

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_MASK_REFINE_H_
