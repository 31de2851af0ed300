#ifndef SUBJECT_WORKER_TESTING_VIDEO_SUITE_H_
#define SUBJECT_WORKER_TESTING_VIDEO_SUITE_H_

// What the video library's GoogleTest suites share: stand-ins for the worker's mask
// job, and a fixture with one clip for the whole suite and a private $TMPDIR per test,
// so that leftovers show.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "video/frame.h"
#include "video/pipeline.h"

namespace testing_video {

// The green channel of BGRA pixels: the stand-in worker's mask.
std::vector<uint8_t> green_of(const std::vector<uint8_t>& bgra);

// Masks each frame with its green channel, so every output frame can be checked byte
// for byte against the frame it came from. Records whether the frame files sit in a
// private folder (mode 0700), fails at call `fail_at` and sets `*cancel` at call
// `cancel_at` (1 for the first call; -1 never).
class GreenMasker : public video::Masker {
 public:
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t w,
            int64_t h) override;
  int calls = 0;
  int fail_at = -1;
  int cancel_at = -1;
  std::atomic<bool>* cancel = nullptr;
  bool private_folder = false;
};

// Every frame of a clip as the reader gives it, and the stand-in's mask of each.
struct Source {
  std::vector<video::Frame> frames;
  std::vector<std::vector<uint8_t>> masks;  // green_of(frame)
};
Source read_all(const std::string& path);

// Counts its calls and writes an all-zero mask.
class CountingMasker : public video::Masker {
 public:
  void mask(const std::string&, const std::string& mask_path, int64_t w,
            int64_t h) override;
  std::atomic<int> calls{0};
};

// One clip (make_clip's default) for the whole suite, and a private $TMPDIR per test.
class ClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  bool tmp_is_empty() const;
  // Files in the test folder other than `tmp` and the input clips (named "in-...").
  std::vector<std::string> leftovers() const;

  static testing_files::TempDir* clip_dir_;
  static std::string clip_;
  testing_files::TempDir dir_;
  std::string tmp_;
};

}  // namespace testing_video

#endif  // SUBJECT_WORKER_TESTING_VIDEO_SUITE_H_
