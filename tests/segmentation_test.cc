// The pieces of the segmentation that do not need the model: subject regions, mask
// upsampling and the model's input.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/instances.h"
#include "platform/mask_curve.h"
#include "platform/pixels.h"
#include "platform/resample.h"

namespace {

using platform::ConstPixelView;
using platform::find_instances;
using platform::MaskUpsampler;
using platform::PixelFormat;

// The contrast curve, on the worker's own points and on a lopsided pair: 0 and 1 at
// and beyond the points, 0.5 kept, rising without a step backwards or a jump.
TEST(MaskCurve, ClearsOpaquesAndRisesSmoothly) {
  for (platform::MaskCurve c : {platform::kMaskCurve, platform::MaskCurve{0.05f, 0.6f}}) {
    SCOPED_TRACE(testing::Message() << c.low << " " << c.high);
    EXPECT_EQ(platform::mask_curve(0.0f, c), 0.0f);
    EXPECT_EQ(platform::mask_curve(c.low, c), 0.0f);
    EXPECT_EQ(platform::mask_curve(c.high, c), 1.0f);
    EXPECT_EQ(platform::mask_curve(1.0f, c), 1.0f);
    EXPECT_NEAR(platform::mask_curve(0.5f, c), 0.5f, 1e-6f);
    float last = 0.0f;
    for (int i = 0; i <= 10000; ++i) {
      const float v = platform::mask_curve(i / 10000.0f, c);
      ASSERT_GE(v, last) << i;
      ASSERT_LE(v - last, 0.002f) << i;  // no jump, even across 0.5
      last = v;
    }
  }
  EXPECT_LT(platform::kMaskCurve.low, 0.5f);
  EXPECT_GT(platform::kMaskCurve.high, 0.5f);
}

TEST(FindInstances, KeepsRegionsAboveHalfWithTheirSoftEdge) {
  const int n = 8;
  // One 3x3 subject with a soft rim, a 1-pixel speck, faint haze far away.
  std::vector<float> raw(n * n, 0.0f);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) raw[y * n + x] = 0.9f;
  raw[4 * n + 2] = 0.2f;    // rim, touching the subject
  raw[6 * n + 6] = 0.8f;    // speck
  raw[0 * n + 7] = 0.01f;   // haze, not touching anything kept
  raw[7 * n + 0] = 0.001f;  // below the first mask byte: stays out

  auto found = find_instances(raw.data(), n, /*min_pixels=*/4);
  EXPECT_EQ(found.count, 1);
  EXPECT_EQ(found.mask[2 * n + 2], 0.9f);
  EXPECT_EQ(found.mask[4 * n + 2], 0.2f);
  EXPECT_EQ(found.mask[6 * n + 6], 0.0f);
  EXPECT_EQ(found.mask[0 * n + 7], 0.0f);

  EXPECT_EQ(find_instances(raw.data(), n, /*min_pixels=*/1).count, 2);
  EXPECT_EQ(find_instances(raw.data(), n, /*min_pixels=*/10).count, 0);
}

TEST(FindInstances, DiagonalNeighboursJoinAndExactlyHalfIsOut) {
  const int n = 4;
  std::vector<float> raw(n * n, 0.0f);
  raw[0] = raw[5] = raw[10] = 1.0f;  // a diagonal line: one region
  raw[3] = 0.5f;                     // not above one half
  auto found = find_instances(raw.data(), n, 1);
  EXPECT_EQ(found.count, 1);
  EXPECT_EQ(found.mask[3], 0.0f);
}

TEST(MaskUpsampler, ConstantMaskStaysConstantAndEdgesClamp) {
  std::vector<float> flat(4 * 4, 0.25f);
  MaskUpsampler up(flat.data(), 4, 7, 3);
  std::vector<float> row(7);
  for (int y = 0; y < 3; ++y) {
    up.row(y, row.data());
    for (float v : row) EXPECT_EQ(v, 0.25f);
  }
  // Two columns, 0 and 1: the outer quarter of each side is clamped to the edge value,
  // the middle is interpolated.
  std::vector<float> ramp = {0, 1, 0, 1};
  MaskUpsampler wide(ramp.data(), 2, 8, 2);
  std::vector<float> out(8);
  wide.row(0, out.data());
  const float expected[] = {0, 0, 0.125f, 0.375f, 0.625f, 0.875f, 1, 1};
  for (int x = 0; x < 8; ++x) EXPECT_FLOAT_EQ(out[x], expected[x]) << x;
}

TEST(ShrinkToPlanes, AveragesAreasInRgbOrderForEveryLayout) {
  // A 4x2 picture: left half red-ish, right half blue-ish, shrunk to 2x2.
  const uint8_t bgra[] = {0, 0, 200, 255, 0, 0, 100, 255, 50, 0, 0, 255, 150, 0, 0, 255,
                          0, 0, 200, 255, 0, 0, 100, 255, 50, 0, 0, 255, 150, 0, 0, 255};
  const uint8_t rgb[] = {200, 0, 0, 100, 0, 0, 0, 0, 50, 0, 0, 150,
                         200, 0, 0, 100, 0, 0, 0, 0, 50, 0, 0, 150};
  struct Case {
    const char* name;
    ConstPixelView view;
  } cases[] = {
      {"bgra", {bgra, 4, 2, 16, PixelFormat::kBGRA8}},
      {"rgb", {rgb, 4, 2, 12, PixelFormat::kRGB8}},
  };
  for (const auto& c : cases) {
    std::vector<float> planes(3 * 4);
    platform::shrink_to_planes(c.view, 2, planes.data());
    const float expected[] = {150, 0,   150, 0,     // R
                              0,   0,   0,   0,     // G
                              0,   100, 0,   100};  // B
    for (int i = 0; i < 12; ++i)
      EXPECT_FLOAT_EQ(planes[i], expected[i]) << c.name << " " << i;
  }
}

}  // namespace
