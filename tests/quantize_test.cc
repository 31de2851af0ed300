#include "jobs/quantize.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kGuard = 0xEE;   // output bytes that must never be written
constexpr uint8_t kPoison = 0xFF;  // mask bytes that must never be read (a NaN: 255)
constexpr int64_t kGuardBytes = 16;

// A mask of width x height floats (`values`, row by row) with rows `bytes_per_row`
// apart; the bytes past each row's floats are poison.
std::vector<uint8_t> mask_rows(int64_t width, int64_t height, int64_t bytes_per_row,
                               const std::vector<float>& values) {
  std::vector<uint8_t> mask(static_cast<size_t>(bytes_per_row * height), kPoison);
  for (int64_t y = 0; y < height && width > 0; ++y)
    std::memcpy(mask.data() + y * bytes_per_row, values.data() + y * width,
                static_cast<size_t>(width) * sizeof(float));
  return mask;
}

// Runs quantize into a zeroed w x h output followed by guard bytes; checks that the
// guard is intact and returns the w x h bytes.
std::vector<uint8_t> run(int64_t w, int64_t h, int64_t mask_width, int64_t mask_height,
                         int64_t bytes_per_row, const std::vector<uint8_t>& mask) {
  std::vector<uint8_t> out(static_cast<size_t>(w * h), 0);
  out.insert(out.end(), kGuardBytes, kGuard);
  jobs::quantize(out.data(), w, h, mask_width, mask_height, bytes_per_row, mask.data());
  for (int64_t i = 0; i < kGuardBytes; ++i)
    EXPECT_EQ(out[static_cast<size_t>(w * h + i)], kGuard) << "wrote past w x h at " << i;
  out.resize(static_cast<size_t>(w * h));
  return out;
}

uint8_t quantize_one(float s) { return run(1, 1, 1, 1, 4, mask_rows(1, 1, 4, {s}))[0]; }

// The single-precision number nearest to n / 255.
float nearest(double n) { return static_cast<float>(n / 255.0); }

struct ValueCase {
  const char* name;
  float input;
  int expected;
};

void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class QuantizeValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(QuantizeValueTest, GivesByte) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(quantize_one(c.input), c.expected) << c.name << " s=" << c.input;
}

const float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, QuantizeValueTest,
    testing::Values(
        ValueCase{"zero", 0.0f, 0}, ValueCase{"negative_zero", -0.0f, 0},
        ValueCase{"one", 1.0f, 255}, ValueCase{"half", 0.5f, 128},
        ValueCase{"small_negative", -0.001f, 0}, ValueCase{"minus_one", -1.0f, 0},
        ValueCase{"lowest", -FLT_MAX, 0}, ValueCase{"negative_infinity", -kInf, 0},
        ValueCase{"one_and_a_half", 1.5f, 255}, ValueCase{"two", 2.0f, 255},
        ValueCase{"largest", FLT_MAX, 255}, ValueCase{"infinity", kInf, 255},
        ValueCase{"nan", std::numeric_limits<float>::quiet_NaN(), 255},
        ValueCase{"negative_nan", -std::numeric_limits<float>::quiet_NaN(), 255},
        ValueCase{"just_below_one", std::nextafter(1.0f, 0.0f), 255},
        // The product rounds to exactly 128.5 in single precision: 129, where a
        // double-precision evaluation gives 128.
        ValueCase{"nearest_128_5", nearest(128.5), 129},
        ValueCase{"nearest_254_5", nearest(254.5), 255},
        // The product rounds to exactly 126.5; halves go up, not to even.
        ValueCase{"nearest_126_5", nearest(126.5), 127},
        ValueCase{"one_255th", nearest(1.0), 1},
        ValueCase{"just_below_half_step", nearest(0.49), 0},
        ValueCase{"tiny_positive", std::numeric_limits<float>::denorm_min(), 0}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST(QuantizeValue, EveryWholeStepGivesItsByte) {
  for (int n = 0; n <= 255; ++n) EXPECT_EQ(quantize_one(nearest(n)), n) << "n=" << n;
}

// A 3 x 2 frame against masks of other sizes. Mask pixel (x, y) holds
// (10 (y + 1) + x) / 255, so every byte names the pixel it came from.
std::vector<float> numbered(int64_t width, int64_t height) {
  std::vector<float> values;
  for (int64_t y = 0; y < height; ++y)
    for (int64_t x = 0; x < width; ++x) values.push_back(nearest(10.0 * (y + 1) + x));
  return values;
}

struct RectCase {
  const char* name;
  int64_t w, h;  // the frame
  int64_t mask_width, mask_height;
  std::vector<uint8_t> expected;  // w x h
};

void PrintTo(const RectCase& c, std::ostream* out) { *out << c.name; }

class QuantizeRectTest : public testing::TestWithParam<RectCase> {};

TEST_P(QuantizeRectTest, PacksAndPaddedRowsGiveTheSameBytes) {
  const RectCase& c = GetParam();
  const std::vector<float> values = numbered(c.mask_width, c.mask_height);
  const int64_t packed = 4 * c.mask_width;
  EXPECT_EQ(run(c.w, c.h, c.mask_width, c.mask_height, packed,
                mask_rows(c.mask_width, c.mask_height, packed, values)),
            c.expected)
      << "packed rows";
  // Rows 6 bytes longer than the pixels: neither a multiple of 4 nor aligned.
  const int64_t padded = packed + 6;
  EXPECT_EQ(run(c.w, c.h, c.mask_width, c.mask_height, padded,
                mask_rows(c.mask_width, c.mask_height, padded, values)),
            c.expected)
      << "padded rows";
}

INSTANTIATE_TEST_SUITE_P(
    Rectangles, QuantizeRectTest,
    testing::Values(RectCase{"same_size", 3, 2, 3, 2, {10, 11, 12, 20, 21, 22}},
                    RectCase{"wider_and_taller", 3, 2, 5, 4, {10, 11, 12, 20, 21, 22}},
                    RectCase{"narrower", 3, 2, 2, 2, {10, 11, 0, 20, 21, 0}},
                    RectCase{"shorter", 3, 2, 3, 1, {10, 11, 12, 0, 0, 0}},
                    RectCase{"narrower_and_taller", 3, 2, 1, 3, {10, 0, 0, 20, 0, 0}},
                    RectCase{"wider_and_shorter", 2, 3, 4, 2, {10, 11, 20, 21, 0, 0}},
                    RectCase{"one_row", 4, 1, 4, 1, {10, 11, 12, 13}},
                    RectCase{"one_column", 1, 3, 1, 3, {10, 20, 30}},
                    RectCase{"mask_without_columns", 3, 2, 0, 2, {0, 0, 0, 0, 0, 0}},
                    RectCase{"mask_without_rows", 3, 2, 3, 0, {0, 0, 0, 0, 0, 0}},
                    RectCase{"frame_without_columns", 0, 2, 3, 2, {}},
                    RectCase{"frame_without_rows", 3, 0, 3, 2, {}}),
    [](const testing::TestParamInfo<RectCase>& info) { return info.param.name; });

TEST(QuantizeRect, FrameOfNoPixelsWritesNothing) {
  // Only guard bytes: any write at all shows up in run()'s guard check.
  const std::vector<uint8_t> mask = mask_rows(2, 2, 8, {1, 1, 1, 1});
  EXPECT_TRUE(run(0, 0, 2, 2, 8, mask).empty());
  EXPECT_TRUE(run(0, 5, 2, 2, 8, mask).empty());
  EXPECT_TRUE(run(5, 0, 2, 2, 8, mask).empty());
}

}  // namespace
