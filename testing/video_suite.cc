#include "testing/video_suite.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/video_fixture.h"
#include "video/reader.h"

namespace testing_video {

namespace fs = std::filesystem;

std::vector<uint8_t> green_of(const std::vector<uint8_t>& bgra) {
  std::vector<uint8_t> mask(bgra.size() / 4);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = bgra[i * 4 + 1];
  return mask;
}

void GreenMasker::mask(const std::string& frame_path, const std::string& mask_path,
                       int64_t w, int64_t h) {
  struct stat st;
  ASSERT_EQ(::stat(fs::path(frame_path).parent_path().c_str(), &st), 0);
  private_folder = (st.st_mode & 0777) == 0700;
  if (++calls == fail_at) throw std::runtime_error("the worker died");
  if (calls == cancel_at) cancel->store(true);
  const std::string bytes = testing_files::read_bytes(frame_path);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), w * h * 4);
  const std::vector<uint8_t> mask =
      green_of(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  testing_files::write_bytes(mask_path, std::string(mask.begin(), mask.end()));
}

void CountingMasker::mask(const std::string&, const std::string& mask_path, int64_t w,
                          int64_t h) {
  ++calls;
  testing_files::write_bytes(mask_path, std::string(static_cast<size_t>(w * h), '\0'));
}

Source read_all(const std::string& path) {
  Source source;
  video::Reader reader(path);
  video::Frame frame;
  while (reader.next(frame)) {
    source.masks.push_back(green_of(frame.bgra));
    frame.audio.reset();
    source.frames.push_back(frame);
  }
  return source;
}

testing_files::TempDir* ClipTest::clip_dir_ = nullptr;
std::string ClipTest::clip_;

void ClipTest::SetUpTestSuite() {
  clip_dir_ = new testing_files::TempDir;
  clip_ = clip_dir_->file("clip.mp4");
  make_clip(clip_);
}

void ClipTest::TearDownTestSuite() {
  delete clip_dir_;
  clip_dir_ = nullptr;
}

void ClipTest::SetUp() {
  tmp_ = dir_.file("tmp");
  fs::create_directory(tmp_);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
}

void ClipTest::TearDown() { ::unsetenv("TMPDIR"); }

bool ClipTest::tmp_is_empty() const { return fs::is_empty(tmp_); }

std::vector<std::string> ClipTest::leftovers() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "tmp" && name.rfind("in-", 0) != 0) names.push_back(name);
  }
  return names;
}

}  // namespace testing_video
