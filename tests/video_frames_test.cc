// Reading a video into frames, and the motion between frames that smoothing follows:
// every byte and time of a clip of known content in each rotation, the camera's shift,
// and the masks smoothed in frame order with a stand-in worker (testing/video_suite.h).
// The outputs are in video_output_test, the same paths with the real worker in
// subject_cut_video_test.

#include "video/reader.h"
#include "video/smoothing.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "testing/video_suite.h"
#include "video/pipeline.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_files::TempDir;
using testing_video::BandsSpec;
using testing_video::ClipSpec;
using testing_video::GreenMasker;
using testing_video::green_of;
using testing_video::probe;
using testing_video::read_all;
using testing_video::Source;

// One clip for the whole suite, and a private $TMPDIR per test.
class VideoTest : public testing_video::ClipTest {};

// The reader against a lossless clip written without it: every byte of every frame,
// in every rotation, and every frame's time, the last one's included.
TEST_F(VideoTest, KnownClipIsReadByteForByteInEveryRotation) {
  for (int rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE("rotation " + std::to_string(rotation));
    BandsSpec spec;
    spec.rotation = rotation;
    const std::string path = dir_.file("in-bands-" + std::to_string(rotation) + ".mov");
    testing_video::make_bands_clip(path, spec);
    video::Reader reader(path);
    const bool turned = rotation % 180 != 0;
    EXPECT_EQ(reader.info().width, turned ? spec.height : spec.width);
    EXPECT_EQ(reader.info().height, turned ? spec.width : spec.height);
    const double tb = double(reader.info().time_base_num) / reader.info().time_base_den;
    video::Frame frame;
    int64_t at_ms = 0;
    size_t count = 0;
    while (reader.next(frame)) {
      SCOPED_TRACE("frame " + std::to_string(count));
      ASSERT_LT(count, spec.durations_ms.size());
      EXPECT_EQ(frame.index, static_cast<int64_t>(count));
      EXPECT_EQ(frame.width, reader.info().width);
      const std::vector<uint8_t> expected = testing_video::band_frame(spec, count);
      ASSERT_EQ(frame.bgra.size(), expected.size());
      for (size_t p = 0; p < expected.size(); p += 4) {
        ASSERT_EQ(std::vector<uint8_t>(frame.bgra.begin() + p, frame.bgra.begin() + p + 4),
                  std::vector<uint8_t>(expected.begin() + p, expected.begin() + p + 4))
            << "pixel " << (p / 4) % frame.width << "," << (p / 4) / frame.width
            << " (B, G, R, A)";
      }
      EXPECT_EQ(std::llround(frame.pts * tb * 1000), at_ms);
      EXPECT_EQ(std::llround(frame.duration * tb * 1000), spec.durations_ms[count]);
      at_ms += spec.durations_ms[count];
      ++count;
    }
    EXPECT_EQ(count, spec.durations_ms.size());
  }
}

TEST_F(VideoTest, RotationIsAppliedToTheFrames) {
  const std::string turned = dir_.file("in-turned.mp4");
  ClipSpec spec;
  spec.rotation = 90;
  spec.audio = false;
  testing_video::make_clip(turned, spec);
  video::Reader upright(clip_);
  video::Reader reader(turned);
  EXPECT_EQ(reader.info().width, 241);
  EXPECT_EQ(reader.info().height, 321);
  video::Frame a, b;
  ASSERT_TRUE(upright.next(a));
  ASSERT_TRUE(reader.next(b));
  ASSERT_EQ(b.width, 241);
  // Turned a quarter clockwise: stored pixel (x, y) shows at (h - 1 - y, x). The two
  // clips are encoded separately, so they are compared on average; a wrong turn or a
  // mirror gives an error of about 36.
  const int w = a.width, h = a.height;
  double clockwise = 0, counterclockwise = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int green = a.bgra[(static_cast<size_t>(y) * w + x) * 4 + 1];
      clockwise +=
          std::abs(green - b.bgra[(static_cast<size_t>(x) * h + (h - 1 - y)) * 4 + 1]);
      counterclockwise +=
          std::abs(green - b.bgra[(static_cast<size_t>(w - 1 - x) * h + y) * 4 + 1]);
    }
  }
  EXPECT_LT(clockwise / (w * h), 1.0);
  EXPECT_GT(counterclockwise / (w * h), 10.0);
}

TEST_F(VideoTest, CameraShiftIsFoundAndUndone) {
  video::Reader reader(clip_);
  video::Frame frame;
  ASSERT_TRUE(reader.next(frame));
  const int w = frame.width, h = frame.height;
  const video::MotionImage current = video::motion_image(frame);
  struct Case {
    int dx, dy;
  } cases[] = {{0, 0}, {3, -2}, {-11, 7}, {24, -27}, {-27, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // The picture moved so that it shows current(x) at x + (dx, dy).
    video::Frame moved = frame;
    std::vector<uint8_t> green(static_cast<size_t>(w) * h);
    video::shift_mask(current.full.data(), w, h, {-c.dx, -c.dy}, green.data());
    for (size_t i = 0; i < green.size(); ++i) moved.bgra[i * 4 + 1] = green[i];
    const video::Shift found = video::estimate_shift(current, video::motion_image(moved));
    EXPECT_EQ(found.dx, c.dx);
    EXPECT_EQ(found.dy, c.dy);
    // Moving it back by the shift found restores the picture away from the edges.
    std::vector<uint8_t> back(green.size());
    video::shift_mask(green.data(), w, h, found, back.data());
    for (int y = 30; y < h - 30; ++y) {
      for (int x = 30; x < w - 30; ++x) {
        ASSERT_EQ(back[y * w + x], current.full[y * w + x]) << x << "," << y;
      }
    }
  }
}

TEST(SmoothMasks, MedianKeepsMotionAndDropsOneFrameJumps) {
  struct Case {
    uint8_t previous, current, next, expected;
  } cases[] = {
      {90, 100, 110, 100},  // a steady rise keeps its value: no lag
      {0, 255, 255, 255},   // an edge arriving: no ghost of the old value
      {255, 0, 0, 0},       // an edge leaving
      {0, 200, 0, 0},       // a one-frame flash is flicker
      {200, 0, 210, 200},   // so is a one-frame hole
  };
  for (const Case& c : cases) {
    uint8_t out = 1;
    video::smooth_masks(&c.previous, &c.current, &c.next, 1, &out);
    EXPECT_EQ(out, c.expected) << int(c.previous) << " " << int(c.current) << " "
                               << int(c.next);
  }
}

// Two workers keep the frames in order, and --smooth works on the masks as they come:
// with every frame the worker's own masks, with keyframes the masks carried between
// them (the same cut without --smooth gives those).
TEST_F(VideoTest, TwoWorkersAndSmoothingKeepTheFrameOrder) {
  const Source source = read_all(clip_);
  const int64_t n = static_cast<int64_t>(source.masks.size());
  const int w = source.frames[0].width, h = source.frames[0].height;
  std::vector<video::Shift> from_previous(n);
  for (int64_t i = 1; i < n; ++i) {
    from_previous[i] = video::estimate_shift(video::motion_image(source.frames[i]),
                                             video::motion_image(source.frames[i - 1]));
  }
  for (bool every_frame : {true, false}) {
    std::vector<std::vector<uint8_t>> plain;
    for (bool smooth : {false, true}) {
      SCOPED_TRACE(std::string(smooth ? "smooth" : "plain") +
                   (every_frame ? ", every frame" : ", keyframes"));
      GreenMasker first, second;
      video::CutOptions options;
      options.input = clip_;
      options.output = dir_.file(smooth ? "smooth.mkv" : "plain.mkv");
      options.smooth = smooth;
      options.every_frame = every_frame;
      video::run_pipeline(options, {&first, &second});
      EXPECT_GT(first.calls, 0);
      EXPECT_GT(second.calls, 0);
      const testing_video::Probe out = probe(options.output);
      ASSERT_EQ(static_cast<int64_t>(out.frames.size()), n);
      std::vector<uint8_t> expected, before, after;
      for (int64_t i = 0; i < n; ++i) {
        if (!smooth) {
          if (every_frame) {
            ASSERT_TRUE(out.frames[i].luma == source.masks[i]) << "frame " << i;
          }
          plain.push_back(out.frames[i].luma);
          continue;
        }
        expected = before = after = plain[i];
        if (i > 0) {
          video::shift_mask(plain[i - 1].data(), w, h, from_previous[i], before.data());
        }
        if (i + 1 < n) {
          const video::Shift back{-from_previous[i + 1].dx, -from_previous[i + 1].dy};
          video::shift_mask(plain[i + 1].data(), w, h, back, after.data());
        }
        video::smooth_masks(before.data(), plain[i].data(), after.data(),
                            static_cast<int64_t>(expected.size()), expected.data());
        ASSERT_TRUE(out.frames[i].luma == expected) << "frame " << i;
      }
    }
  }
}

}  // namespace
