#ifndef SUBJECT_WORKER_PLATFORM_GUIDED_H_
#define SUBJECT_WORKER_PLATFORM_GUIDED_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// Makes a soft mask that was scaled up from a small one follow the picture's own
// edges: a guided filter (He, Sun and Tang) of the mask, guided by the picture's
// colours, whose linear coefficients are worked out on the picture shrunk by a whole
// factor and applied at full size (He and Sun's fast guided filter), only where the
// mask is uncertain and the picture is not flat. A flat picture keeps its mask as it
// is.
class GuidedEdges {
 public:
  // Writes `width` floats of soft-mask row y, 0 background .. 1 subject, into `out`.
  using Rows = std::function<void(int64_t y, float* out)>;

  // Reads some rows of `soft`. `picture` must outlive the object.
  // REQUIRES: picture is kBGRA8, kRGB8 or kRGBA8 with positive width and height.
  GuidedEdges(ConstPixelView picture, const Rows& soft);

  // Replaces row y of the soft mask, as `soft` wrote it, by the filtered row.
  void apply(int64_t y, float* row) const;

 private:
  ConstPixelView picture_;
  int64_t factor_;          // the picture's side over the working side
  int64_t width_, height_;  // the working size
  // Per working pixel: the mean coefficients a (red, green, blue) and b, and how much
  // of the filter to take (none where the picture is flat).
  static constexpr int kTerms = 5;
  std::vector<float> coefficients_;
  std::vector<int32_t> x0_;         // left working column of each picture column
  std::vector<float> fx_;           // the weight of the column right of it
  mutable std::vector<float> row_;  // the coefficients between two working rows
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_GUIDED_H_
