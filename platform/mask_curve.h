#ifndef SUBJECT_WORKER_PLATFORM_MASK_CURVE_H_
#define SUBJECT_WORKER_PLATFORM_MASK_CURVE_H_

namespace platform {

// The contrast curve that the model's soft output passes through before it becomes
// the subject mask: values up to `low` give 0, values from `high` on give 1, and in
// between the curve rises smoothly and monotonically, through 0.5 at 0.5.
struct MaskCurve {
  float low;
  float high;
};

// The worker's curve. Its points were chosen by measurement on the labelled pictures
// of bench/quality (bench/README.md): they make the true subject's interior opaque and
// lower the mean alpha error, at the same IoU. A build with SW_RAW_MASK defined keeps
// the model's output as it is, which is what calibrating a new curve starts from.
#ifdef SW_RAW_MASK
inline constexpr MaskCurve kMaskCurve = {0.0f, 1.0f};
#else
inline constexpr MaskCurve kMaskCurve = {0.25f, 0.80f};
#endif

// The curve at s, for a soft-mask value s (NaN gives NaN). Each half is a cubic
// Hermite segment: flat where it meets 0 or 1, and with one slope at 0.5 shared by
// both halves, the slope of the straight line from (low, 0) to (high, 1); that slope
// keeps each half monotone. REQUIRES: 0 <= low < 0.5 < high <= 1.
// With low = 0 and high = 1 the curve is the identity.
inline float mask_curve(float s, MaskCurve curve = kMaskCurve) {
  if (curve.low == 0.0f && curve.high == 1.0f) return s;
  if (s <= curve.low) return 0.0f;
  if (s >= curve.high) return 1.0f;
  const float slope = 1.0f / (curve.high - curve.low);
  if (s < 0.5f) {
    const float w = 0.5f - curve.low;
    const float t = (s - curve.low) / w;
    // h(0) = 0, h'(0) = 0, h(1) = 0.5, h'(1) = slope x w
    return 0.5f * (3.0f - 2.0f * t) * t * t + slope * w * (t - 1.0f) * t * t;
  }
  const float w = curve.high - 0.5f;
  const float t = (s - 0.5f) / w;
  // h(0) = 0.5, h'(0) = slope x w, h(1) = 1, h'(1) = 0
  return 0.5f + 0.5f * (3.0f - 2.0f * t) * t * t +
         slope * w * (t - 1.0f) * (t - 1.0f) * t;
}

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_MASK_CURVE_H_
