// The jobs on the real model and the real photos that scripts/setup provides.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jobs/cut.h"
#include "jobs/job_error.h"
#include "jobs/mask.h"
#include "platform/error.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/model/tensor_allocator.h"
#include "platform/model/u2net_settings.h"
#include "testing/test_files.h"

namespace {

using platform::PixelBuffer;
using platform::PixelFormat;
using testing_files::photo;
using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

class ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new platform::Context(platform::Context::start());
    srgb_ = new platform::Profile(platform::Profile::srgb());
    segmentation_ = platform::make_segmentation().release();
  }

  std::pair<int64_t, int64_t> cut(const std::string& in, const std::string& out) {
    return jobs::cut(*ctx_, *srgb_, *segmentation_, in, out);
  }
  void mask(const std::string& in, const std::string& out, int64_t w, int64_t h) {
    jobs::mask(*segmentation_, in, out, w, h);
  }

  // The picture as a raw BGRA frame file.
  static std::string frame_of(const PixelBuffer& picture) {
    const int step = picture.format() == PixelFormat::kRGBA8 ? 4 : 3;
    std::string frame;
    for (int64_t y = 0; y < picture.height(); ++y) {
      const uint8_t* p = picture.row(y);
      for (int64_t x = 0; x < picture.width(); ++x, p += step) {
        frame.push_back(static_cast<char>(p[2]));
        frame.push_back(static_cast<char>(p[1]));
        frame.push_back(static_cast<char>(p[0]));
        frame.push_back(static_cast<char>(step == 4 ? p[3] : 255));
      }
    }
    return frame;
  }

  static platform::Context* ctx_;
  static platform::Profile* srgb_;
  static platform::Segmentation* segmentation_;
  TempDir dir_;
};

platform::Context* ModelTest::ctx_;
platform::Profile* ModelTest::srgb_;
platform::Segmentation* ModelTest::segmentation_;

TEST_F(ModelTest, SubjectIsCutOutWithItsOwnColours) {
  for (const char* name : {"astronaut.png", "chelsea.png", "coffee.png",
                           "motorcycle_left.png", "rocket.jpg"}) {
    SCOPED_TRACE(name);
    PixelBuffer original = ctx_->open(photo(name));
    ASSERT_TRUE(original);
    const std::string out = dir_.file(std::string(name) + ".png");
    auto [width, height] = cut(photo(name), out);
    EXPECT_EQ(width, original.width());
    EXPECT_EQ(height, original.height());

    PixelBuffer png = ctx_->open(out);
    ASSERT_TRUE(png);
    ASSERT_EQ(png.format(), PixelFormat::kRGBA8);
    ASSERT_EQ(png.width(), width);
    ASSERT_EQ(png.height(), height);
    int64_t kept = 0, clear = 0, wrong_colour = 0;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const uint8_t* o = original.row(y) + 3 * x;
        const uint8_t* c = png.row(y) + 4 * x;
        if (c[3] >= 128) ++kept;
        if (c[3] == 0) {
          ++clear;
          if (c[0] != 0 || c[1] != 0 || c[2] != 0) ++wrong_colour;
        } else if (c[0] != o[0] || c[1] != o[1] || c[2] != o[2]) {
          ++wrong_colour;
        }
      }
    }
    EXPECT_GT(kept, width * height / 100) << "no subject kept";
    EXPECT_GT(clear, width * height / 10) << "no background removed";
    EXPECT_EQ(wrong_colour, 0);
  }
}

TEST_F(ModelTest, TexturesHaveNoSubject) {
  for (const char* name : {"grass.png", "gravel.png", "brick.png"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_.file("out.png");
    write_bytes(out, "keep");
    try {
      auto [width, height] = cut(photo(name), out);
#ifdef SW_SYSTEM_ONNXRUNTIME
      // brick.png lies at the edge for the int8 model. Its masks on Debian 13's
      // runtime (1.21) differ a little from those on the one we ship (a mean alpha
      // difference of 0.04-1.8 levels on the setup's photos), and there brick's keeps
      // a spot of 0.8 % of the picture; a subject is far larger.
      if (std::string(name) == "brick.png") {
        PixelBuffer png = ctx_->open(out);
        ASSERT_TRUE(png);
        int64_t kept = 0;
        for (int64_t y = 0; y < height; ++y)
          for (int64_t x = 0; x < width; ++x) kept += png.row(y)[4 * x + 3] >= 128;
        EXPECT_LT(kept, width * height / 50) << "a subject was found";
        continue;
      }
#else
      (void)width;
      (void)height;
#endif
      ADD_FAILURE() << "a subject was found";
    } catch (const jobs::JobError& e) {
      EXPECT_EQ(e.code(), 2);
      EXPECT_STREQ(e.what(), "No subject found in this photo.");
    }
    EXPECT_EQ(read_bytes(out), "keep");
  }
}

// Frames of a camera's size. (Pixel noise at the model's own 320-pixel scale is another
// matter: the model reads it as one subject filling the frame.)
TEST_F(ModelTest, FramesWithoutSubjectGiveZeroMasks) {
  const int64_t w = 640, h = 480;
  std::mt19937 random(7);
  struct Case {
    const char* name;
    std::function<uint32_t(int64_t, int64_t)> bgra;
  } cases[] = {
      {"grey", [](int64_t, int64_t) { return 0xFF808080u; }},
      {"black", [](int64_t, int64_t) { return 0xFF000000u; }},
      {"gradient",
       [&](int64_t x, int64_t) {
         auto v = static_cast<uint32_t>(x * 255 / (w - 1));
         return 0xFF000000u | v << 16 | v << 8 | v;
       }},
      {"noise", [&](int64_t, int64_t) { return 0xFF000000u | (random() & 0xFFFFFFu); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame(w * h * 4, '\0');
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        uint32_t v = c.bgra(x, y);
        std::memcpy(&frame[(y * w + x) * 4], &v, 4);  // little-endian: B, G, R, A
      }
    write_bytes(dir_.file("frame"), frame);
    mask(dir_.file("frame"), dir_.file("mask"), w, h);
    const std::string bytes = read_bytes(dir_.file("mask"));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), w * h);
    EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
  }
}

// Where the model is sure, the cut-out is opaque or clear: a rectangle well inside the
// subject is at alpha 255 almost everywhere (the model's raw output leaves about 6 %
// of it see-through on both photos), and a rectangle far from it is 0 throughout.
TEST_F(ModelTest, SubjectInteriorIsOpaqueAndFarBackgroundClear) {
  struct Rect {
    int64_t x, y, w, h;
  };
  const struct {
    const char* name;
    Rect interior;
    Rect background;
  } cases[] = {
      {"chelsea.png", {80, 40, 200, 140}, {380, 150, 71, 150}},
      {"astronaut.png", {130, 200, 50, 50}, {380, 0, 132, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cut(photo(c.name), dir_.file("cut.png"));
    PixelBuffer png = ctx_->open(dir_.file("cut.png"));
    ASSERT_TRUE(png);
    auto alpha = [&](int64_t x, int64_t y) { return png.row(y)[4 * x + 3]; };
    int64_t opaque = 0, visible = 0;
    for (int64_t y = c.interior.y; y < c.interior.y + c.interior.h; ++y)
      for (int64_t x = c.interior.x; x < c.interior.x + c.interior.w; ++x)
        opaque += alpha(x, y) == 255;
    for (int64_t y = c.background.y; y < c.background.y + c.background.h; ++y)
      for (int64_t x = c.background.x; x < c.background.x + c.background.w; ++x)
        visible += alpha(x, y) != 0;
    EXPECT_GE(opaque * 100, c.interior.w * c.interior.h * 99);
    EXPECT_EQ(visible, 0);
  }
}

// The mask of a frame and the alpha of the cut-out of the same picture are the same
// bytes. chelsea is 451 pixels wide, so the frame buffer's rows are padded.
TEST_F(ModelTest, MaskBytesEqualCutOutAlpha) {
  for (const char* name : {"chelsea.png", "astronaut.png"}) {
    SCOPED_TRACE(name);
    PixelBuffer picture = ctx_->open(photo(name));
    ASSERT_TRUE(picture);
    write_bytes(dir_.file("frame"), frame_of(picture));
    mask(dir_.file("frame"), dir_.file("mask"), picture.width(), picture.height());
    cut(photo(name), dir_.file("cut.png"));

    const std::string bytes = read_bytes(dir_.file("mask"));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), picture.width() * picture.height());
    PixelBuffer png = ctx_->open(dir_.file("cut.png"));
    ASSERT_TRUE(png);
    int64_t differ = 0, subject = 0;
    for (int64_t y = 0; y < png.height(); ++y)
      for (int64_t x = 0; x < png.width(); ++x) {
        auto m = static_cast<uint8_t>(bytes[y * png.width() + x]);
        if (m != png.row(y)[4 * x + 3]) ++differ;
        if (m == 255) ++subject;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(subject, 0);
  }
}

// An alpha channel in the input multiplies into the cut-out's alpha: the astronaut
// with its left half made fully transparent keeps only the right half of the subject.
TEST_F(ModelTest, InputAlphaMultipliesIn) {
  PixelBuffer picture = ctx_->open(photo("astronaut.png"));
  ASSERT_TRUE(picture);
  const int64_t w = picture.width(), h = picture.height();
  PixelBuffer rgba =
      PixelBuffer::create(w, h, PixelFormat::kRGBA8, PixelBuffer::Rows::kPacked);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      std::memcpy(rgba.row(y) + 4 * x, picture.row(y) + 3 * x, 3);
      rgba.row(y)[4 * x + 3] = x < w / 2 ? 0 : 255;
    }
  platform::Bytes png = ctx_->encode_png(rgba.view(), *srgb_);
  write_bytes(dir_.file("half.png"),
              std::string(reinterpret_cast<const char*>(png.data()), png.size()));

  cut(dir_.file("half.png"), dir_.file("half-cut.png"));
  cut(photo("astronaut.png"), dir_.file("whole-cut.png"));
  PixelBuffer half = ctx_->open(dir_.file("half-cut.png"));
  PixelBuffer whole = ctx_->open(dir_.file("whole-cut.png"));
  ASSERT_TRUE(half && whole);
  int64_t left_visible = 0, right_differs = 0, right_subject = 0;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t a = half.row(y)[4 * x + 3];
      if (x < w / 2) {
        left_visible += a != 0;
      } else {
        right_differs += std::memcmp(half.row(y) + 4 * x, whole.row(y) + 4 * x, 4) != 0;
        right_subject += a == 255;
      }
    }
  EXPECT_EQ(left_visible, 0);
  EXPECT_GT(right_subject, 0);
  // Half the picture hidden changes what the model sees, so the right half need not
  // match the whole picture's cut-out exactly; most of it does.
  EXPECT_LT(right_differs, w * h / 20);
}

// What the model sees is what a person sees: two pictures that differ only in the
// colours under alpha 0 (here the original colours, and noise) give the same bytes.
TEST_F(ModelTest, ColoursUnderZeroAlphaPlayNoPart) {
  PixelBuffer picture = ctx_->open(photo("astronaut.png"));
  ASSERT_TRUE(picture);
  const int64_t w = picture.width(), h = picture.height();
  std::mt19937 random(11);
  std::string cuts[2];
  for (int hidden = 0; hidden < 2; ++hidden) {
    PixelBuffer rgba =
        PixelBuffer::create(w, h, PixelFormat::kRGBA8, PixelBuffer::Rows::kPacked);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = rgba.row(y) + 4 * x;
        std::memcpy(p, picture.row(y) + 3 * x, 3);
        // A transparent frame around the picture, and a transparent disc on the body.
        const bool clear = x < w / 4 || y < h / 8 ||
                           (x - 300) * (x - 300) + (y - 350) * (y - 350) < 60 * 60;
        p[3] = clear ? 0 : 255;
        if (clear && hidden == 1)
          for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<uint8_t>(random());
      }
    platform::Bytes png = ctx_->encode_png(rgba.view(), *srgb_);
    const std::string in = dir_.file("in" + std::to_string(hidden) + ".png");
    write_bytes(in, std::string(reinterpret_cast<const char*>(png.data()), png.size()));
    const std::string out = dir_.file("out" + std::to_string(hidden) + ".png");
    cut(in, out);
    cuts[hidden] = read_bytes(out);
  }
  EXPECT_TRUE(cuts[0] == cuts[1]) << "the hidden colours changed the cut-out";
}

// Tiny pictures and extreme shapes reach the model stretched to its square input.
// The reply is a clean one: a cut-out of the picture's own size whose alpha equals
// the mask of the same pixels as a frame, or "No subject" with a mask of zeros. The
// model is deterministic, so which of the two each size gets is fixed here.
TEST_F(ModelTest, TinyAndExtremePicturesGetCleanReplies) {
  PixelBuffer source = ctx_->open(photo("astronaut.png"));
  ASSERT_TRUE(source);
  const struct {
    int64_t w, h;
    bool subject;
  } sizes[] = {{1, 1, false},    {7, 7, false},    {5, 300, false},  {1, 1000, true},
               {1000, 1, false}, {4000, 10, true}, {2100, 100, true}};
  for (auto [w, h, subject] : sizes) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    PixelBuffer rgba =
        PixelBuffer::create(w, h, PixelFormat::kRGBA8, PixelBuffer::Rows::kPacked);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = rgba.row(y) + 4 * x;
        std::memcpy(p, source.row(y * source.height() / h) + 3 * (x * source.width() / w),
                    3);
        p[3] = 255;
      }
    platform::Bytes png = ctx_->encode_png(rgba.view(), *srgb_);
    write_bytes(dir_.file("in.png"),
                std::string(reinterpret_cast<const char*>(png.data()), png.size()));
    PixelBuffer picture = ctx_->open(dir_.file("in.png"));
    ASSERT_TRUE(picture);
    write_bytes(dir_.file("frame"), frame_of(picture));
    mask(dir_.file("frame"), dir_.file("mask"), w, h);
    const std::string bytes = read_bytes(dir_.file("mask"));
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), w * h);
    try {
      auto [width, height] = cut(dir_.file("in.png"), dir_.file("cut.png"));
      EXPECT_TRUE(subject) << "a subject was found";
      EXPECT_EQ(width, w);
      EXPECT_EQ(height, h);
      PixelBuffer cutout = ctx_->open(dir_.file("cut.png"));
      ASSERT_TRUE(cutout);
      int64_t differ = 0;
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          differ += static_cast<uint8_t>(bytes[y * w + x]) != cutout.row(y)[4 * x + 3];
      EXPECT_EQ(differ, 0);
    } catch (const jobs::JobError& e) {
      EXPECT_FALSE(subject) << "no subject was found";
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    }
  }
}

// A JPEG whose EXIF orientation asks for a quarter turn is cut out upright: the
// 640 x 427 rocket comes back 427 wide and 640 high.
TEST_F(ModelTest, StoredOrientationIsApplied) {
  std::string jpeg = read_bytes(photo("rocket.jpg"));
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // APP1 "Exif", little-endian TIFF header, one IFD entry: Orientation (0x0112),
  // SHORT, count 1, value 6 (rotate 90 degrees clockwise).
  const std::string exif(
      "\xFF\xE1\x00\x22"
      "Exif\x00\x00"
      "II\x2A\x00\x08\x00\x00\x00"
      "\x01\x00"
      "\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00"
      "\x00\x00\x00\x00",
      36);
  write_bytes(dir_.file("turned.jpg"), jpeg.substr(0, 2) + exif + jpeg.substr(2));

  auto [width, height] = cut(dir_.file("turned.jpg"), dir_.file("turned.png"));
  EXPECT_EQ(width, 427);
  EXPECT_EQ(height, 640);
  PixelBuffer png = ctx_->open(dir_.file("turned.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png.width(), 427);
  EXPECT_EQ(png.height(), 640);
}

}  // namespace

// The runtime settings the worker runs with, and the model cut into parts, were chosen
// for memory and speed; they must give the same bytes as the whole model file run as
// the worker first ran it (one session, the runtime's arena on), for masks at a
// frame's size and for cut-outs.
TEST_F(ModelTest, WorkerSettingsGiveTheSameBytesAsTheReferenceSettings) {
  platform::ModelSettings reference;
  reference.model_file = SW_MODEL_FILE;
  reference.arena = true;
  reference.memory_pattern = false;
  auto before = platform::make_segmentation(reference);
  for (const char* name : {"astronaut.png", "chelsea.png", "horse.png", "rocket.jpg"}) {
    SCOPED_TRACE(name);
    PixelBuffer picture = ctx_->open(photo(name));
    ASSERT_TRUE(picture);
    auto ours = segmentation_->run(picture.view());
    auto theirs = before->run(picture.view());
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours[0]->instance_count(), theirs[0]->instance_count());
    const PixelBuffer a = ours[0]->masked_image();
    const PixelBuffer b = theirs[0]->masked_image();
    EXPECT_EQ(std::memcmp(a.data(), b.data(),
                          static_cast<size_t>(a.bytes_per_row() * a.height())),
              0);
    const PixelBuffer sa = ours[0]->scaled_mask();
    const PixelBuffer sb = theirs[0]->scaled_mask();
    EXPECT_EQ(std::memcmp(sa.data(), sb.data(),
                          static_cast<size_t>(sa.bytes_per_row() * sa.height())),
              0);
  }
}

// The model's large blocks stay for the next run: a run asks for the same sizes in
// the same order, and each must get back a block whose pages it faulted before, not
// one that a smaller tensor touched, nor a fresh mapping; release_spare() hands them
// all back. spare_bytes() counts what is resident, as the memory ceiling does.
TEST(TensorAllocatorTest, RunsTakeBackTheirOwnBlocks) {
  platform::TensorAllocator tensors;
  OrtAllocator* a = &tensors;
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t sizes[] = {60 * kMiB, 8 * kMiB, 40 * kMiB};
  auto run = [&] {
    std::vector<void*> blocks;
    for (size_t size : sizes) {
      blocks.push_back(a->Alloc(a, size));
      EXPECT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), 1, size);
    }
    for (void* p : blocks) a->Free(a, p);
    return blocks;
  };
  const std::vector<void*> first = run();
  EXPECT_EQ(tensors.spare_blocks(), 3u);
  const size_t touched = tensors.spare_bytes();
  EXPECT_GE(touched, 108 * kMiB);
  EXPECT_LE(touched, 120 * kMiB);
  EXPECT_EQ(run(), first);
  EXPECT_EQ(tensors.spare_bytes(), touched);
  tensors.release_spare();
  EXPECT_EQ(tensors.spare_blocks(), 0u);
  EXPECT_EQ(tensors.spare_bytes(), 0u);
  // Small tensors come from the heap and are never kept.
  void* small = a->Alloc(a, 1000);
  a->Free(a, small);
  EXPECT_EQ(tensors.spare_blocks(), 0u);
}

// After a frame the model's blocks stay for the next one; after a picture larger than
// a 1440p frame, whose output needs the memory, and after rest(), none stay. What the
// large picture's run handed back, restore() maps again, unless a run has mapped its
// own since; what rest() handed back, not.
TEST_F(ModelTest, BlocksStayAfterFramesOnly) {
  PixelBuffer frame = ctx_->open(photo("chelsea.png"));
  ASSERT_TRUE(frame);
  segmentation_->run(frame.view());
  EXPECT_GT(segmentation_->kept_bytes(), int64_t{50} << 20);
  segmentation_->rest();
  EXPECT_EQ(segmentation_->kept_bytes(), 0);
  segmentation_->run(frame.view());
  PixelBuffer large = PixelBuffer::create(2561, 1441, PixelFormat::kRGB8);
  ASSERT_TRUE(large);
  segmentation_->run(large.view());
  EXPECT_EQ(segmentation_->kept_bytes(), 0);
  segmentation_->restore();
  EXPECT_GT(segmentation_->kept_bytes(), int64_t{50} << 20);
  segmentation_->rest();
  segmentation_->restore();
  EXPECT_EQ(segmentation_->kept_bytes(), 0);
  // A run that came before restore() mapped its own blocks: none are mapped twice.
  segmentation_->run(large.view());
  segmentation_->run(frame.view());
  const int64_t kept = segmentation_->kept_bytes();
  segmentation_->restore();
  EXPECT_EQ(segmentation_->kept_bytes(), kept);
  // The blocks mapped back serve a run like any others.
  segmentation_->run(large.view());
  segmentation_->restore();
  const PixelBuffer a = segmentation_->run(frame.view())[0]->masked_image();
  const PixelBuffer b = segmentation_->run(frame.view())[0]->masked_image();
  EXPECT_EQ(std::memcmp(a.data(), b.data(),
                        static_cast<size_t>(a.bytes_per_row() * a.height())),
            0);
}

// The heap that requests work in stays between them: freed again and again, it is
// never handed back; what a larger request left free is handed back once; and memory
// that stays in use is not trimmed after every request from then on. (The ceiling is
// tested here, beside the model's kept blocks, because it reads the C allocator's own
// memory, which the sanitizer tree replaces.)
TEST(MemoryCeilingTest, KeepsTheWorkingHeapAndTrimsWhatItCan) {
  platform::keep_freed_memory();
  constexpr size_t kMiB = size_t{1} << 20;
  // Heap blocks of 64 KiB, written to, that stay in use until the list goes.
  auto take = [](size_t bytes) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t done = 0; done < bytes; done += 64 * 1024) {
      blocks.emplace_back(new char[64 * 1024]);
      std::memset(blocks.back().get(), 1, 64 * 1024);
    }
    return blocks;
  };
  platform::MemoryCeiling ceiling;
  ceiling.settle();
  for (int request = 0; request < 3; ++request) {
    take(12 * kMiB);  // a frame's working heap, freed with the list
    EXPECT_FALSE(ceiling.check()) << "request " << request;
  }
  take(64 * kMiB);
  EXPECT_TRUE(ceiling.check());
  EXPECT_FALSE(ceiling.check());
  const auto held = take(64 * kMiB);
  EXPECT_TRUE(ceiling.check());
  take(12 * kMiB);
  EXPECT_FALSE(ceiling.check());
}
