#ifndef SUBJECT_WORKER_PLATFORM_INSTANCES_H_
#define SUBJECT_WORKER_PLATFORM_INSTANCES_H_

#include <cstdint>
#include <vector>

namespace platform {

// Subject regions smaller than this many pixels of the model's 320 x 320 output (0.5%
// of it) are specks, not subjects. Measured: the stray regions beside a real subject
// reach 29 pixels (astronaut, motorcycle), the regions a brick wall texture raises reach
// 333, while the smallest real subject in our photos (rocket) covers 2332; grass,
// gravel and flat, gradient or noise pictures raise none at all.
constexpr int64_t kSpeckPixels = 512;

// A soft mask (size x size floats, 0..1) reduced to its subject instances.
struct Instances {
  int64_t count = 0;
  // The soft mask of all instances: the model's values inside each instance and in
  // the soft edge around it (every pixel connected to an instance through pixels
  // that still give a non-zero mask byte); 0 everywhere else.
  std::vector<float> mask;
  // Per pixel, the instance whose core (the region above 0.5) holds it, 0 .. count - 1
  // in the order of their first pixel, row by row; -1 outside every core.
  std::vector<int32_t> core;
  // Each instance's core: the smallest rectangle of pixels that holds it, right and
  // bottom exclusive, and its pixel count.
  struct Core {
    int x0, y0, x1, y1;
    int64_t pixels;
  };
  std::vector<Core> cores;
};

// Instances are the 8-connected regions of `raw` above 0.5 of at least `min_pixels`
// pixels. REQUIRES: raw holds size x size values.
Instances find_instances(const float* raw, int size, int64_t min_pixels = kSpeckPixels);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_INSTANCES_H_
