#ifndef SUBJECT_WORKER_PLATFORM_LOOKS_H_
#define SUBJECT_WORKER_PLATFORM_LOOKS_H_

// How a model that sees every picture at a fixed small size finds a subject: a first
// look at the whole picture, then a second, closer look at the subjects it found.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/instances.h"
#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace platform {

// A rectangle of a picture's pixels: columns x .. x + width - 1, rows y .. y + height
// - 1.
struct Box {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Box& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// The model as the looks use it: it sees `picture` (a whole picture, or a box of one
// as a view into it) and writes its soft mask of side x side floats, 0 background ..
// 1 subject, into `mask`. Throws Error when it fails.
using SoftMaskModel = std::function<void(ConstPixelView picture, float* mask)>;

// The boxes of a picture of width x height pixels that a second look goes to, from
// the instances that the first look found in its side x side mask: each instance's
// core with a margin, boxes that meet joined into one, at most kMaxSecondLooks of
// them; none for a subject that already fills most of the picture or a box too small
// to look at more closely.
constexpr int kMaxSecondLooks = 2;
std::vector<Box> second_look_boxes(const Instances& first, int side, int64_t width,
                                   int64_t height);

// Finds the subjects of `picture` (as Segmentation::run) with `model`: the first look
// decides whether there is a subject; a second look at each box of
// second_look_boxes() replaces the first look's mask inside the box, blended into it
// towards the box's inner edges, unless it would lose a subject that the first look
// found there. Each look's regions under `speck_pixels` are left out (find_instances).
// The observation borrows `picture`. Throws what the model throws.
std::vector<std::unique_ptr<Observation>> look(ConstPixelView picture, int side,
                                               const SoftMaskModel& model,
                                               int64_t speck_pixels = kSpeckPixels);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_LOOKS_H_
