// Keyframes: which frames go to the model, and the masks carried between them. Clips
// are drawn for each case (a smooth colour texture, moved or cut as the case needs),
// and a stand-in worker answers every frame with the same box, so that the matte
// shows exactly where the motion carried the keyframe's mask.

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "testing/video_suite.h"
#include "video/motion.h"
#include "video/pipeline.h"

namespace {

using testing_video::probe;

constexpr int kWidth = 192, kHeight = 144;
constexpr int kBoxX = 60, kBoxY = 40, kBoxW = 64, kBoxH = 48;

// A texture with detail at several scales; `scene` changes its pattern and its colours.
uint8_t texture(double x, double y, int c, int scene) {
  const double f = 1 + 0.37 * scene;
  const double v = 128 + 55 * std::sin(0.19 * f * x + 0.7 * c + 1.3 * std::sin(0.07 * y)) +
                   45 * std::cos(0.23 * y - 0.11 * f * x + c * f);
  return static_cast<uint8_t>(std::lround(scene % 2 ? 255 - v * 0.6 : v));
}

// Frame `index` shows scene(index), moved by offset(index): its pixel (x, y) is the
// scene's pixel (x - dx, y - dy).
struct Drawing {
  std::function<int(int64_t)> scene = [](int64_t) { return 0; };
  std::function<std::pair<int, int>(int64_t)> offset = [](int64_t) {
    return std::pair<int, int>(0, 0);
  };
  // A square of another scene, of this side, at patch(index); none when 0.
  int patch = 0;
  std::function<std::pair<int, int>(int64_t)> patch_at;
  // Frames shown mirrored left to right: the same colours, another picture.
  std::function<bool(int64_t)> mirrored = [](int64_t) { return false; };
};

void draw(const std::string& path, int frames, const Drawing& d) {
  testing_video::ClipSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.audio = false;
  spec.durations_ms.assign(frames, 40);
  spec.picture = [&](int64_t i, std::vector<uint8_t>& rgb) {
    const auto [dx, dy] = d.offset(i);
    const int scene = d.scene(i);
    const bool mirrored = d.mirrored(i);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        int s = scene, sx = (mirrored ? kWidth - 1 - x : x) - dx, sy = y - dy;
        if (d.patch > 0) {
          const auto [px, py] = d.patch_at(i);
          if (x >= px && x < px + d.patch && y >= py && y < py + d.patch) {
            s = scene + 1;
            sx = x - px;
            sy = y - py;
          }
        }
        for (int c = 0; c < 3; ++c)
          rgb[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = texture(sx, sy, c, s);
      }
    }
  };
  testing_video::make_clip(path, spec);
}

// The box at (x, y), as the stand-in answers it for every frame.
std::vector<uint8_t> box_at(int x0, int y0) {
  std::vector<uint8_t> mask(static_cast<size_t>(kWidth) * kHeight, 0);
  for (int y = y0; y < y0 + kBoxH; ++y)
    for (int x = x0; x < x0 + kBoxW; ++x) mask[static_cast<size_t>(y) * kWidth + x] = 255;
  return mask;
}

// Answers every frame with the box at place(index), by default its first place (an
// empty mask for the frames in `missed`), and notes which frames came. Like the
// worker, it refuses a frame file that does not hold the frame's pixels.
class BoxMasker : public video::Masker {
 public:
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t width,
            int64_t height) override {
    const size_t at = frame_path.rfind("/f") + 2;
    const int64_t index = std::stoll(frame_path.substr(at));
    if (testing_files::read_bytes(frame_path).size() != static_cast<size_t>(width * height * 4))
      throw std::runtime_error("frame " + std::to_string(index) + ": the file's size is wrong");
    frames.insert(index);
    const auto [x, y] = place(index);
    std::vector<uint8_t> box = box_at(x, y);
    if (missed.count(index)) box.assign(box.size(), 0);
    testing_files::write_bytes(mask_path, std::string(box.begin(), box.end()));
  }
  std::set<int64_t> frames;
  std::set<int64_t> missed;
  std::function<std::pair<int, int>(int64_t)> place = [](int64_t) {
    return std::pair<int, int>(kBoxX, kBoxY);
  };
};

class KeyframesTest : public testing_video::ClipTest {
 protected:
  // Cuts `clip` to a lossless matte with keyframes; the matte's frames.
  std::vector<std::vector<uint8_t>> cut(const std::string& clip, BoxMasker& masker,
                                        int64_t* model_frames = nullptr) {
    video::CutOptions options;
    options.input = clip;
    options.output = dir_.file("matte.mkv");
    const video::CutResult result = video::run_pipeline(options, {&masker});
    if (model_frames != nullptr) *model_frames = result.model_frames;
    std::vector<std::vector<uint8_t>> masks;
    for (testing_video::Decoded& d : probe(options.output).frames)
      masks.push_back(std::move(d.luma));
    return masks;
  }
};

// Which frames go to the model: the first two of each scene (of the video, and after a
// cut, told by the colours or by the motion), at least every fourth, the first after a
// fast move.
TEST_F(KeyframesTest, CutsFastMovesAndTheLongestGapSendFramesToTheModel) {
  Drawing still;
  Drawing scene_cut;
  scene_cut.scene = [](int64_t i) { return i < 9 ? 0 : 2; };
  // The same colours: only the motion tells the cut.
  Drawing mirror_cut;
  mirror_cut.mirrored = [](int64_t i) { return i >= 9; };
  Drawing fast;
  fast.patch = 40;
  fast.patch_at = [](int64_t i) {
    return std::pair<int, int>(i < 4 ? 20 + int(i) : 90 + int(i), 50);
  };
  struct Case {
    const char* name;
    const Drawing* drawing;
    std::set<int64_t> frames;
  } cases[] = {
      {"still", &still, {0, 1, 5, 9, 13, 17}},
      {"a cut into frame 10", &scene_cut, {0, 1, 5, 9, 10, 14, 18}},
      {"a cut to the mirror image into frame 10", &mirror_cut, {0, 1, 5, 9, 10, 14, 18}},
      {"a jump of 70 pixels into frame 5", &fast, {0, 1, 4, 8, 12, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = dir_.file("in-clip.mp4");
    draw(clip, 20, *c.drawing);
    BoxMasker masker;
    int64_t model_frames = 0;
    const std::vector<std::vector<uint8_t>> masks = cut(clip, masker, &model_frames);
    EXPECT_EQ(masker.frames, c.frames);
    EXPECT_EQ(model_frames, static_cast<int64_t>(c.frames.size()));
    ASSERT_EQ(masks.size(), 20u);
    if (c.drawing == &still) {
      // Nothing moves, so nothing moves the mask.
      for (size_t i = 0; i < masks.size(); ++i)
        EXPECT_TRUE(masks[i] == box_at(kBoxX, kBoxY)) << "frame " << i;
    }
    EXPECT_TRUE(tmp_is_empty());
  }
}

// A keyframe whose mask the model lost (empty where the carried one is the box) sends
// the next frame to the model as well, and that frame's mask is carried on.
TEST_F(KeyframesTest, AMaskFarFromTheCarriedOneSendsTheNextFrameToTheModel) {
  const std::string clip = dir_.file("in-clip.mp4");
  draw(clip, 12, Drawing());
  BoxMasker masker;
  masker.missed = {5};
  int64_t model_frames = 0;
  const std::vector<std::vector<uint8_t>> masks = cut(clip, masker, &model_frames);
  EXPECT_EQ(masker.frames, (std::set<int64_t>{0, 1, 5, 6, 9}));
  EXPECT_EQ(model_frames, 5);
  ASSERT_EQ(masks.size(), 12u);
  for (size_t i = 0; i < masks.size(); ++i) {
    const std::vector<uint8_t> expected =
        i == 5 ? std::vector<uint8_t>(masks[i].size(), 0) : box_at(kBoxX, kBoxY);
    EXPECT_TRUE(masks[i] == expected) << "frame " << i;
  }
  EXPECT_TRUE(tmp_is_empty());
}

// The whole picture moves by (3, 1) pixels a frame, the box the model finds with it:
// the box carried from the second frame (a keyframe) moves with it.
// The motion is estimated, so within a small fraction of a pixel: every byte off the
// box's edge is exact, and on its one-pixel edge the mask is on the right side of 128.
TEST_F(KeyframesTest, KnownMotionCarriesTheMaskWithIt) {
  const std::string clip = dir_.file("in-moving.mp4");
  Drawing moving;
  moving.offset = [](int64_t i) { return std::pair<int, int>(3 * int(i), int(i)); };
  draw(clip, 6, moving);
  BoxMasker masker;
  masker.place = [](int64_t i) { return std::pair<int, int>(kBoxX + 3 * int(i), kBoxY + int(i)); };
  const std::vector<std::vector<uint8_t>> masks = cut(clip, masker);
  EXPECT_EQ(masker.frames, (std::set<int64_t>{0, 1, 5}));
  ASSERT_EQ(masks.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const int x0 = kBoxX + 3 * i, y0 = kBoxY + i;
    const std::vector<uint8_t> expected = box_at(x0, y0);
    int wrong = 0, wrong_side = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t p = static_cast<size_t>(y) * kWidth + x;
        const bool edge = (x == x0 || x == x0 + kBoxW - 1 || y == y0 || y == y0 + kBoxH - 1) &&
                          x >= x0 && x < x0 + kBoxW && y >= y0 && y < y0 + kBoxH;
        const bool outer_edge = (x == x0 - 1 || x == x0 + kBoxW || y == y0 - 1 ||
                                 y == y0 + kBoxH) &&
                                x >= x0 - 1 && x <= x0 + kBoxW && y >= y0 - 1 &&
                                y <= y0 + kBoxH;
        if (edge || outer_edge) {
          wrong_side += (masks[i][p] >= 128) != (expected[p] >= 128);
        } else {
          wrong += masks[i][p] != expected[p];
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "frame " << i << ": bytes off the edge";
    EXPECT_EQ(wrong_side, 0) << "frame " << i << ": edge pixels on the wrong side";
  }
}

// The motion and the carrier keep their buffers from frame to frame, and DIS starts
// from what its output buffer holds: the motion from one frame to the next, and a
// keyframe's mask carried along it, must come out the same, byte for byte, whatever
// came before (here a cut and two large moves the other way).
TEST(MotionState, AStepAndItsCarryDoNotDependOnTheFramesBefore) {
  auto frame = [](int scene, int dx, int dy) {
    video::Frame f;
    f.width = kWidth;
    f.height = kHeight;
    f.bgra.resize(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* p = &f.bgra[(static_cast<size_t>(y) * kWidth + x) * 4];
        for (int c = 0; c < 3; ++c) p[2 - c] = texture(x - dx, y - dy, c, scene);
        p[3] = 255;
      }
    return f;
  };
  const video::Frame before[] = {frame(2, 0, 0), frame(0, 30, -12), frame(0, 14, -6)};
  const video::Frame from = frame(0, 0, 0), to = frame(0, 5, 2);
  const std::vector<uint8_t> first_box = box_at(kBoxX - 20, kBoxY + 10);
  const std::vector<uint8_t> box = box_at(kBoxX, kBoxY);

  video::MotionTracker fresh, used;
  video::MaskCarrier fresh_carrier, used_carrier;
  video::MotionStep step, used_step;
  std::vector<uint8_t> carried(box.size()), used_carried(box.size());
  EXPECT_FALSE(used.next(before[0], &used_step));
  used_carrier.start(first_box.data(), kWidth, kHeight);
  for (const video::Frame* f : {&before[1], &before[2], &from}) {
    ASSERT_TRUE(used.next(*f, &used_step));
    used_carrier.carry(used_step, used_carried.data());
  }
  ASSERT_TRUE(used.next(to, &used_step));
  used_carrier.start(box.data(), kWidth, kHeight);
  used_carrier.carry(used_step, used_carried.data());

  EXPECT_FALSE(fresh.next(from, &step));
  ASSERT_TRUE(fresh.next(to, &step));
  fresh_carrier.start(box.data(), kWidth, kHeight);
  fresh_carrier.carry(step, carried.data());

  EXPECT_TRUE(step.back == used_step.back);
  EXPECT_EQ(step.cut, used_step.cut);
  EXPECT_EQ(step.motion, used_step.motion);
  EXPECT_EQ(step.fast, used_step.fast);
  EXPECT_EQ(step.unsure, used_step.unsure);
  EXPECT_TRUE(carried == used_carried);
  // And the carry moved the box: the picture moved by (5, 2).
  EXPECT_EQ(carried[static_cast<size_t>(kBoxY + 24) * kWidth + kBoxX + 2], 0);
  EXPECT_EQ(carried[static_cast<size_t>(kBoxY + 24) * kWidth + kBoxX + kBoxW + 2], 255);
}

}  // namespace
