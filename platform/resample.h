#ifndef SUBJECT_WORKER_PLATFORM_RESAMPLE_H_
#define SUBJECT_WORKER_PLATFORM_RESAMPLE_H_

#include <cstdint>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// The colour that a picture with alpha is laid over before the model sees it, so that
// what the model sees is what a person sees: colours under alpha 0 play no part.
constexpr float kBackdrop = 128.0f;  // mid grey, in each of R, G and B

// Where R, G and B lie in a pixel of a kBGRA8, kRGB8 or kRGBA8 picture, and the
// pixel's size in bytes.
struct Channels {
  int r, g, b, step;
};
Channels channels_of(PixelFormat format);

// Shrinks (or stretches) `picture` to size x size by area averaging: every output
// pixel is the mean of the picture area it covers, aspect ratio not kept. A kRGBA8
// picture is first composited over kBackdrop (straight alpha); the alpha of kBGRA8
// frames is ignored. Writes three planes of size x size floats, 0..255, in R, G, B
// order, into `planes`.
// REQUIRES: picture is kBGRA8, kRGB8 or kRGBA8 with positive width and height;
// planes holds 3 x size x size floats.
void shrink_to_planes(ConstPixelView picture, int size, float* planes);

// Bilinear upsampling of a small square soft mask to a picture's full size, one row
// at a time, with pixel centres aligned and edges clamped. Both the scaled mask and
// the masked image use it, so that the two agree to the byte.
class MaskUpsampler {
 public:
  // `mask` holds size x size floats and must outlive the upsampler.
  MaskUpsampler(const float* mask, int size, int64_t width, int64_t height);

  // Writes `width` floats of output row y into `out`.
  void row(int64_t y, float* out) const;

 private:
  const float* mask_;
  int size_;
  int64_t width_;
  int64_t height_;
  std::vector<int32_t> x0_;           // left source column of each output column
  std::vector<float> fx_;             // weight of the column right of it
  mutable std::vector<float> blend_;  // the two source rows of one output row, blended
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_RESAMPLE_H_
