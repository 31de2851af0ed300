#include "jobs/mask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pixels.h"
#include "testing/caught_error.h"
#include "testing/fake_segmentation.h"
#include "testing/test_files.h"

namespace {

using testing_errors::catch_error;
using testing_errors::expect_job_error;
using testing_errors::expect_same_error;
using testing_fake::FakeSegmentation;
using testing_files::read_bytes;
using testing_files::write_bytes;

constexpr char kBadFrame[] = "Bad video frame.";
constexpr char kOutOfMemory[] = "Out of memory.";
constexpr char kOldOutput[] = "an older mask that must stay as it is";

// w x h BGRA pixels whose every byte differs from its neighbours.
std::string frame_bytes(int64_t w, int64_t h) {
  std::string bytes(static_cast<size_t>(w * h * 4), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

std::string zeros(int64_t n) { return std::string(static_cast<size_t>(n), '\0'); }

// Mask pixel (x, y) of `width` columns holding (k + 1) / 255 for k = y x width + x.
std::vector<float> numbered(int64_t width, int64_t height) {
  std::vector<float> values;
  for (int64_t k = 0; k < width * height; ++k)
    values.push_back(static_cast<float>((k + 1) / 255.0));
  return values;
}

class MaskJobTest : public testing::Test {
 protected:
  std::string in() const { return dir_.file("frame.bgra"); }
  std::string out() const { return dir_.file("mask.raw"); }

  testing_files::TempDir dir_;
  FakeSegmentation fake_;
};

// --- the frame's size against w and h -------------------------------------------------

struct SizeCase {
  const char* name;
  int64_t w, h;
  int64_t file_size;
  int expected_code;  // 0: success
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class MaskFrameSizeTest : public MaskJobTest,
                          public testing::WithParamInterface<SizeCase> {};

constexpr int64_t kBig = int64_t{1} << 31;

TEST_P(MaskFrameSizeTest, AcceptsOrRefusesTheFrame) {
  const SizeCase& c = GetParam();
  write_bytes(in(), "");
  // Files far larger than the disk are sparse: only their length matters here.
  std::filesystem::resize_file(in(), static_cast<uintmax_t>(c.file_size));
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { jobs::mask(fake_, in(), out(), c.w, c.h); });

  if (c.expected_code == 0) {
    EXPECT_FALSE(caught.thrown) << caught;
    EXPECT_EQ(fake_.run_calls(), 1);
    EXPECT_EQ(read_bytes(out()), zeros(c.w * c.h));
  } else {
    expect_job_error(caught, c.expected_code,
                     c.expected_code == 3 ? kBadFrame : kOutOfMemory);
    EXPECT_EQ(fake_.run_calls(), 0);
    EXPECT_EQ(read_bytes(out()), kOldOutput);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MaskFrameSizeTest,
    testing::Values(
        SizeCase{"exact", 5, 3, 60, 0}, SizeCase{"one_byte_short", 5, 3, 59, 3},
        SizeCase{"one_pixel_short", 5, 3, 56, 3}, SizeCase{"empty", 5, 3, 0, 3},
        SizeCase{"longer", 5, 3, 60 + 17, 0}, SizeCase{"twice_as_long", 5, 3, 120, 0},
        // Sizes whose w x h x 4 does not fit in 64 bits: no file can hold the frame.
        SizeCase{"product_overflows", kBig, kBig, 0, 3},
        // w x h wraps around to exactly 0 in 64 bits.
        SizeCase{"product_wraps_to_zero", int64_t{1} << 32, int64_t{1} << 32, 0, 3},
        SizeCase{"times_four_overflows", int64_t{1} << 62, 1, 0, 3},
        SizeCase{"lowest_times_minus_one", INT64_MIN, -1, 0, 3},
        // Large but representable: the file is short.
        SizeCase{"huge_frame_short_file", int64_t{1} << 30, int64_t{1} << 30, 1024, 3},
        // Zero or exactly one negative size: the required size is not positive, and no
        // buffer can be made.
        SizeCase{"zero_width", 0, 3, 0, 4}, SizeCase{"zero_height", 5, 0, 0, 4},
        SizeCase{"zero_both", 0, 0, 0, 4}, SizeCase{"negative_width", -1, 3, 0, 4},
        SizeCase{"negative_height", 5, -1, 60, 4},
        SizeCase{"negative_size_fits_64_bits", int64_t{1} << 61, -1, 0, 4},
        // Both negative: the product is positive and the size check applies.
        SizeCase{"both_negative_short", -2, -3, 23, 3},
        SizeCase{"both_negative_long_enough", -2, -3, 24, 4},
        // The file is long enough, but one row alone is more than a buffer may hold.
        SizeCase{"row_too_large_for_a_buffer", (int64_t{1} << 30) + 16, 1,
                 ((int64_t{1} << 30) + 16) * 4, 4}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// --- what the segmentation is given -----------------------------------------------

TEST_F(MaskJobTest, FrameRowsStartAtTheBufferRowsWhenRowsArePadded) {
  // 5 pixels make 20 bytes a row, which a padded buffer rounds up.
  const int64_t w = 5, h = 3;
  const std::string frame = frame_bytes(w, h);
  write_bytes(in(), frame + "trailing bytes that are never read");

  jobs::mask(fake_, in(), out(), w, h);

  const testing_fake::Received& got = fake_.received();
  ASSERT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
  EXPECT_EQ(got.format, platform::PixelFormat::kBGRA8);
  EXPECT_GT(got.bytes_per_row, w * 4);
  ASSERT_EQ(got.rows.size(), static_cast<size_t>(h));
  for (int64_t y = 0; y < h; ++y) {
    const std::string& row = got.rows[static_cast<size_t>(y)];
    EXPECT_EQ(row.substr(0, static_cast<size_t>(w * 4)),
              frame.substr(static_cast<size_t>(y * w * 4), static_cast<size_t>(w * 4)))
        << "row " << y;
    EXPECT_EQ(row.substr(static_cast<size_t>(w * 4)), zeros(got.bytes_per_row - w * 4))
        << "padding of row " << y << " was written";
  }
}

TEST_F(MaskJobTest, FrameOfPackedWidthIsPassedWhole) {
  // 16 pixels make 64 bytes a row: no padding.
  const int64_t w = 16, h = 2;
  const std::string frame = frame_bytes(w, h);
  write_bytes(in(), frame);

  jobs::mask(fake_, in(), out(), w, h);

  const testing_fake::Received& got = fake_.received();
  ASSERT_EQ(got.rows.size(), static_cast<size_t>(h));
  EXPECT_EQ(got.rows[0].substr(0, w * 4) + got.rows[1].substr(0, w * 4), frame);
}

// --- the mask file --------------------------------------------------------------------

struct NoSubjectCase {
  const char* name;
  std::vector<int64_t> instances;  // one entry per observation, first first
};

void PrintTo(const NoSubjectCase& c, std::ostream* out) { *out << c.name; }

class MaskNoSubjectTest : public MaskJobTest,
                          public testing::WithParamInterface<NoSubjectCase> {};

TEST_P(MaskNoSubjectTest, WritesZeroMaskAndSucceeds) {
  const int64_t w = 5, h = 3;
  for (int64_t count : GetParam().instances) {
    // A later observation's mask must not be used.
    fake_.add_observation(count).set_scaled_mask(
        testing_fake::float_mask(w, h, w * 4, std::vector<float>(w * h, 1.0f)));
  }
  write_bytes(in(), frame_bytes(w, h));
  write_bytes(out(), std::string(100, 'x'));  // longer than the new mask

  jobs::mask(fake_, in(), out(), w, h);

  EXPECT_EQ(read_bytes(out()), zeros(w * h));
  EXPECT_EQ(fake_.scaled_mask_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    NoSubject, MaskNoSubjectTest,
    testing::Values(NoSubjectCase{"no_observations", {}},
                    NoSubjectCase{"no_instances", {0}},
                    NoSubjectCase{"only_a_later_observation_has_instances", {0, 2}}),
    [](const testing::TestParamInfo<NoSubjectCase>& info) { return info.param.name; });

struct MaskCase {
  const char* name;
  int64_t mask_width, mask_height;
  int64_t bytes_per_row;          // 0: a platform buffer, rows padded to its alignment
  std::vector<uint8_t> expected;  // the 5 x 3 mask file
};

void PrintTo(const MaskCase& c, std::ostream* out) { *out << c.name; }

class MaskQuantizeTest : public MaskJobTest,
                         public testing::WithParamInterface<MaskCase> {};

TEST_P(MaskQuantizeTest, MaskPixelLandsOnItsFramePixel) {
  const MaskCase& c = GetParam();
  const int64_t w = 5, h = 3;
  const std::vector<float> values = numbered(c.mask_width, c.mask_height);
  platform::PixelBuffer mask;
  if (c.bytes_per_row == 0) {
    mask = platform::PixelBuffer::create(c.mask_width, c.mask_height,
                                         platform::PixelFormat::kFloat32);
    ASSERT_GT(mask.bytes_per_row(), c.mask_width * 4);
    for (int64_t y = 0; y < c.mask_height; ++y) {
      auto* row = reinterpret_cast<float*>(mask.row(y));
      for (int64_t x = 0; x < c.mask_width; ++x) row[x] = values[y * c.mask_width + x];
      for (int64_t x = c.mask_width; x < mask.bytes_per_row() / 4; ++x) row[x] = NAN;
    }
  } else {
    mask = testing_fake::float_mask(c.mask_width, c.mask_height, c.bytes_per_row, values);
  }
  fake_.add_observation(3).set_scaled_mask(std::move(mask));
  write_bytes(in(), frame_bytes(w, h));

  jobs::mask(fake_, in(), out(), w, h);

  EXPECT_EQ(fake_.scaled_mask_calls(), 1);
  EXPECT_EQ(read_bytes(out()), std::string(c.expected.begin(), c.expected.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, MaskQuantizeTest,
    testing::Values(
        MaskCase{"frame_size_platform_rows",
                 5,
                 3,
                 0,
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        MaskCase{"frame_size_odd_padding",
                 5,
                 3,
                 5 * 4 + 6,
                 {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        // Mask pixel (x, y) is k = 7y + x + 1: only its top-left 5 x 2 is used.
        MaskCase{"wider_and_shorter",
                 7,
                 2,
                 0,
                 {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 0, 0, 0, 0, 0}},
        // k = 3y + x + 1.
        MaskCase{"narrower_and_taller",
                 3,
                 4,
                 3 * 4 + 20,
                 {1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 7, 8, 9, 0, 0}}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// --- errors
// -----------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  bool run_fails;
  platform::Error expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class MaskFailureTest : public MaskJobTest,
                        public testing::WithParamInterface<FailureCase> {};

TEST_P(MaskFailureTest, PassesPlatformErrorOnAndLeavesOutputAlone) {
  const FailureCase& c = GetParam();
  const int64_t w = 5, h = 3;
  if (c.run_fails) fake_.fail_run();
  fake_.add_observation(1).fail_scaled_mask();
  write_bytes(in(), frame_bytes(w, h));
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { jobs::mask(fake_, in(), out(), w, h); });

  expect_same_error(caught, c.expected);
  EXPECT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(read_bytes(out()), kOldOutput);
}

TEST_P(MaskFailureTest, LeavesMissingOutputMissing) {
  const FailureCase& c = GetParam();
  if (c.run_fails) fake_.fail_run();
  fake_.add_observation(1).fail_scaled_mask();
  write_bytes(in(), frame_bytes(2, 2));

  auto caught = catch_error([&] { jobs::mask(fake_, in(), out(), 2, 2); });

  expect_same_error(caught, c.expected);
  EXPECT_FALSE(testing_files::exists(out()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MaskFailureTest,
    testing::Values(FailureCase{"run", true, testing_fake::run_error()},
                    FailureCase{"scaled_mask", false, testing_fake::scaled_mask_error()}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct InputCase {
  const char* name;
  enum Kind { kMissing, kFolder, kFifo } kind;
  int expected_errno;
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class MaskUnreadableInputTest : public MaskJobTest,
                                public testing::WithParamInterface<InputCase> {};

TEST_P(MaskUnreadableInputTest, PassesReadErrorOn) {
  const InputCase& c = GetParam();
  if (c.kind == InputCase::kFolder) std::filesystem::create_directory(in());
  // A FIFO with no writer would block a plain read forever.
  if (c.kind == InputCase::kFifo) {
    ASSERT_EQ(::mkfifo(in().c_str(), 0600), 0);
  }
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { jobs::mask(fake_, in(), out(), 5, 3); });

  EXPECT_TRUE(caught.thrown && !caught.job_error) << caught;
  EXPECT_EQ(caught.domain, "posix") << caught;
  EXPECT_EQ(caught.code, c.expected_errno) << caught;
  EXPECT_NE(caught.message.find(in()), std::string::npos) << caught;
  EXPECT_EQ(fake_.run_calls(), 0);
  EXPECT_EQ(read_bytes(out()), kOldOutput);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MaskUnreadableInputTest,
    testing::Values(InputCase{"missing", InputCase::kMissing, ENOENT},
                    InputCase{"folder", InputCase::kFolder, EISDIR},
                    InputCase{"fifo", InputCase::kFifo, EINVAL}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

class MaskOutputFolderMissingTest : public MaskJobTest,
                                    public testing::WithParamInterface<bool> {};

TEST_P(MaskOutputFolderMissingTest, SegmentsThenPassesWriteErrorOn) {
  const bool subject = GetParam();
  const int64_t w = 2, h = 2;
  if (subject)
    fake_.add_observation(1).set_scaled_mask(
        testing_fake::float_mask(w, h, w * 4, {0.0f, 0.25f, 0.5f, 1.0f}));
  write_bytes(in(), frame_bytes(w, h));
  const std::string folder = dir_.file("no-such-folder");
  const std::string output = folder + "/mask.raw";

  auto caught = catch_error([&] { jobs::mask(fake_, in(), output, w, h); });

  EXPECT_TRUE(caught.thrown && !caught.job_error) << caught;
  EXPECT_EQ(caught.domain, "posix") << caught;
  EXPECT_EQ(caught.code, ENOENT) << caught;
  EXPECT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(fake_.scaled_mask_calls(), subject ? 1 : 0);
  EXPECT_FALSE(testing_files::exists(folder));
}

INSTANTIATE_TEST_SUITE_P(Outputs, MaskOutputFolderMissingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "subject" : "no_subject";
                         });

TEST_F(MaskJobTest, ReplacesExistingMaskWithExactBytes) {
  const int64_t w = 2, h = 2;
  fake_.add_observation(1).set_scaled_mask(
      testing_fake::float_mask(w, h, w * 4, {0.0f, 0.25f, 0.5f, 1.0f}));
  write_bytes(in(), frame_bytes(w, h));
  write_bytes(out(), std::string(1000, 'x'));

  jobs::mask(fake_, in(), out(), w, h);

  EXPECT_EQ(read_bytes(out()), std::string("\x00\x40\x80\xff", 4));
}

}  // namespace
