// The video module with a stand-in for the worker: the fake's mask of a frame is its
// green channel, so every output frame can be checked byte for byte against the
// frame it came from. The same paths with the real worker are in subject_cut tests.

#include "video/cutout_png.h"
#include "video/reader.h"
#include "video/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "video/pipeline.h"
#include "video/smoothing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_files::TempDir;
using testing_video::BandsSpec;
using testing_video::ClipSpec;
using testing_video::probe;

// Pixels are four bytes, B, G, R, A, so byte 1 of each is the green: {1, 2, 3, 4, 5, 6, 7, 8}
// gives {2, 6}. A trailing part of a pixel is dropped by the division.
std::vector<uint8_t> green_of(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> mask(bgra.size() / 4);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = bgra[i * 4 + 1];
  return mask;
}

// Takes the worker's place in run_pipeline and talks to it the same way, through a frame file it
// reads and a mask file it writes. `calls` is a plain int with no lock, so one instance must not
// be called from two threads at once; tests with two workers pass two instances.
class GreenMasker : public video::Masker {
 public:
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t w,
            int64_t h) override {
    // Looks at the folder the pipeline handed the frame over in. The flag is overwritten on every
    // call, so a test reads the last call's answer. An ASSERT that fails here returns from mask()
    // alone, with no mask written, and the test goes on.
    struct stat st;
    ASSERT_EQ(::stat(fs::path(frame_path).parent_path().c_str(), &st), 0);
    private_folder = (st.st_mode & 0777) == 0700;
    // Calls count from 1, so fail_at = 5 throws on the fifth call, after four masks were written
    // and before this one is. The default -1 is never reached. The tests expect the exception to
    // come out of run_pipeline as a video::Error.
    if (++calls == fail_at) throw std::runtime_error("the worker died");
    // The flag is raised but the call still finishes and writes its mask, so an interrupt reaches
    // the pipeline while the worker itself is healthy.
    if (calls == cancel_at) cancel->store(true);
    const std::string bytes = testing_files::read_bytes(frame_path);
    // The frame file is bare BGRA rows with no header or padding: 321 x 241 has to be exactly
    // 309444 bytes.
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), w * h * 4);
    const std::vector<uint8_t> mask =
        green_of(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // One byte per pixel in the same row order, so the mask file is a quarter of the frame file's
    // size.
    testing_files::write_bytes(mask_path, std::string(mask.begin(), mask.end()));
  }
  int calls = 0;
  int fail_at = -1;
  int cancel_at = -1;
  // Not owned. It has to be set before the run whenever cancel_at can be reached, since mask()
  // stores through it unchecked.
  std::atomic<bool>* cancel = nullptr;
  bool private_folder = false;
};

// Two parallel lists: masks[i] is what GreenMasker gives for frames[i].
struct Source {
  std::vector<video::Frame> frames;
  std::vector<std::vector<uint8_t>> masks;  // the fake's
};

// Decodes with video::Reader, so a test built on this shows that the pipeline agrees with the
// reader, not that the reader is right; the tests on the bands clip compare against pictures known
// beforehand.
Source read_all(const std::string& path) {
  Source source;
  video::Reader reader(path);
  video::Frame frame;
  while (reader.next(frame)) {
    source.masks.push_back(green_of(frame.bgra));
    // The same Frame is reused by every next() and copied into the list, so its audio is let go
    // first and the list holds pictures alone.
    frame.audio.reset();
    source.frames.push_back(frame);
  }
  return source;
}

// A size mismatch is recorded as a failure but does not stop the function, so the comparison runs
// over the shorter length to stay inside both buffers.
double mean_error(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  return video::mean_abs_change(a.data(), b.data(),
                                static_cast<int64_t>(std::min(a.size(), b.size())));
}

// One clip for the whole suite, and a private $TMPDIR per test so that leftovers show.
class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is made when the suite starts and destroyed in
    // TearDownTestSuite, not with the program's other statics. The clip is shared by the tests, so
    // none may change it; those that need a damaged one write a copy.
    clip_dir_ = new TempDir;
    clip_ = clip_dir_->file("clip.mp4");
    testing_video::make_clip(clip_);
  }
  static void TearDownTestSuite() { delete clip_dir_; }
  void SetUp() override {
    // The temporary folder sits inside dir_, which is why leftovers() has to skip the name "tmp".
    // TMPDIR belongs to the whole process and must be set before a test calls the pipeline.
    tmp_ = dir_.file("tmp");
    fs::create_directory(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }
  // Files in the test folder other than `tmp`, the input clips and `keep`.
  std::vector<std::string> leftovers() const {
    // The listing is not recursive, so a folder of frames counts as one name. Its order is
    // unspecified, which does not matter to the tests here, as they expect one name or none.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 can match only at the start, so this is a prefix test. A test that
      // writes its own input into dir_ must name it "in-..." or it will be reported as a leftover.
      if (name != "tmp" && name.rfind("in-", 0) != 0) names.push_back(name);
    }
    return names;
  }

  static TempDir* clip_dir_;
  static std::string clip_;
  TempDir dir_;
  std::string tmp_;
};
TempDir* VideoTest::clip_dir_ = nullptr;
std::string VideoTest::clip_;

TEST_F(VideoTest, EachOutputKeepsFramesTimesAndAudioAndCarriesTheMasks) {
  const Source source = read_all(clip_);
  const testing_video::Probe input = probe(clip_);
  // The loops below use one index for the source frames, their masks and the probed times, so the
  // counts must agree before anything is compared.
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
    // The extension and this flag together choose the form: .webm carries the mask as alpha
    // without the flag and as a grey picture with it, while .mkv and .mp4 give a matte here
    // without it.
    options.matte = c.matte;
    const video::CutResult result = video::run_pipeline(options, {&masker});
    EXPECT_EQ(result.frames, static_cast<int64_t>(source.frames.size()));
    struct stat st;
    ASSERT_EQ(::stat(options.output.c_str(), &st), 0);
    // A new file asks for 0666, and the umask 027 takes away group write and all access for
    // others: 0666 & ~027 = 0640.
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
    // The largest error of a single frame, not the clip's average, so one bad or misplaced frame
    // cannot hide among good ones.
    double worst = 0;
    for (size_t i = 0; i < out.frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const testing_video::Decoded& f = out.frames[i];
      ASSERT_EQ(f.pixel_format, c.pixel_format);
      ASSERT_EQ(f.width, 321);
      ASSERT_EQ(f.height, 241);
      // Matroska and WebM normally store times in whole milliseconds, so a frame at 33.33 ms comes
      // back as 33 ms. The tolerance covers that rounding but not a shift by a frame.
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
  video::run_pipeline(options, {&masker});
  EXPECT_TRUE(tmp_is_empty());
  EXPECT_THAT(leftovers(), ::testing::ElementsAre("frames"));
  size_t count = 0;
  // Counts every entry, whatever its name, so a stray file in the folder fails the test as surely
  // as a missing frame.
  for (const auto& entry : fs::directory_iterator(options.frames_dir)) {
    (void)entry;
    ++count;
  }
  ASSERT_EQ(count, source.frames.size());
  for (size_t i : {size_t{0}, source.frames.size() - 1}) {
    char name[32];
    // Files count from 1 and frames from 0, so frame 0 is /frame-000001.png. The leading slash
    // joins the name to the folder.
    std::snprintf(name, sizeof name, "/frame-%06zu.png", i + 1);
    const testing_video::Probe png = probe(options.frames_dir + name);
    ASSERT_EQ(png.frames.size(), 1u);
    const std::vector<uint8_t>& rgba = png.frames[0].luma;
    const std::vector<uint8_t>& bgra = source.frames[i].bgra;
    ASSERT_EQ(png.frames[0].pixel_format, "rgba");
    ASSERT_EQ(rgba.size(), bgra.size());
    // p walks over bytes, four to a pixel, and the mask has one byte per pixel, hence p / 4.
    for (size_t p = 0; p < rgba.size(); p += 4) {
      const uint8_t alpha = source.masks[i][p / 4];
      ASSERT_EQ(rgba[p + 3], alpha) << name << " pixel " << p / 4;
      // The PNG stores R first and the source B first, so red is byte 0 here and byte 2 there.
      // Where the mask is 0 the colour is expected to be cleared too, so the hidden background
      // does not stay in the file.
      const uint8_t expected_red = alpha ? bgra[p + 2] : 0;
      ASSERT_EQ(rgba[p], expected_red) << name << " pixel " << p / 4;
    }
  }
}

// Works out the expected masks from the source frames with the same smoothing functions and
// compares them with a lossless matte. What is tested is the pipeline's part: the order of the
// frames and which neighbours each one is smoothed with.
TEST_F(VideoTest, TwoWorkersAndSmoothingKeepTheFrameOrder) {
  const Source source = read_all(clip_);
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "smooth" : "plain");
    GreenMasker first, second;
    video::CutOptions options;
    options.input = clip_;
    options.output = dir_.file(smooth ? "smooth.mkv" : "plain.mkv");
    options.smooth = smooth;
    video::run_pipeline(options, {&first, &second});
    // Both workers must have had a share of the frames; otherwise the order would be kept
    // trivially by one of them doing everything.
    EXPECT_GT(first.calls, 0);
    EXPECT_GT(second.calls, 0);
    const testing_video::Probe out = probe(options.output);
    ASSERT_EQ(out.frames.size(), source.masks.size());
    const int64_t n = static_cast<int64_t>(source.masks.size());
    const int w = source.frames[0].width, h = source.frames[0].height;
    // Element i is the shift that lays frame i - 1 over frame i. Element 0 has no previous frame
    // and is not read.
    std::vector<video::Shift> from_previous(n);
    for (int64_t i = 1; i < n && smooth; ++i) {
      from_previous[i] = video::estimate_shift(video::motion_image(source.frames[i]),
                                               video::motion_image(source.frames[i - 1]));
    }
    std::vector<uint8_t> expected, before, after;
    for (int64_t i = 0; i < n; ++i) {
      expected = source.masks[i];
      if (smooth) {
        // Both neighbours start as the frame's own mask, which stands in for the one missing at
        // either end of the clip. The median of 200, 200 and anything is 200, so the first and
        // last masks come out unchanged.
        before = after = expected;
        if (i > 0) {
          video::shift_mask(source.masks[i - 1].data(), w, h, from_previous[i],
                            before.data());
        }
        if (i + 1 < n) {
          // The stored shift leads from frame i + 1 back to frame i, and the next mask has to be
          // moved the other way: (3, -2) becomes (-3, 2).
          const video::Shift back{-from_previous[i + 1].dx, -from_previous[i + 1].dy};
          video::shift_mask(source.masks[i + 1].data(), w, h, back, after.data());
        }
        // The result goes into `expected`, a copy, because the neighbouring frames still need this
        // frame's mask as the worker gave it, not the smoothed one.
        video::smooth_masks(before.data(), source.masks[i].data(), after.data(),
                            static_cast<int64_t>(expected.size()), expected.data());
      }
      ASSERT_TRUE(out.frames[i].luma == expected) << "frame " << i;
    }
  }
}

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
    // A quarter turn either way swaps width and height; 0 and 180 leave them.
    const bool turned = rotation % 180 != 0;
    EXPECT_EQ(reader.info().width, turned ? spec.height : spec.width);
    EXPECT_EQ(reader.info().height, turned ? spec.width : spec.height);
    // Seconds per tick, so that ticks * tb * 1000 is milliseconds; llround below takes off the
    // floating-point residue before the exact comparison.
    const double tb = double(reader.info().time_base_num) / reader.info().time_base_den;
    video::Frame frame;
    int64_t at_ms = 0;
    size_t count = 0;
    while (reader.next(frame)) {
      SCOPED_TRACE("frame " + std::to_string(count));
      // Stops at a surplus frame before durations_ms is indexed past its end. The count after the
      // loop catches the opposite case, a frame too few.
      ASSERT_LT(count, spec.durations_ms.size());
      EXPECT_EQ(frame.index, static_cast<int64_t>(count));
      EXPECT_EQ(frame.width, reader.info().width);
      const std::vector<uint8_t> expected = testing_video::band_frame(spec, count);
      ASSERT_EQ(frame.bgra.size(), expected.size());
      // Compared pixel by pixel so that a failure gives the position and both colours instead of
      // two whole buffers.
      for (size_t p = 0; p < expected.size(); p += 4) {
        ASSERT_EQ(std::vector<uint8_t>(frame.bgra.begin() + p, frame.bgra.begin() + p + 4),
                  std::vector<uint8_t>(expected.begin() + p, expected.begin() + p + 4))
            << "pixel " << (p / 4) % frame.width << "," << (p / 4) / frame.width
            << " (B, G, R, A)";
      }
      EXPECT_EQ(std::llround(frame.pts * tb * 1000), at_ms);
      EXPECT_EQ(std::llround(frame.duration * tb * 1000), spec.durations_ms[count]);
      // A frame starts where the ones before it end: durations of 40 and 80 ms put the frames at 0
      // and 40, and the sum then stands at 120.
      at_ms += spec.durations_ms[count];
      ++count;
    }
    EXPECT_EQ(count, spec.durations_ms.size());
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
  // After the loop at_ms is the sum of all durations, so this also checks that the last frame
  // keeps its length, which no later frame's time would show.
  EXPECT_NEAR(matte.duration, at_ms / 1000.0, 0.002);

  GreenMasker png_masker;
  video::CutOptions to_frames;
  to_frames.input = bands;
  to_frames.frames_dir = dir_.file("frames");
  video::run_pipeline(to_frames, {&png_masker});
  // Goes one past the last frame to see that no extra file was written: with 8 frames,
  // frame-000009.png must not exist.
  for (size_t i = 0; i < n + 1; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06zu.png", i + 1);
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
    // The source pixel B, G, R = 10, 20, 30 must come out as R, G, B, A = 30, 20, 10, 20, the
    // alpha being the green again.
    for (size_t p = 0; p < rgba.size(); p += 4) {
      // Green is never 0 in the bands, so every pixel keeps its colour.
      ASSERT_EQ(std::vector<uint8_t>(rgba.begin() + p, rgba.begin() + p + 4),
                (std::vector<uint8_t>{bgra[p + 2], bgra[p + 1], bgra[p], bgra[p + 1]}))
          << "pixel " << p / 4 << " (R, G, B, A)";
    }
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
    // The clip has 8 frames, so the worker dies with part of the work done. The cancel flag passed
    // below stays false, which leaves the worker as the sole cause of the error.
    failing.fail_at = 5;
    video::CutOptions options;
    options.input = bands;
    options.output = target;
    EXPECT_THROW(video::run_pipeline(options, {&failing}, {}, &cancel), video::Error);
    EXPECT_EQ(testing_files::read_bytes(target), old_bytes);

    // An open descriptor stays with the file it was opened on. If the new output is put in place
    // under the same name, the old bytes can still be read here; if the old file were written
    // over, they would change.
    const int held = ::open(target.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    GreenMasker masker;
    video::run_pipeline(options, {&masker});
    EXPECT_EQ(probe(target).frames.size(), 8u);
    // One byte more than the old file holds: an untouched file gives 5000 of the 5001 bytes asked
    // for, while a longer one would give 5001 and fail.
    std::string seen(old_bytes.size() + 1, '\0');
    EXPECT_EQ(::pread(held, seen.data(), seen.size(), 0),
              static_cast<ssize_t>(old_bytes.size()));
    seen.resize(old_bytes.size());
    EXPECT_EQ(seen, old_bytes);
    ::close(held);
    EXPECT_THAT(leftovers(), ::testing::ElementsAre(name));
    // Cleared away so that the next round's leftovers() lists its own output and nothing else.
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
  // From here the worker is healthy, so the error can come only from the folder no longer being
  // empty. The file has the name the first frame would get, so writing into the folder would show
  // in its bytes.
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

TEST(SmoothMasks, MedianKeepsMotionAndDropsOneFrameJumps) {
  struct Case {
    // The expected value is the middle one of the three when sorted: 200, 0, 210 sorts to 0, 200,
    // 210 and gives 200.
    uint8_t previous, current, next, expected;
  } cases[] = {
      {90, 100, 110, 100},  // a steady rise keeps its value: no lag
      {0, 255, 255, 255},   // an edge arriving: no ghost of the old value
      {255, 0, 0, 0},       // an edge leaving
      {0, 200, 0, 0},       // a one-frame flash is flicker
      {200, 0, 210, 200},   // so is a one-frame hole
  };
  for (const Case& c : cases) {
    // Starts as 1, which no case expects, so a call that writes nothing fails.
    uint8_t out = 1;
    video::smooth_masks(&c.previous, &c.current, &c.next, 1, &out);
    EXPECT_EQ(out, c.expected) << int(c.previous) << " " << int(c.current) << " "
                               << int(c.next);
  }
}

TEST_F(VideoTest, CameraShiftIsFoundAndUndone) {
  video::Reader reader(clip_);
  video::Frame frame;
  ASSERT_TRUE(reader.next(frame));
  const int w = frame.width, h = frame.height;
  const video::MotionImage current = video::motion_image(frame);
  struct Case {
    // A still picture, shifts of either sign on both axes, and sizes up to 27 pixels; the margin
    // of 30 in the last loop depends on that largest size.
    int dx, dy;
  } cases[] = {{0, 0}, {3, -2}, {-11, 7}, {24, -27}, {-27, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // The picture moved so that it shows current(x) at x + (dx, dy).
    video::Frame moved = frame;
    std::vector<uint8_t> green(static_cast<size_t>(w) * h);
    // shift_mask fills pixel x from x + shift, so moving the picture by (dx, dy) takes the negated
    // shift. For (3, -2), pixel (13, 8) is taken from (10, 10).
    video::shift_mask(current.full.data(), w, h, {-c.dx, -c.dy}, green.data());
    // Blue and red stay where they were, so the shift has to be found from the green alone.
    for (size_t i = 0; i < green.size(); ++i) moved.bgra[i * 4 + 1] = green[i];
    const video::Shift found = video::estimate_shift(current, video::motion_image(moved));
    EXPECT_EQ(found.dx, c.dx);
    EXPECT_EQ(found.dy, c.dy);
    // Moving it back by the shift found restores the picture away from the edges.
    std::vector<uint8_t> back(green.size());
    video::shift_mask(green.data(), w, h, found, back.data());
    // With shifts of at most 27, a pixel 30 or more from the border has its source inside the
    // picture in both moves. Nearer the border the moved picture has lost the pixels that would be
    // needed.
    for (int y = 30; y < h - 30; ++y) {
      for (int x = 30; x < w - 30; ++x) {
        ASSERT_EQ(back[y * w + x], current.full[y * w + x]) << x << "," << y;
      }
    }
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
      // The turned frame's rows are h pixels long, since its width is the stored height. With h =
      // 241, stored pixel (0, 0) is looked up at column 240 of row 0.
      clockwise +=
          std::abs(green - b.bgra[(static_cast<size_t>(x) * h + (h - 1 - y)) * 4 + 1]);
      // The opposite turn puts stored pixel (x, y) at (y, w - 1 - x). Its error has to be large,
      // which proves that the picture can tell the two turns apart and that the small error above
      // means something.
      counterclockwise +=
          std::abs(green - b.bgra[(static_cast<size_t>(w - 1 - x) * h + y) * 4 + 1]);
    }
  }
  EXPECT_LT(clockwise / (w * h), 1.0);
  EXPECT_GT(counterclockwise / (w * h), 10.0);
}

TEST_F(VideoTest, BadInputsAreNamedAndLeaveNothingBehind) {
  const std::string text = dir_.file("in-notes.mp4");
  testing_files::write_bytes(text, "just some notes\n");
  const std::string whole = testing_files::read_bytes(clip_);
  const std::string truncated = dir_.file("in-truncated.mp4");
  // Keeps the first six tenths of the clip's bytes, so the start is that of a real video and the
  // end is gone.
  testing_files::write_bytes(truncated, whole.substr(0, whole.size() * 6 / 10));
  const std::string sound = dir_.file("in-sound.mp4");
  ClipSpec audio_only;
  audio_only.video = false;
  testing_video::make_clip(sound, audio_only);
  const std::string picture = dir_.file("in-picture.mp4");
  // A PNG under a video's name: the refusal has to come from the content, not the extension.
  testing_files::write_bytes(
      picture, testing_files::read_bytes(testing_files::photo("chelsea.png")));

  // The inputs come first, each with a good output name, then a good input with bad outputs: a
  // folder that does not exist, a path that runs through a plain file, and an extension that is
  // not supported.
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
      // Records the failure without throwing, so the checks for leftovers below still run.
      ADD_FAILURE() << "no error";
    } catch (const video::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(VideoTest, FailureOrInterruptMidwayLeavesNothingBehind) {
  const std::string kept = dir_.file("kept.mkv");
  testing_files::write_bytes(kept, "an older file");
  std::atomic<bool> cancel{false};
  struct Case {
    // Call numbers for GreenMasker, counted from 1; -1 turns that kind of stop off. With a single
    // worker the sixth call is the sixth frame, which is the number the first message must carry.
    int fail_at;
    int cancel_at;
    const char* message;
  } cases[] = {
      {6, -1, ": frame 6: the worker died"},
      {-1, 4, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The flag outlives a case and an interrupted one leaves it true, which would stop the next
    // run before its own cause came up.
    cancel = false;
    GreenMasker masker;
    masker.fail_at = c.fail_at;
    masker.cancel_at = c.cancel_at;
    masker.cancel = &cancel;
    video::CutOptions options;
    options.input = clip_;
    options.output = kept;
    try {
      video::run_pipeline(options, {&masker}, {}, &cancel);
      ADD_FAILURE() << "no error";
    } catch (const video::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // The shared clip has at least 30 frames, so fewer than 10 calls shows that the run stopped
    // soon after the cause. The bound leaves room for a few frames already under way.
    EXPECT_LT(masker.calls, 10);
    EXPECT_EQ(testing_files::read_bytes(kept), "an older file");
    // The older file must be the one thing there: a half-written output beside it would be listed
    // as well.
    EXPECT_THAT(leftovers(), ::testing::ElementsAre("kept.mkv"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

}  // namespace
