// subject-cut on paths that the file system answers with errors: links that point to
// themselves or to nothing, names too long, names full of control characters, and a
// video among several inputs. A stand-in worker (a short Python script) "cuts out" any
// regular file by writing "cut" to the output, so no model runs. Every run ends
// normally with its summary; nothing aborts.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_files::TempDir;
using testing_process::Ran;

constexpr char kStandIn[] = R"py(#!/usr/bin/env python3
import json, os, sys
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    reply = {"id": request["id"]}
    try:
        if not os.path.isfile(request["input"]):
            raise OSError("Could not open this image.")
        with open(request["output"], "w") as out:
            out.write("cut")
        reply.update(ok=True, width=3, height=2)
    except OSError as e:
        reply.update(ok=False, error=str(e))
    print(json.dumps(reply), flush=True)
)py";

// For videos: masks of random bytes (which FFV1 cannot shrink), one line in
// `requests` for each.
constexpr char kNoisyMasks[] = R"py(#!/usr/bin/env python3
import json, os, sys
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    request = json.loads(line)
    with open(os.path.join(os.path.dirname(sys.argv[0]), "requests"), "a") as log:
        log.write("mask\n")
    with open(request["output"], "wb") as out:
        out.write(os.urandom(request["w"] * request["h"]))
    print(json.dumps({"id": request["id"], "ok": True}), flush=True)
)py";

class SubjectCutPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = dir_.file("stand-in");
    testing_process::write_executable(worker_, kStandIn);
  }

  // Runs subject-cut in the test folder with `args` (shell words), after `before`.
  Ran run(const std::string& args, const std::string& before = "") {
    return testing_process::run_shell(dir_.path(), before + "'" + SW_SUBJECT_CUT_PATH
                                      "' --worker '" + worker_ + "' " + args);
  }

  TempDir dir_;
  std::string worker_;
};

TEST_F(SubjectCutPathsTest, BrokenLinksAndLongNamesFailAloneAndTheRunGoesOn) {
  fs::create_directory(dir_.file("in"));
  testing_files::write_bytes(dir_.file("in/a.jpg"), "a photo");
  fs::create_symlink("loop.jpg", dir_.file("in/loop.jpg"));
  fs::create_symlink("nowhere.jpg", dir_.file("in/gone.jpg"));
  fs::create_symlink("loop-dir", dir_.file("in/loop-dir"));  // no picture name
  const std::string long_name(296, 'n');

  // The folder, and each bad path given directly.
  Ran ran = run("in in/loop.jpg in/gone.jpg " + long_name + ".jpg -o out");
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(testing_files::read_bytes(dir_.file("out/a.png")), "cut");
  EXPECT_THAT(ran.out, HasSubstr("1 cut out, 0 with no subject, 5 failed, 1 skipped"));
  EXPECT_THAT(ran.err, HasSubstr("in/loop.jpg: Too many levels of symbolic links"));
  EXPECT_THAT(ran.err, HasSubstr("in/gone.jpg: No such file or directory"));
  EXPECT_THAT(ran.err, HasSubstr(long_name + ".jpg: File name too long"));
  // In the folder, the links are planned as files and fail at the worker.
  EXPECT_THAT(ran.err, HasSubstr("in/loop.jpg: Could not open this image."));
  EXPECT_THAT(ran.err, HasSubstr("in/gone.jpg: Could not open this image."));
}

TEST_F(SubjectCutPathsTest, OutputsThatCannotBeMadeFailAlone) {
  testing_files::write_bytes(dir_.file("a.jpg"), "a photo");
  fs::create_symlink("loop.png", dir_.file("loop.png"));
  const std::string long_name(296, 'o');
  struct Case {
    std::string output;
    int status;
    std::string error;
  } cases[] = {
      // The stand-in's own words ("[Errno 40] ...: '/tmp/.../loop.png'").
      {"loop.png", 1, "Too many levels of symbolic links: '" + dir_.file("loop.png")},
      {long_name + ".png", 1, "File name too long: '" + dir_.file(long_name)},
      // A name with a slash asks for a folder: what stands there is refused before
      // any work.
      {"loop.png/", 2, "-o loop.png/ is not a folder"},
      {long_name + "/x.png", 1, "a.jpg: " + long_name + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Ran ran = run("a.jpg -o '" + c.output + "'");
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.error));
    if (c.status == 1) {
      EXPECT_THAT(ran.err, HasSubstr("subject-cut: a.jpg: "));
      EXPECT_THAT(ran.out, HasSubstr("0 cut out, 0 with no subject, 1 failed"));
    }
  }
}

TEST_F(SubjectCutPathsTest, ControlCharactersInNamesArePrintedEscaped) {
  fs::create_directory(dir_.file("in"));
  // ESC, newline, U+009B (a C1 control in UTF-8) and a backslash.
  const std::string name = "red\x1b[31m\nline\xc2\x9b\\";
  testing_files::write_bytes(dir_.file("in/" + name + ".jpg"), "a photo");
  // BEL, and a byte that is not UTF-8 at all.
  testing_files::write_bytes(dir_.file("in/\x1b]0;title\x07\x9b.txt"), "notes");
  Ran ran = run("in -o out");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("in/red\\x1b[31m\\nline\\u009b\\\\.jpg -> "
                                 "out/red\\x1b[31m\\nline\\u009b\\\\.png (3x2)"));
  EXPECT_THAT(ran.out,
              HasSubstr("skipped (not a picture): in/\\x1b]0;title\\x07\\x9b.txt"));
  EXPECT_EQ(testing_files::read_bytes(dir_.file("out/" + name + ".png")), "cut");
  for (const std::string* text : {&ran.out, &ran.err}) {
    EXPECT_THAT(*text, Not(HasSubstr("\x1b"))) << *text;
    EXPECT_THAT(*text, Not(HasSubstr("\x07")));
    EXPECT_THAT(*text, Not(HasSubstr("\x9b")));
  }
}

TEST_F(SubjectCutPathsTest, AVideoAmongSeveralInputsIsRefusedBeforeAnyWork) {
  testing_files::write_bytes(dir_.file("a.jpg"), "a photo");
  for (const char* inputs : {"a.mp4 b.mkv", "a.jpg b.mkv"}) {
    SCOPED_TRACE(inputs);
    Ran ran = run(std::string(inputs) + " -o out.mkv");
    EXPECT_EQ(ran.status, 2);
    EXPECT_THAT(ran.err, HasSubstr("one video at a time, and no other input with it"));
    EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
  }
}

}  // namespace

namespace {

// A full disk, as the file size limit makes it: writes past 32 KiB fail (EFBIG, with
// SIGXFSZ ignored). The cut stops at the first failed write, long before the end of
// the 300-frame clip, and the error names the output.
TEST_F(SubjectCutPathsTest, AFullDiskStopsAVideoAtTheFirstFailedWrite) {
  testing_video::ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.durations_ms.assign(300, 40);
  spec.audio = false;
  testing_video::make_clip(dir_.file("clip.mp4"), spec);
  testing_files::write_bytes(worker_, kNoisyMasks);
  fs::create_directory(dir_.file("tmp"));

  Ran ran = run("clip.mp4 -o out.mkv", "trap '' XFSZ; ulimit -f 64; TMPDIR=tmp ");
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("subject-cut: out.mkv: cannot write the video (File too large)"));
  EXPECT_THAT(ran.err, Not(HasSubstr(".part")));
  const std::string requests = testing_files::read_bytes(dir_.file("requests"));
  const auto masks = std::count(requests.begin(), requests.end(), '\n');
  EXPECT_GT(masks, 0);
  // FFmpeg writes the output in blocks of up to 224 KiB (about 65 of these frames).
  EXPECT_LT(masks, 120) << "the cut went on after the disk was full";
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("out.mkv")));
  }
  EXPECT_TRUE(fs::is_empty(dir_.file("tmp")));
}

}  // namespace

namespace {

// A video that cannot be read to an end, or cannot be opened without waiting, never
// holds subject-cut: a FIFO is refused at once, and SIGTERM ends a read through 1 TB
// of zeros after a short clip (the MPEG-PS demuxer scans it all for a start code).
// `timeout` ends the run if it hangs (status 124 or 137).
TEST_F(SubjectCutPathsTest, NoVideoInputHoldsTheRun) {
  testing_files::write_bytes(worker_, kNoisyMasks);
  fs::create_directory(dir_.file("tmp"));
  ASSERT_EQ(::mkfifo(dir_.file("fifo.mkv").c_str(), 0600), 0);
  testing_video::ClipSpec spec;
  spec.width = 64;
  spec.height = 48;
  spec.audio = false;
  spec.container = "mpeg";
  testing_video::make_clip(dir_.file("endless.mpg"), spec);
  ASSERT_EQ(::truncate(dir_.file("endless.mpg").c_str(), off_t{1} << 40), 0);
  struct Case {
    const char* input;
    const char* timeout;  // the signal, and after how long
    int status;
    const char* error;
  } cases[] = {
      {"fifo.mkv", "-s KILL 20", 1,
       "subject-cut: fifo.mkv: not a regular file; only video files are read"},
      {"endless.mpg", "-k 20 --preserve-status -s TERM 2", 130,
       "subject-cut: interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Ran ran = run(std::string(c.input) + " -o out.mkv",
                  std::string("TMPDIR=tmp timeout ") + c.timeout + " ");
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
    EXPECT_TRUE(fs::is_empty(dir_.file("tmp")));
  }
}

}  // namespace
