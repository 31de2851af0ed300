// The host side's base: the descriptor owner, the private folder and the frame and
// mask files of the frame exchange.

#include "client/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/file_descriptor.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"

namespace {

using subject_worker::FileDescriptor;
using subject_worker::PrivateFolder;
using testing_files::TempDir;

// F_GETFD just reads the descriptor's flags, so asking changes nothing; it fails once the number
// is closed. The answer holds while no later open has been given the same number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// matches neither 0700 nor 0600, so a missing file fails the check.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileDescriptorTest, OneOwnerClosesOnce) {
  FileDescriptor a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int fd = a.get();
  ASSERT_GE(fd, 0);
  FileDescriptor b(std::move(a));
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), fd);
  {
    FileDescriptor c;
    c = std::move(b);
    EXPECT_EQ(b.get(), -1);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));  // closed by the last owner, and only by it

  // A failed close says why, and the owner holds nothing afterwards.
  FileDescriptor stale(fd);
  // The number was closed above, and nothing may open a file in between: the kernel hands out the
  // lowest free number, so this close could then succeed on a stranger's file.
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.get(), -1);
  EXPECT_EQ(stale.close(), 0);
}

TEST(PrivateFolderTest, MadeForThisProcessAndRemovedWithItsFiles) {
  TempDir dir;
  std::string path;
  {
    PrivateFolder folder;
    ASSERT_EQ(folder.make(dir.path(), "test-"), 0);
    path = folder.path();
    EXPECT_EQ(path.compare(0, dir.path().size() + 6, dir.path() + "/test-"), 0) << path;
    EXPECT_EQ(mode_of(path), 0700u);
    // A folder with a file in it cannot be removed by a plain rmdir, so its contents have to go
    // first.
    testing_files::write_bytes(path + "/inside", "x");
    // Both owners end with this block, `moved` first; the emptied `folder` then has no path left
    // to remove.
    PrivateFolder moved(std::move(folder));
    EXPECT_EQ(folder.path(), "");
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(testing_files::exists(path));

  PrivateFolder nowhere;
  EXPECT_EQ(nowhere.make(dir.file("missing"), "test-"), ENOENT);
  EXPECT_EQ(nowhere.path(), "");
  // The name tried, for a message (mkdtemp may have filled in the six characters).
  EXPECT_EQ(nowhere.pattern().substr(0, nowhere.pattern().size() - 6),
            dir.file("missing") + "/test-");
}

TEST(FrameFilesTest, FramesGoOutWholeAndMasksComeBackExactly) {
  TempDir dir;
  const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(subject_worker::write_frame_file(dir.file("f.bgra"), frame.data(), 8), 0);
  EXPECT_EQ(testing_files::read_bytes(dir.file("f.bgra")),
            std::string(frame.begin(), frame.end()));
  EXPECT_EQ(mode_of(dir.file("f.bgra")), 0600u);
  EXPECT_EQ(subject_worker::write_frame_file(dir.file("none/f.bgra"), frame.data(), 8),
            ENOENT);

  // `expected` is the byte count asked for, `size` the file's length as reported. Asking for 7 of
  // 8 bytes still reports 8, so a caller finds a mismatch by comparing the two.
  struct Case {
    const char* name;
    size_t expected;
    int error;
    uint64_t size;
  } cases[] = {
      {"f.bgra", 8, 0, 8},
      {"f.bgra", 9, 0, 8},  // shorter than the frame: its length is told
      {"f.bgra", 7, 0, 8},
      {"missing.mask", 8, ENOENT, 0},
  };
  for (const Case& c : cases) {
    // Exactly as large as the count passed, so the row asking for 7 leaves no room for the file's
    // eighth byte.
    std::vector<uint8_t> mask(c.expected);
    const subject_worker::MaskFileRead read =
        subject_worker::read_mask_file(dir.file(c.name), mask.data(), c.expected);
    EXPECT_EQ(read.error, c.error) << c.name << " " << c.expected;
    EXPECT_EQ(read.size, c.size) << c.name << " " << c.expected;
    if (c.error == 0 && c.size == c.expected) {
      EXPECT_EQ(mask, frame);
    }
  }

  std::string bytes = "kept ";
  EXPECT_EQ(subject_worker::read_whole_file(dir.file("f.bgra"), bytes), 0);
  // The file is appended to what the string held: 5 bytes of "kept " and 8 of the frame.
  EXPECT_EQ(bytes.size(), 13u);
  EXPECT_EQ(subject_worker::read_whole_file(dir.file("missing"), bytes), ENOENT);
}

}  // namespace
