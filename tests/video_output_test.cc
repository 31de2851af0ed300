// The video module's outputs with a stand-in for the worker: the fake's mask of a frame
// is its green channel (testing/video_suite.h), so every output frame can be checked
// byte for byte against the frame it came from. Every kind of output, old outputs
// replaced whole or not at all, and bad inputs and failures that leave nothing behind.
// The same paths with the real worker are in subject_cut_video_test.

#include "video/cutout_png.h"
#include "video/reader.h"
#include "video/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "testing/video_suite.h"
#include "video/pipeline.h"
#include "video/smoothing.h"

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

// Frame i's file (counted from 0) in a folder of frames, with its leading slash.
std::string frame_name(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%06zu.png", i + 1);
  return name;
}

double mean_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  return video::mean_abs_change(a.data(), b.data(),
                                static_cast<int64_t>(std::min(a.size(), b.size())));
}

// One clip for the whole suite, and a private $TMPDIR per test so that leftovers show.
class VideoTest : public testing_video::ClipTest {};

TEST_F(VideoTest, EachOutputKeepsFramesTimesAndAudioAndCarriesTheMasks) {
  const Source source = read_all(clip_);
  const testing_video::Probe input = probe(clip_);
  ASSERT_EQ(source.frames.size(), input.frames.size());
  ASSERT_GE(source.frames.size(), 30u);
  ASSERT_EQ(source.frames[0].width, 321);

  struct Case {
    const char* output;
    bool matte;
    const char* codec;
    const char* pixel_format;
    bool alpha;        // the mask is the alpha plane, not the luma
    double max_error;  // mean absolute error against the mask; 0 = lossless
    const char* audio;
  } cases[] = {
      {"matte.mkv", false, "ffv1", "gray", false, 0, "aac"},
      // Odd width: 4:0:0, which FFmpeg's decoder shows as full-range 4:2:0.
      {"matte.mp4", false, "h264", "yuvj420p", false, 1.0, "aac"},
      // WebM cannot hold AAC: it is transcoded to Opus.
      {"alpha.webm", false, "vp9", "yuva420p", true, 3.0, "opus"},
      {"matte.webm", true, "vp9", "yuv420p", false, 3.0, "opus"},
  };
  // The output gets the mode a new file gets under the process's umask, not the
  // temporary file's 0600.
  const mode_t umask_before = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    GreenMasker masker;
    video::CutOptions options;
    options.input = clip_;
    options.output = dir_.file(c.output);
    options.matte = c.matte;
    options.every_frame = true;  // the worker's mask on every frame, as it gave it
    const video::CutResult result = video::run_pipeline(options, {&masker});
    EXPECT_EQ(result.frames, static_cast<int64_t>(source.frames.size()));
    struct stat st;
    ASSERT_EQ(::stat(options.output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(masker.private_folder);
    EXPECT_TRUE(tmp_is_empty());
    if (std::string(c.audio) == "opus") {
      EXPECT_THAT(result.audio_note, HasSubstr("audio (aac) is transcoded to Opus"));
    } else {
      EXPECT_EQ(result.audio_note, "");
    }

    const testing_video::Probe out = probe(options.output);
    EXPECT_EQ(out.video_codec, c.codec);
    EXPECT_EQ(out.audio_codec, c.audio);
    EXPECT_NEAR(out.duration, input.duration, 0.03);
    ASSERT_EQ(out.frames.size(), source.frames.size());
    double worst = 0;
    for (size_t i = 0; i < out.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const testing_video::Decoded& f = out.frames[i];
      ASSERT_EQ(f.pixel_format, c.pixel_format);
      ASSERT_EQ(f.width, 321);
      ASSERT_EQ(f.height, 241);
      EXPECT_NEAR(f.pts, input.frames[i].pts, 0.001);
      const std::vector<uint8_t>& plane = c.alpha ? f.alpha : f.luma;
      if (c.max_error == 0) {
        ASSERT_TRUE(plane == source.masks[i]);
      } else {
        worst = std::max(worst, mean_error(plane, source.masks[i]));
      }
    }
    EXPECT_LE(worst, c.max_error);
  }
  ::umask(umask_before);
}

TEST_F(VideoTest, FramesFolderHoldsOneCutOutPerFrame) {
  const Source source = read_all(clip_);
  GreenMasker masker;
  video::CutOptions options;
  options.input = clip_;
  options.frames_dir = dir_.file("frames");
  options.every_frame = true;
  video::run_pipeline(options, {&masker});
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("frames"));
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(options.frames_dir)) {
    (void)entry;
    ++count;
  }
  ASSERT_EQ(count, source.frames.size());
  for (size_t i : {size_t{0}, source.frames.size() - 1}) {
    const std::string name = frame_name(i);
    const testing_video::Probe png = probe(options.frames_dir + name);
    ASSERT_EQ(png.frames.size(), 1u);
    const std::vector<uint8_t>& rgba = png.frames[0].luma;
    const std::vector<uint8_t>& bgra = source.frames[i].bgra;
    ASSERT_EQ(png.frames[0].pixel_format, "rgba");
    ASSERT_EQ(rgba.size(), bgra.size());
    for (size_t p = 0; p < rgba.size(); p += 4) {
      const uint8_t alpha = source.masks[i][p / 4];
      ASSERT_EQ(rgba[p + 3], alpha) << name << " pixel " << p / 4;
      const uint8_t expected_red = alpha ? bgra[p + 2] : 0;
      ASSERT_EQ(rgba[p], expected_red) << name << " pixel " << p / 4;
    }
  }
}

// The pipeline on the same clip: the fake's masks are the known green bands, so the
// matte, the cut-out PNGs' colours and alpha, and the frame times are all known
// without reading the clip with the code under test.
TEST_F(VideoTest, KnownClipGivesKnownMattesAndCutOuts) {
  const BandsSpec spec;
  const std::string bands = dir_.file("in-bands.mov");
  testing_video::make_bands_clip(bands, spec);
  const size_t n = spec.durations_ms.size();
  auto green = [&](size_t i) { return green_of(testing_video::band_frame(spec, i)); };

  GreenMasker masker;
  video::CutOptions options;
  options.input = bands;
  options.output = dir_.file("matte.mkv");
  EXPECT_EQ(video::run_pipeline(options, {&masker}).frames, static_cast<int64_t>(n));
  const testing_video::Probe matte = probe(options.output);
  ASSERT_EQ(matte.frames.size(), n);
  int64_t at_ms = 0;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(matte.frames[i].pixel_format, "gray");
    EXPECT_TRUE(matte.frames[i].luma == green(i));
    EXPECT_EQ(std::llround(matte.frames[i].pts * 1000), at_ms);
    at_ms += spec.durations_ms[i];
  }
  EXPECT_NEAR(matte.duration, at_ms / 1000.0, 0.002);

  GreenMasker png_masker;
  video::CutOptions to_frames;
  to_frames.input = bands;
  to_frames.frames_dir = dir_.file("frames");
  video::run_pipeline(to_frames, {&png_masker});
  for (size_t i = 0; i < n + 1; ++i) {
    const std::string name = frame_name(i);
    SCOPED_TRACE(name);
    if (i == n) {
      EXPECT_FALSE(fs::exists(to_frames.frames_dir + name));
      break;
    }
    const testing_video::Probe png = probe(to_frames.frames_dir + name);
    ASSERT_EQ(png.frames.size(), 1u);
    ASSERT_EQ(png.frames[0].pixel_format, "rgba");
    const std::vector<uint8_t> bgra = testing_video::band_frame(spec, i);
    const std::vector<uint8_t>& rgba = png.frames[0].luma;
    ASSERT_EQ(rgba.size(), bgra.size());
    for (size_t p = 0; p < rgba.size(); p += 4) {
      // Green is never 0 in the bands, so every pixel keeps its colour.
      ASSERT_EQ(std::vector<uint8_t>(rgba.begin() + p, rgba.begin() + p + 4),
                (std::vector<uint8_t>{bgra[p + 2], bgra[p + 1], bgra[p], bgra[p + 1]}))
          << "pixel " << p / 4 << " (R, G, B, A)";
    }
  }
}

// Past 1080p the lossless outputs are H.264 at quantiser 0, whose encoder's memory is a
// fraction of FFV1's: the matte still decodes to exactly the masks, and the colour
// video to exactly the opaque PNGs of the same frames over the same colour.
TEST_F(VideoTest, LargeFramesStayLosslessOnTheBoundedEncoder) {
  BandsSpec spec;
  spec.width = 1922;  // just over 1920 x 1088
  spec.height = 1088;
  spec.durations_ms = {40, 80};
  const std::string clip = dir_.file("in-large.mov");
  testing_video::make_bands_clip(clip, spec);
  const size_t n = spec.durations_ms.size();

  GreenMasker masker;
  video::CutOptions matte;
  matte.input = clip;
  matte.output = dir_.file("matte.mkv");
  matte.every_frame = true;  // the worker's mask on every frame, as it gave it
  ASSERT_EQ(video::run_pipeline(matte, {&masker}).frames, static_cast<int64_t>(n));
  const testing_video::Probe out = probe(matte.output);
  EXPECT_EQ(out.video_codec, "h264");
  ASSERT_EQ(out.frames.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_TRUE(out.frames[i].luma == green_of(testing_video::band_frame(spec, i)));
  }

  GreenMasker colour_masker, png_masker;
  video::CutOptions colour = matte;
  colour.output = dir_.file("colour.mkv");
  colour.background = 0x3080c0;
  ASSERT_EQ(video::run_pipeline(colour, {&colour_masker}).frames, static_cast<int64_t>(n));
  video::CutOptions pngs = colour;
  pngs.output.clear();
  pngs.frames_dir = dir_.file("frames");
  video::run_pipeline(pngs, {&png_masker});
  const testing_video::Probe coloured = probe(colour.output, true);
  EXPECT_EQ(coloured.video_codec, "h264");
  ASSERT_EQ(coloured.frames.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::string name = frame_name(i);
    const testing_video::Probe png = probe(pngs.frames_dir + name);
    ASSERT_EQ(png.frames.size(), 1u);
    const std::vector<uint8_t>& rgba = png.frames[0].luma;
    const std::vector<uint8_t>& bgra = coloured.frames[i].bgra;
    ASSERT_EQ(rgba.size(), bgra.size());
    size_t wrong = 0;
    for (size_t p = 0; p < rgba.size(); p += 4)
      wrong += rgba[p] != bgra[p + 2] || rgba[p + 1] != bgra[p + 1] || rgba[p + 2] != bgra[p];
    EXPECT_EQ(wrong, 0u);
  }
}

// A known subject over a known background with a translucent edge, put over a new
// colour: the edge takes the subject's own colour, not the old background's. The
// fake's mask is the green channel, so the subject is green 255 and the old
// background green 0, and the mask is the true alpha.
TEST_F(VideoTest, OverAColourTheEdgeLosesTheOldBackground) {
  constexpr int kW = 96, kH = 72, kRamp = 10;
  const int subject[3] = {60, 255, 220}, old_bg[3] = {200, 0, 20};  // B, G, R
  BandsSpec spec;
  spec.width = kW;
  spec.height = kH;
  spec.durations_ms = {40, 40};
  spec.picture.resize(size_t(kW) * kH * 4);
  std::vector<int> alpha(size_t(kW) * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int inside = std::min({x - 24, 72 - x, y - 16, 56 - y});
      const int a = std::clamp(
          static_cast<int>(std::lround(255.0 * (inside + kRamp) / kRamp)), 0, 255);
      alpha[size_t(y) * kW + x] = a;
      for (int c = 0; c < 3; ++c)
        spec.picture[(size_t(y) * kW + x) * 4 + c] = static_cast<uint8_t>(
            std::lround((subject[c] * a + old_bg[c] * (255 - a)) / 255.0));
    }
  const std::string clip = dir_.file("in-edge.mov");
  testing_video::make_bands_clip(clip, spec);

  GreenMasker masker;
  video::CutOptions options;
  options.input = clip;
  options.output = dir_.file("colour.mkv");
  options.background = 0xffffff;
  ASSERT_EQ(video::run_pipeline(options, {&masker}).frames, 2);
  const testing_video::Probe out = probe(options.output);
  ASSERT_EQ(out.frames.size(), 2u);
  for (const testing_video::Decoded& frame : out.frames) {
    ASSERT_EQ(frame.pixel_format, "bgr0");
    ASSERT_EQ(frame.luma.size(), spec.picture.size());
    int worst_before = 0, worst = 0;
    for (size_t i = 0; i < alpha.size(); ++i) {
      const double a = alpha[i] / 255.0;
      for (int c = 0; c < 3; ++c) {
        const double want = subject[c] * a + 255 * (1 - a);
        const double got = frame.luma[i * 4 + c];
        if (alpha[i] == 0 || alpha[i] == 255) {
          ASSERT_EQ(got, alpha[i] ? subject[c] : 255) << "pixel " << i;
          continue;
        }
        // The frame's own colour over the colour, as it was composed before.
        const double before = spec.picture[i * 4 + c] * a + 255 * (1 - a);
        worst_before = std::max(worst_before, int(std::lround(std::abs(before - want))));
        worst = std::max(worst, int(std::lround(std::abs(got - want))));
      }
    }
    EXPECT_GE(worst_before, 40);
    EXPECT_LE(worst, 6);
  }
}

// Every kind of output over an older file or folder: a success replaces it whole (a
// reader holding the old file keeps reading the old bytes), a failure part-way leaves
// it byte for byte, and a folder of frames never replaces a folder that holds files.
TEST_F(VideoTest, OutputsReplaceTheOldFileWholeOrNotAtAll) {
  const std::string bands = dir_.file("in-bands.mov");
  testing_video::make_bands_clip(bands);
  const std::string old_bytes(5000, 'o');
  for (const char* name : {"out.mkv", "out.mp4", "out.webm"}) {
    SCOPED_TRACE(name);
    const std::string target = dir_.file(name);
    testing_files::write_bytes(target, old_bytes);
    std::atomic<bool> cancel{false};
    GreenMasker failing;
    failing.fail_at = 5;
    video::CutOptions options;
    options.input = bands;
    options.output = target;
    EXPECT_THROW(video::run_pipeline(options, {&failing}, {}, &cancel), video::Error);
    EXPECT_EQ(testing_files::read_bytes(target), old_bytes);

    const int held = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    GreenMasker masker;
    video::run_pipeline(options, {&masker});
    EXPECT_EQ(probe(target).frames.size(), 8u);
    std::string seen(old_bytes.size() + 1, '\0');
    EXPECT_EQ(::pread(held, seen.data(), seen.size(), 0),
              static_cast<ssize_t>(old_bytes.size()));
    seen.resize(old_bytes.size());
    EXPECT_EQ(seen, old_bytes);
    ::close(held);
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(name));
    fs::remove(target);
  }

  // Frames into an empty folder: a failure part-way leaves it empty, a success fills it.
  const std::string frames = dir_.file("frames");
  fs::create_directory(frames);
  {
    GreenMasker failing;
    failing.fail_at = 5;
    video::CutOptions options;
    options.input = bands;
    options.frames_dir = frames;
    EXPECT_THROW(video::run_pipeline(options, {&failing}), video::Error);
    EXPECT_TRUE(fs::is_empty(frames));
    EXPECT_THAT(leftovers(), ::testing::ElementsAre("frames"));
  }
  testing_files::write_bytes(frames + "/frame-000001.png", old_bytes);
  GreenMasker masker;
  video::CutOptions options;
  options.input = bands;
  options.frames_dir = frames;
  EXPECT_THROW(video::run_pipeline(options, {&masker}), video::Error);
  EXPECT_EQ(testing_files::read_bytes(frames + "/frame-000001.png"), old_bytes);
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("frames"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(VideoTest, BadInputsAreNamedAndLeaveNothingBehind) {
  const std::string text = dir_.file("in-notes.mp4");
  testing_files::write_bytes(text, "just some notes\n");
  const std::string whole = testing_files::read_bytes(clip_);
  const std::string truncated = dir_.file("in-truncated.mp4");
  testing_files::write_bytes(truncated, whole.substr(0, whole.size() * 6 / 10));
  const std::string sound = dir_.file("in-sound.mp4");
  ClipSpec audio_only;
  audio_only.video = false;
  testing_video::make_clip(sound, audio_only);
  const std::string picture = dir_.file("in-picture.mp4");
  testing_files::write_bytes(
      picture, testing_files::read_bytes(testing_files::photo("chelsea.png")));

  struct Case {
    std::string input;
    std::string output;
    const char* message;
  } cases[] = {
      {text, "out.mkv", "in-notes.mp4: not a video file"},
      {truncated, "out.mkv", "in-truncated.mp4: the file is truncated"},
      {sound, "out.mkv", "in-sound.mp4: has no video stream"},
      {picture, "out.mkv", "in-picture.mp4: a still picture, not a video"},
      {dir_.file("in-missing.mp4"), "out.mkv", "in-missing.mp4: No such file"},
      {clip_, "no-folder/out.mkv", "no-folder/out.mkv: cannot write there"},
      {clip_, "in-notes.mp4/out.mkv", "out.mkv: cannot write there"},
      {clip_, "out.avi", "out.avi: cannot write this kind of video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " -> " + c.output);
    GreenMasker masker;
    video::CutOptions options;
    options.input = c.input;
    options.output = dir_.file(c.output);
    try {
      video::run_pipeline(options, {&masker});
      ADD_FAILURE() << "no error";
    } catch (const video::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(VideoTest, FailureOrInterruptMidwayLeavesNothingBehind) {
  const std::string kept = dir_.file("kept.mkv");
  testing_files::write_bytes(kept, "an older file");
  std::atomic<bool> cancel{false};
  struct Case {
    int fail_at;
    int cancel_at;
    bool every_frame;
    const char* message;
  } cases[] = {
      {6, -1, true, ": frame 6: the worker died"},
      {-1, 4, true, "interrupted"},
      // With keyframes the third call is on a later frame, whose number the message
      // gives.
      {3, -1, false, "the worker died"},
      {-1, 2, false, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + (c.every_frame ? ", every frame" : ", keyframes"));
    cancel = false;
    GreenMasker masker;
    masker.fail_at = c.fail_at;
    masker.cancel_at = c.cancel_at;
    masker.cancel = &cancel;
    video::CutOptions options;
    options.input = clip_;
    options.output = kept;
    options.every_frame = c.every_frame;
    try {
      video::run_pipeline(options, {&masker}, {}, &cancel);
      ADD_FAILURE() << "no error";
    } catch (const video::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    EXPECT_LT(masker.calls, 10);
    EXPECT_EQ(testing_files::read_bytes(kept), "an older file");
    EXPECT_THAT(leftovers(), ::testing::ElementsAre("kept.mkv"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

}  // namespace
