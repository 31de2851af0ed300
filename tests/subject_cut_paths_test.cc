// subject-cut on paths that the file system answers with errors: links that point to
// themselves or to nothing, names too long, names full of control characters, and a
// video among several inputs. A stand-in worker (a short Python script) "cuts out" any
// regular file by writing "cut" to the output, so no model runs. Every run ends
// normally with its summary; nothing aborts.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_files::TempDir;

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

struct Ran {
  int status = -1;  // -1: did not exit normally (a signal, an abort)
  std::string out;
  std::string err;
};

class SubjectCutPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = dir_.file("stand-in");
    testing_files::write_bytes(worker_, kStandIn);
    ::chmod(worker_.c_str(), 0755);
  }

  // Runs subject-cut in the test folder with `args` (shell words).
  Ran run(const std::string& args) {
    const std::string command = "cd '" + dir_.path() + "' && '" SW_SUBJECT_CUT_PATH
                                "' --worker '" + worker_ + "' " + args +
                                " >.out 2>.err </dev/null";
    const int status = std::system(command.c_str());
    Ran ran;
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = testing_files::read_bytes(dir_.file(".out"));
    ran.err = testing_files::read_bytes(dir_.file(".err"));
    return ran;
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
      {"loop.png/", 1, "a.jpg: cannot make the folder loop.png: Too many levels"},
      {long_name + "/x.png", 1,
       "a.jpg: cannot make the folder " + long_name + ": File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Ran ran = run("a.jpg -o '" + c.output + "'");
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("subject-cut: a.jpg: "));
    EXPECT_THAT(ran.err, HasSubstr(c.error));
    if (c.status == 1) {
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
