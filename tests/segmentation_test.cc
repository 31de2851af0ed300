// The pieces of the segmentation that do not need the model: subject regions, mask
// upsampling, the model's input, and the second look driven by a fake model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/instances.h"
#include "platform/looks.h"
#include "platform/mask_curve.h"
#include "platform/pixels.h"
#include "platform/resample.h"
#include "testing/fake_segmentation.h"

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

// The looks below run on a 256 x 256 picture with a model that sees 16 x 16: one
// pixel of its mask covers 16 x 16 pixels of the picture.
constexpr int kSide = 16;
constexpr int64_t kPicture = 256;

struct GridRect {
  int x0, y0, x1, y1;  // right and bottom exclusive
};

// A kSide x kSide mask: `value` inside the rectangles, 0 elsewhere.
std::vector<float> mask_of(std::vector<GridRect> rects, float value = 1.0f) {
  std::vector<float> m(kSide * kSide, 0.0f);
  for (const GridRect& r : rects)
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) m[y * kSide + x] = value;
  return m;
}

class LooksTest : public ::testing::Test {
 protected:
  LooksTest() : pixels_(kPicture * kPicture * 3, 90) {}

  ConstPixelView picture() const {
    return {pixels_.data(), kPicture, kPicture, kPicture * 3, PixelFormat::kRGB8};
  }

  // The alpha of the masked image, and a check that the scaled mask gives the same
  // bytes.
  static std::vector<uint8_t> alpha_of(const platform::Observation& found) {
    platform::PixelBuffer image = found.masked_image();
    platform::PixelBuffer soft = found.scaled_mask();
    std::vector<uint8_t> alpha;
    for (int64_t y = 0; y < kPicture; ++y) {
      const auto* s = reinterpret_cast<const float*>(soft.row(y));
      for (int64_t x = 0; x < kPicture; ++x) {
        alpha.push_back(image.row(y)[4 * x + 3]);
        EXPECT_EQ(platform::mask_byte(s[x]), alpha.back()) << x << "," << y;
      }
    }
    return alpha;
  }

  // What the first look alone gives: its mask upsampled, through the contrast curve.
  static std::vector<uint8_t> first_alone(const std::vector<float>& first) {
    MaskUpsampler up(first.data(), kSide, kPicture, kPicture);
    std::vector<float> row(kPicture);
    std::vector<uint8_t> alpha;
    for (int64_t y = 0; y < kPicture; ++y) {
      up.row(y, row.data());
      for (float v : row) alpha.push_back(platform::mask_byte(platform::mask_curve(v)));
    }
    return alpha;
  }

  std::vector<uint8_t> pixels_;
};

// Where the second looks go: each subject's core with 15 % of its larger side as
// margin, cut at the picture's border; boxes that meet joined; three subjects in two
// looks; none for a subject that fills the picture or a picture too small to crop.
TEST_F(LooksTest, BoxesFollowTheSubjects) {
  using platform::Box;
  const struct {
    const char* name;
    std::vector<GridRect> cores;
    int64_t size;
    std::vector<Box> boxes;
  } cases[] = {
      {"centre", {{6, 6, 10, 10}}, kPicture, {{86, 86, 84, 84}}},
      {"top left corner", {{0, 0, 3, 3}}, kPicture, {{0, 0, 55, 55}}},
      {"bottom right corner", {{13, 13, 16, 16}}, kPicture, {{201, 201, 55, 55}}},
      {"two apart",
       {{1, 1, 3, 3}, {12, 12, 14, 14}},
       kPicture,
       {{11, 11, 42, 42}, {187, 187, 42, 42}}},
      {"two whose boxes meet",
       {{1, 6, 5, 10}, {6, 6, 10, 10}},
       kPicture,
       {{6, 86, 164, 84}}},
      {"three",
       {{0, 0, 2, 2}, {0, 4, 2, 6}, {13, 13, 15, 15}},
       kPicture,
       {{0, 0, 37, 101}, {203, 203, 42, 42}}},
      {"fills the picture", {{1, 1, 15, 15}}, kPicture, {}},
      {"picture too small to crop", {{6, 6, 10, 10}}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = find_instances(mask_of(c.cores).data(), kSide, 1);
    ASSERT_EQ(first.count, static_cast<int64_t>(c.cores.size()));
    EXPECT_EQ(platform::second_look_boxes(first, kSide, c.size, c.size), c.boxes);
  }
}

// Inside its box the second look replaces the first, blended in towards the box's
// inner edges over 5 % of its side; outside the box the first look stays, to the byte.
TEST_F(LooksTest, SecondLookReplacesTheFirstInsideItsBox) {
  const std::vector<float> first = mask_of({{6, 6, 10, 10}}, 0.7f);
  testing_fake::FakeModel model(picture(), kSide);
  model.then(first).then(std::vector<float>(kSide * kSide, 1.0f));
  auto found = platform::look(picture(), kSide, model.model(), 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->instance_count(), 1);
  EXPECT_EQ(model.seen(),
            (std::vector<platform::Box>{{0, 0, kPicture, kPicture}, {86, 86, 84, 84}}));
  const std::vector<uint8_t> alpha = alpha_of(*found[0]);
  const std::vector<uint8_t> alone = first_alone(first);
  const platform::Box box = model.seen()[1];
  int64_t blended = 0;
  for (int64_t y = 0; y < kPicture; ++y) {
    for (int64_t x = 0; x < kPicture; ++x) {
      const size_t i = y * kPicture + x;
      const int64_t dx = std::min(x - box.x, box.x + box.width - 1 - x);
      const int64_t dy = std::min(y - box.y, box.y + box.height - 1 - y);
      const int64_t inner = std::min(dx, dy);  // < 0 outside the box
      if (inner < 0)
        ASSERT_EQ(alpha[i], alone[i]) << x << "," << y;
      else if (inner >= 4)
        ASSERT_EQ(alpha[i], 255) << x << "," << y;
      else
        blended += alpha[i] > alone[i] && alpha[i] < 255;
    }
  }
  EXPECT_GT(blended, 0);
}

// On a side that lies on the picture's border the second look is not blended: it
// reaches the border whole.
TEST_F(LooksTest, AtThePictureBorderTheSecondLookReachesTheEdge) {
  const std::vector<float> first = mask_of({{0, 0, 3, 3}});
  testing_fake::FakeModel model(picture(), kSide);
  model.then(first).then(std::vector<float>(kSide * kSide, 1.0f));
  auto found = platform::look(picture(), kSide, model.model(), 1);
  ASSERT_EQ(model.seen().size(), 2u);
  EXPECT_EQ(model.seen()[1], (platform::Box{0, 0, 55, 55}));
  const std::vector<uint8_t> alpha = alpha_of(*found[0]);
  const std::vector<uint8_t> alone = first_alone(first);
  for (int64_t y : {int64_t{0}, int64_t{50}}) {
    EXPECT_LT(alone[y * kPicture + 50], 255);
    EXPECT_EQ(alpha[y * kPicture + 0], 255) << y;   // on the left border
    EXPECT_EQ(alpha[y * kPicture + 50], 255) << y;  // 4 pixels inside the right edge
    EXPECT_LT(alpha[y * kPicture + 54], 255) << y;  // at the inner right edge
  }
}

// A second look that would lose a subject of the first is left out whole: nothing
// at all, or one of two subjects in a joined box.
TEST_F(LooksTest, SecondLookThatLosesASubjectIsLeftOut) {
  const struct {
    const char* name;
    std::vector<GridRect> first;
    std::vector<float> second;
  } cases[] = {
      {"nothing", {{6, 6, 10, 10}}, std::vector<float>(kSide * kSide, 0.0f)},
      // The joined box spans x 6..170: its left half holds the first subject only.
      {"one of two", {{1, 6, 5, 10}, {6, 6, 10, 10}}, mask_of({{0, 0, 8, 16}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> first = mask_of(c.first);
    testing_fake::FakeModel model(picture(), kSide);
    model.then(first).then(c.second);
    auto found = platform::look(picture(), kSide, model.model(), 1);
    EXPECT_EQ(model.seen().size(), 2u);
    EXPECT_EQ(alpha_of(*found[0]), first_alone(first));
  }
}

// Separate subjects get a look each, in the order of their cores; a failing second
// look fails the run; when the first look finds nothing there is no second look.
TEST_F(LooksTest, SeveralSubjectsOrNone) {
  testing_fake::FakeModel model(picture(), kSide);
  model.then(mask_of({{1, 1, 3, 3}, {12, 12, 14, 14}}))
      .then(std::vector<float>(kSide * kSide, 1.0f))
      .then(std::vector<float>(kSide * kSide, 1.0f));
  auto found = platform::look(picture(), kSide, model.model(), 1);
  EXPECT_EQ(found[0]->instance_count(), 2);
  EXPECT_EQ(model.seen(),
            (std::vector<platform::Box>{
                {0, 0, kPicture, kPicture}, {11, 11, 42, 42}, {187, 187, 42, 42}}));

  testing_fake::FakeModel failing(picture(), kSide);
  failing.then(mask_of({{1, 1, 3, 3}, {12, 12, 14, 14}}))
      .then(std::vector<float>(kSide * kSide, 1.0f));
  EXPECT_THROW(platform::look(picture(), kSide, failing.model(), 1), platform::Error);

  testing_fake::FakeModel empty(picture(), kSide);
  empty.then(mask_of({{6, 6, 10, 10}}, 0.5f));
  auto none = platform::look(picture(), kSide, empty.model(), 1);
  EXPECT_EQ(empty.seen().size(), 1u);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]->instance_count(), 0);
}

// Where the picture has an edge inside the upscaled mask's soft edge, the mask's edge
// steps with the picture's, also where only the hue changes (both sides the same grey);
// where the picture is flat (here and in the other looks tests) the mask stays as it was
// upscaled, to the byte.
TEST_F(LooksTest, EdgeFollowsThePicturesEdge) {
  struct Case {
    const char* name;
    uint8_t left[3], right[3];
  };
  for (const Case& c : {Case{"grey step", {40, 40, 40}, {200, 200, 200}},
                        Case{"hue step, same grey", {180, 90, 90}, {92, 130, 115}}}) {
    SCOPED_TRACE(c.name);
    for (int64_t y = 0; y < kPicture; ++y)
      for (int64_t x = 0; x < kPicture; ++x)
        for (int k = 0; k < 3; ++k)
          pixels_[(y * kPicture + x) * 3 + k] = x < 124 ? c.left[k] : c.right[k];
    const std::vector<float> first = mask_of({{0, 0, 8, kSide}});  // a box over half
    testing_fake::FakeModel model(picture(), kSide);
    model.then(first);
    auto found = platform::look(picture(), kSide, model.model(), 1);
    EXPECT_EQ(model.seen().size(), 1u);
    const std::vector<uint8_t> alpha = alpha_of(*found[0]);
    const std::vector<uint8_t> alone = first_alone(first);
    for (int64_t y = 0; y < kPicture; ++y) {
      const size_t i = y * kPicture;
      ASSERT_LT(alone[i + 123] - alone[i + 124], 20) << y;  // the plain upscaled ramp
      EXPECT_GT(alpha[i + 123] - alpha[i + 124], 40) << y;  // a step at the picture's
      EXPECT_EQ(alpha[i + 123], 255) << y;
      EXPECT_LT(alpha[i + 124], alone[i + 124]) << y;
      for (int64_t x : {0, 100, 140, 255}) EXPECT_EQ(alpha[i + x], alone[i + x]) << y;
    }
  }
}

}  // namespace
