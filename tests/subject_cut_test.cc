// subject-cut as a user runs it: real photos through the real worker, checked by its
// outputs, what it prints and its exit status.

#include <gtest/gtest.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_signals.h"
#include "testing/png_checks.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"

namespace {

using testing_files::exists;
using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;
using testing_process::Ran;

// Runs subject-cut with `args` (shell words) in `dir`, stdout and stderr to files, so
// stdout is not a terminal.
// `prefix` is shell code run first, in the same shell (a ulimit, for one).
Ran subject_cut(const TempDir& dir, const std::string& args,
                const std::string& prefix = "") {
  return testing_process::run_shell(dir.path(),
                                    prefix + "'" SW_SUBJECT_CUT_PATH "' " + args);
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::uint32_t be32(const std::string& bytes, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A PNG's width, height and colour type (0 grey, 6 RGBA) from its header.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int colour = -1;
};

PngHeader png_header(const std::string& path) {
  std::string bytes = read_bytes(path);
  if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return {};
  return {be32(bytes, 16), be32(bytes, 20), static_cast<unsigned char>(bytes[25])};
}

void copy_photo(const TempDir& dir, const std::string& name, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(dir.file(to)).parent_path());
  write_bytes(dir.file(to), read_bytes(testing_files::photo(name)));
}

TEST(SubjectCutTest, FolderWithEveryKindOfOutcome) {
  TempDir dir;
  copy_photo(dir, "chelsea.png", "in/cats/chelsea.png");
  copy_photo(dir, "coffee.png", "in/coffee.png");
  copy_photo(dir, "grass.png", "in/grass.png");
  write_bytes(dir.file("in/notes.txt"), "not a picture\n");
  write_bytes(dir.file("in/broken.jpg"), "not a picture either\n");
  // An output the worker cannot write: a folder stands where the PNG would go.
  std::filesystem::create_directories(dir.file("out/coffee.png"));

  Ran run = subject_cut(dir, "in -o out --force -j 2");
  EXPECT_EQ(run.status, 1) << run.out << run.err;

  PngHeader cat = png_header(dir.file("out/cats/chelsea.png"));
  EXPECT_EQ(cat.width, 451u);
  EXPECT_EQ(cat.height, 300u);
  EXPECT_EQ(cat.colour, 6);
  EXPECT_TRUE(testing_png::is_cutout_of(dir.file("out/cats/chelsea.png"),
                                        dir.file("in/cats/chelsea.png")));
  testing_png::Picture rgba;
  ASSERT_TRUE(testing_png::decode(dir.file("out/cats/chelsea.png"), 4, &rgba));
  EXPECT_TRUE(testing_png::is_chelsea_mask(testing_png::alpha_of(rgba)));
  EXPECT_FALSE(exists(dir.file("out/grass.png")));
  EXPECT_FALSE(exists(dir.file("out/broken.png")));
  EXPECT_FALSE(exists(dir.file("out/notes.png")));

  EXPECT_TRUE(has(run.out, "skipped (not a picture): in/notes.txt\n")) << run.out;
  EXPECT_TRUE(has(run.out, "in/cats/chelsea.png -> out/cats/chelsea.png (451x300)\n"))
      << run.out;
  EXPECT_TRUE(has(run.out, "in/grass.png: no subject found, nothing written\n"))
      << run.out;
  EXPECT_TRUE(
      has(run.out, "1 cut out, 1 with no subject, 2 failed, 1 skipped (not pictures)"))
      << run.out;
  EXPECT_TRUE(has(run.err, "subject-cut: in/broken.jpg: Could not open this image.\n"))
      << run.err;
  EXPECT_TRUE(has(run.err, "subject-cut: in/coffee.png: ")) << run.err;
  // Each failure once, when it happens; the summary counts them.
  EXPECT_EQ(run.err.find("in/broken.jpg"), run.err.rfind("in/broken.jpg")) << run.err;
  // The folder in the way of coffee's output is left as it was.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("out/coffee.png")));
}

TEST(SubjectCutTest, OutputsAreNeverTakenWithoutLeave) {
  TempDir dir;
  copy_photo(dir, "chelsea.png", "in/chelsea.png");
  const std::string photo = read_bytes(dir.file("in/chelsea.png"));
  write_bytes(dir.file("taken.png"), "keep me");

  Ran onto_input = subject_cut(dir, "in/chelsea.png -o in/chelsea.png --force");
  EXPECT_EQ(onto_input.status, 2);
  EXPECT_TRUE(has(onto_input.err, "in/chelsea.png: the output would replace the input"))
      << onto_input.err;
  EXPECT_EQ(read_bytes(dir.file("in/chelsea.png")), photo);

  Ran onto_output = subject_cut(dir, "in/chelsea.png -o taken.png");
  EXPECT_EQ(onto_output.status, 2);
  EXPECT_TRUE(has(onto_output.err, "taken.png exists; --force replaces it"))
      << onto_output.err;
  EXPECT_EQ(read_bytes(dir.file("taken.png")), "keep me");

  // Replaced with --force: whole, while a reader holding the old file keeps it.
  const int held = ::open(dir.file("taken.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  Ran forced = subject_cut(dir, "in/chelsea.png -o taken.png --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(png_header(dir.file("taken.png")).width, 451u);
  EXPECT_TRUE(testing_png::is_cutout_of(dir.file("taken.png"), dir.file("in/chelsea.png")));
  char old_bytes[16] = {};
  EXPECT_EQ(::pread(held, old_bytes, sizeof old_bytes, 0), 7);
  EXPECT_EQ(std::string(old_bytes), "keep me");
  ::close(held);

  // A mask that exists is kept the same way.
  write_bytes(dir.file("taken-mask.png"), "keep me");
  Ran mask = subject_cut(dir, "--mask in/chelsea.png -o taken-mask.png");
  EXPECT_EQ(mask.status, 2);
  EXPECT_TRUE(has(mask.err, "taken-mask.png exists; --force replaces it")) << mask.err;
  EXPECT_EQ(read_bytes(dir.file("taken-mask.png")), "keep me");
  write_bytes(dir.file("taken.mask"), "keep me");
  write_bytes(dir.file("frame.bgra"), std::string(64 * 48 * 4, '\0'));
  Ran frame = subject_cut(dir, "--frame frame.bgra --size 64x48 -o taken.mask");
  EXPECT_EQ(frame.status, 2);
  EXPECT_TRUE(has(frame.err, "taken.mask exists; --force replaces it")) << frame.err;
  EXPECT_EQ(read_bytes(dir.file("taken.mask")), "keep me");
}

// A failure part-way through writing (here the file-size limit, which the worker and
// subject-cut inherit) leaves an older output byte for byte, for each kind of output.
TEST(SubjectCutTest, FailureWhileWritingLeavesTheOldOutput) {
  TempDir dir;
  copy_photo(dir, "chelsea.png", "chelsea.png");
  const std::vector<uint8_t> frame = testing_png::bgra_frame_of(dir.file("chelsea.png"));
  write_bytes(dir.file("chelsea.bgra"), std::string(frame.begin(), frame.end()));
  const std::string old_bytes(2000, 'o');
  // (The cut-out is the worker's own file, held to this in pipes_test.)
  for (const char* args :
       {"--mask chelsea.png -o out.png", "--frame chelsea.bgra --size 451x300 -o out.png"}) {
    SCOPED_TRACE(args);
    write_bytes(dir.file("out.png"), old_bytes);
    // 3000 bytes: more than the old file, far less than any of the outputs.
    Ran run = subject_cut(dir, std::string("--force ") + args, "ulimit -f 6; ");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "File too large: " + dir.file("out.png") + "\n")) << run.err;
    EXPECT_FALSE(has(run.err, ".part-")) << run.err;  // the user's name, not ours
    EXPECT_TRUE(read_bytes(dir.file("out.png")) == old_bytes) << "out.png was changed";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "chelsea.png" || name == "chelsea.bgra" || name == "out.png" ||
                  name == ".out" || name == ".err")
          << "left behind: " << name;
    }
  }
}

TEST(SubjectCutTest, MaskPngAndRawFrame) {
  TempDir dir;
  // A photo whose subject is known: the mask is in the right places, and the mask of
  // the same pixels sent as a raw frame is the same bytes.
  copy_photo(dir, "chelsea.png", "chelsea.png");
  Ran mask = subject_cut(dir, "--mask chelsea.png -o mask.png");
  EXPECT_EQ(mask.status, 0) << mask.err;
  PngHeader header = png_header(dir.file("mask.png"));
  EXPECT_EQ(header.width, 451u);
  EXPECT_EQ(header.height, 300u);
  EXPECT_EQ(header.colour, 0);  // greyscale
  EXPECT_TRUE(has(mask.out, "1 masked, 0 with no subject, 0 failed")) << mask.out;
  testing_png::Picture grey;
  ASSERT_TRUE(testing_png::decode(dir.file("mask.png"), 1, &grey));
  EXPECT_TRUE(testing_png::is_chelsea_mask(grey.pixels));

  const std::vector<uint8_t> bgra = testing_png::bgra_frame_of(dir.file("chelsea.png"));
  write_bytes(dir.file("chelsea.bgra"), std::string(bgra.begin(), bgra.end()));
  Ran chelsea_frame =
      subject_cut(dir, "--frame chelsea.bgra --size 451x300 -o chelsea.mask");
  ASSERT_EQ(chelsea_frame.status, 0) << chelsea_frame.err;
  const std::string raw = read_bytes(dir.file("chelsea.mask"));
  EXPECT_TRUE(std::vector<uint8_t>(raw.begin(), raw.end()) == grey.pixels);

  write_bytes(dir.file("frame.bgra"), std::string(64 * 48 * 4, '\0'));
  Ran frame = subject_cut(dir, "--frame frame.bgra --size 64x48 -o frame.mask");
  EXPECT_EQ(frame.status, 0) << frame.err;
  EXPECT_EQ(read_bytes(dir.file("frame.mask")), std::string(64 * 48, '\0'));

  Ran short_frame = subject_cut(dir, "--frame frame.bgra --size 64x49 -o short.mask");
  EXPECT_EQ(short_frame.status, 1);
  EXPECT_TRUE(has(short_frame.err, "subject-cut: frame.bgra: Bad video frame.\n"))
      << short_frame.err;
  EXPECT_FALSE(exists(dir.file("short.mask")));
}

TEST(SubjectCutTest, ProgressBarOnATerminal) {
  TempDir dir;
  copy_photo(dir, "coffee.png", "in/coffee.png");
  copy_photo(dir, "grass.png", "in/grass.png");
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) == 0)
      ::execl(SW_SUBJECT_CUT_PATH, "subject-cut", "in", "-o", "out", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(testing_process::is_child(pid));
  std::string shown;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(terminal, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) shown.append(chunk, static_cast<size_t>(n));
  ::close(terminal);
  int status = 0;
  ASSERT_TRUE(testing_process::reap_child(pid, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << shown;

  EXPECT_TRUE(has(shown, "\r[")) << shown;     // a bar, redrawn in place
  EXPECT_TRUE(has(shown, "] 1/2 ")) << shown;  // done/total
  EXPECT_TRUE(has(shown, "/s  0:")) << shown;  // rate and time left
  EXPECT_TRUE(has(shown, "in/grass.png: no subject found")) << shown;
  EXPECT_TRUE(has(shown, "1 cut out, 1 with no subject, 0 failed")) << shown;
  EXPECT_FALSE(has(shown, "in/coffee.png -> out/coffee.png")) << shown;  // no plain lines
}

TEST(SubjectCutTest, CommandLine) {
  TempDir dir;
  struct Case {
    const char* args;
    int status;
    const char* out;  // part of stdout
    const char* err;  // part of stderr
  };
  // nullptr: the stream must be empty.
  const Case kCases[] = {
      {"--help", 0, "no subject", nullptr},
      {"--version", 0, "subject-cut " SW_VERSION "\n", nullptr},
      {"", 2, nullptr, "subject-cut: no pictures given\nTry 'subject-cut --help'.\n"},
      {"a.jpg", 2, nullptr, "no output given"},
      {"--frame f.bgra -o m", 2, nullptr, "--frame needs --size WxH"},
      {"--frame f.bgra --size 12 -o m", 2, nullptr, "--size wants WIDTHxHEIGHT"},
      {"-j 0 a.jpg -o b.png", 2, nullptr, "-j wants a number of workers"},
      {"--bogus", 2, nullptr, "unknown option --bogus"},
      {"missing.jpg -o out.png", 1, "0 cut out, 0 with no subject, 1 failed",
       "subject-cut: missing.jpg: No such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    Ran run = subject_cut(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out == nullptr) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_TRUE(has(run.out, c.out)) << run.out;
    }
    if (c.err == nullptr) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(has(run.err, c.err)) << run.err;
    }
  }
  // --version prints exactly one line.
  EXPECT_EQ(subject_cut(dir, "--version").out, "subject-cut " SW_VERSION "\n");
}

}  // namespace
