// picture::estimate_foreground and picture::RowForeground: a known foreground over a
// known background with a translucent edge, cut out with the photo's colours and
// composed over a new colour.

#include "picture/foreground.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 160;
constexpr int kRamp = 10;  // the edge goes from alpha 255 to 0 over this many pixels

struct Colour {
  int c[3];
};

// The truth's alpha: a square subject, opaque inside, with a linear edge kRamp wide.
int true_alpha(int x, int y) {
  const int inside = std::min({x - 40, 120 - x, y - 40, 120 - y});
  return std::clamp(static_cast<int>(std::lround(255.0 * (inside + kRamp) / kRamp)), 0,
                    255);
}

// The subject's colour: two halves of their own, so that the estimate must be local.
Colour foreground(int x, int) {
  return x < kSize / 2 ? Colour{{230, 120, 20}} : Colour{{40, 200, 60}};
}

struct Scene {
  std::vector<uint8_t> cutout;  // RGBA: the photo's colour, 0 under alpha 0
  Colour background;
};

// The photo (subject over `background`) cut out with the true alpha.
Scene cut_out(Colour background) {
  Scene s{std::vector<uint8_t>(size_t(kSize) * kSize * 4), background};
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      uint8_t* p = &s.cutout[(size_t(y) * kSize + x) * 4];
      const int a = true_alpha(x, y);
      for (int k = 0; k < 3; ++k)
        p[k] =
            a == 0
                ? 0
                : static_cast<uint8_t>(std::lround(
                      (foreground(x, y).c[k] * a + background.c[k] * (255 - a)) / 255.0));
      p[3] = static_cast<uint8_t>(a);
    }
  return s;
}

// The largest difference, over the translucent pixels and channels, between `cutout`
// composed over `over` and the subject's true colour composed over it. Pixels within
// 16 of the change between the halves are left out: the known colours nearest them
// are of both.
int worst_over(const std::vector<uint8_t>& cutout, Colour over) {
  int worst = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      const uint8_t* p = &cutout[(size_t(y) * kSize + x) * 4];
      const double a = p[3] / 255.0;
      if (p[3] == 0 || p[3] == 255 || std::abs(x - kSize / 2) < 16) continue;
      for (int k = 0; k < 3; ++k) {
        const double got = p[k] * a + over.c[k] * (1 - a);
        const double want = foreground(x, y).c[k] * a + over.c[k] * (1 - a);
        worst = std::max(worst, static_cast<int>(std::lround(std::abs(got - want))));
      }
    }
  return worst;
}

TEST(ForegroundTest, TheEdgeOverANewColourLosesTheOldBackground) {
  const struct {
    const char* name;
    Colour old_background, new_colour;
  } kCases[] = {
      {"blue to white", {{20, 60, 200}}, {{255, 255, 255}}},
      {"white to black", {{250, 250, 250}}, {{0, 0, 0}}},
      {"black to white", {{5, 5, 5}}, {{255, 255, 255}}},
  };
  // The whole picture at once, and row by row at a coarser working size, which follows
  // the two halves' colours less closely: a factor of 4 (as for a 48 MP photo at 512
  // against 2048), and of 3, which leaves a last working row and column of one pixel.
  const struct {
    const char* name;
    int working_side;
    int worst;
  } kWays[] = {{"whole", 0, 6}, {"rows by 4", kSize / 4, 14}, {"rows by 3", 54, 8}};
  for (const auto& c : kCases) {
    Scene scene = cut_out(c.old_background);
    // Today's composite shows the old background in the edge.
    EXPECT_GE(worst_over(scene.cutout, c.new_colour), 40) << c.name;
    for (const auto& way : kWays) {
      std::vector<uint8_t> estimated = scene.cutout;
      if (way.working_side == 0) {
        picture::estimate_foreground(estimated.data(), kSize, kSize);
      } else {
        picture::RowForeground rows(kSize, kSize, way.working_side);
        const size_t stride = size_t(kSize) * 4;
        for (int y = 0; y < kSize; ++y) rows.add(scene.cutout.data() + y * stride);
        for (int y = 0; y < kSize; ++y) rows.estimate(estimated.data() + y * stride);
      }
      EXPECT_LE(worst_over(estimated, c.new_colour), way.worst) << c.name << ", " << way.name;
      // Opaque and transparent pixels, and every alpha, are left as they were.
      for (size_t i = 0; i < estimated.size(); i += 4) {
        const uint8_t a = scene.cutout[i + 3];
        if (a == 0 || a == 255) {
          ASSERT_EQ(std::string(estimated.begin() + i, estimated.begin() + i + 4),
                    std::string(scene.cutout.begin() + i, scene.cutout.begin() + i + 4))
              << c.name << ", " << way.name << " at pixel " << i / 4;
        } else {
          ASSERT_EQ(estimated[i + 3], a) << c.name << ", " << way.name;
        }
      }
    }
  }
}

// A picture without a translucent pixel, and one too small for the boxes, come
// through as they are, and nothing is read outside the picture.
TEST(ForegroundTest, NothingTranslucentOrTiny) {
  std::vector<uint8_t> hard = {10, 20, 30, 255, 0, 0, 0, 0, 40, 50, 60, 255, 0, 0, 0, 0};
  std::vector<uint8_t> copy = hard;
  picture::estimate_foreground(copy.data(), 2, 2);
  EXPECT_EQ(copy, hard);
  std::vector<uint8_t> one = {200, 100, 50, 128};
  picture::estimate_foreground(one.data(), 1, 1);
  EXPECT_EQ(one, (std::vector<uint8_t>{200, 100, 50, 128}));
  // Row by row, the whole picture in one working pixel.
  for (const auto& [bytes, side] : {std::pair{hard, 2}, std::pair{one, 1}}) {
    std::vector<uint8_t> pixels = bytes;
    picture::RowForeground rows(side, side, 1);
    const size_t stride = size_t(side) * 4;
    for (int y = 0; y < side; ++y) rows.add(pixels.data() + y * stride);
    for (int y = 0; y < side; ++y) rows.estimate(pixels.data() + y * stride);
    EXPECT_EQ(pixels, bytes);
  }
}

}  // namespace
