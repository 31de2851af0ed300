// subject-cut as a user runs it: real photos through the real worker, checked by its
// outputs, what it prints and its exit status.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/child_signals.h"
#include "testing/test_files.h"

namespace {

using testing_files::exists;
using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs subject-cut with `args` (shell words) in `dir`, stdout and stderr to files, so
// stdout is not a terminal.
Ran subject_cut(const TempDir& dir, const std::string& args) {
  std::string command = "cd '" + dir.path() + "' && '" SW_SUBJECT_CUT_PATH "' " + args +
                        " >.out 2>.err </dev/null";
  int status = std::system(command.c_str());
  Ran run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_bytes(dir.file(".out"));
  run.err = read_bytes(dir.file(".err"));
  return run;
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
}

TEST(SubjectCutTest, OutputsAreNeverTakenWithoutLeave) {
  TempDir dir;
  copy_photo(dir, "chelsea.png", "in/chelsea.png");
  const std::string photo = read_bytes(dir.file("in/chelsea.png"));
  write_bytes(dir.file("taken.png"), "keep me");

  Ran onto_input = subject_cut(dir, "in/chelsea.png -o in/chelsea.png --force");
  EXPECT_EQ(onto_input.status, 1);
  EXPECT_TRUE(has(onto_input.err, "in/chelsea.png: the output would replace the input"))
      << onto_input.err;
  EXPECT_EQ(read_bytes(dir.file("in/chelsea.png")), photo);

  Ran onto_output = subject_cut(dir, "in/chelsea.png -o taken.png");
  EXPECT_EQ(onto_output.status, 1);
  EXPECT_TRUE(has(onto_output.err, "taken.png exists; --force replaces it"))
      << onto_output.err;
  EXPECT_EQ(read_bytes(dir.file("taken.png")), "keep me");

  Ran forced = subject_cut(dir, "in/chelsea.png -o taken.png --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(png_header(dir.file("taken.png")).width, 451u);
}

TEST(SubjectCutTest, MaskPngAndRawFrame) {
  TempDir dir;
  copy_photo(dir, "coffee.png", "coffee.png");
  Ran mask = subject_cut(dir, "--mask coffee.png -o mask.png");
  EXPECT_EQ(mask.status, 0) << mask.err;
  PngHeader header = png_header(dir.file("mask.png"));
  EXPECT_EQ(header.width, 600u);
  EXPECT_EQ(header.height, 400u);
  EXPECT_EQ(header.colour, 0);  // greyscale
  EXPECT_TRUE(has(mask.out, "1 masked, 0 with no subject, 0 failed")) << mask.out;

  write_bytes(dir.file("frame.bgra"), std::string(64 * 48 * 4, '\0'));
  Ran frame = subject_cut(dir, "--frame frame.bgra --size 64x48 -o frame.mask");
  EXPECT_EQ(frame.status, 0) << frame.err;
  EXPECT_EQ(read_bytes(dir.file("frame.mask")), std::string(64 * 48, '\0'));

  Ran short_frame = subject_cut(dir, "--frame frame.bgra --size 64x49 -o short.mask");
  EXPECT_EQ(short_frame.status, 1);
  EXPECT_TRUE(has(short_frame.err, "subject-cut: frame.bgra: Bad video frame.\n"))
      << short_frame.err;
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
  const Case kCases[] = {
      {"--help", 0, "no subject", ""},
      {"--version", 0, "subject-cut " SW_VERSION "\n", ""},
      {"", 2, "", "subject-cut: no pictures given\nTry 'subject-cut --help'.\n"},
      {"a.jpg", 2, "", "no output given"},
      {"--frame f.bgra -o m", 2, "", "--frame needs --size WxH"},
      {"--frame f.bgra --size 12 -o m", 2, "", "--size wants WIDTHxHEIGHT"},
      {"-j 0 a.jpg -o b.png", 2, "", "-j wants a number of workers"},
      {"--bogus", 2, "", "unknown option --bogus"},
      {"missing.jpg -o out.png", 1, "",
       "subject-cut: missing.jpg: No such file or directory"},
  };
  for (const Case& c : kCases) {
    Ran run = subject_cut(dir, c.args);
    EXPECT_EQ(run.status, c.status) << c.args;
    EXPECT_TRUE(has(run.out, c.out)) << c.args << ": " << run.out;
    EXPECT_TRUE(has(run.err, c.err)) << c.args << ": " << run.err;
  }
}

}  // namespace
