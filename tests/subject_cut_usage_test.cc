// subject-cut on a day's work, against a stand-in worker whose "cut-out" is its input
// copied, so that every byte of an output can be predicted: output formats and
// backgrounds, the mask's threshold and feather, trailing slashes, outputs checked
// before the work, reruns, the terminal's progress line with a message and Ctrl-C,
// standard input and output, and a watched folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "testing/child_signals.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_files::exists;
using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;
using testing_process::Ran;

// Answers a cut by copying its input to its output (the inputs are RGBA PNGs), with
// the PNG's size. Inputs named grass* have no subject, bad* fail, hold* wait until
// the process is interrupted, wait* take 3 s. Every request's input name is appended to
// `requests` beside the script.
constexpr char kStandIn[] = R"py(#!/usr/bin/env python3
import json, os, shutil, struct, sys, time
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests")
print('{"ready":true}', flush=True)
for line in sys.stdin:
    r = json.loads(line)
    name = os.path.basename(r["input"])
    with open(log, "a") as f:
        f.write(name + "\n")
    if name.startswith("hold"):
        time.sleep(120)
    if name.startswith("wait"):
        time.sleep(3)
    if name.startswith("grass"):
        reply = {"id": r["id"], "ok": False, "error": "No subject found in this photo."}
    elif name.startswith("bad"):
        reply = {"id": r["id"], "ok": False, "error": "stand-in refused"}
    else:
        shutil.copyfile(r["input"], r["output"])
        with open(r["input"], "rb") as f:
            w, h = struct.unpack(">II", f.read(24)[16:24])
        reply = {"id": r["id"], "ok": True, "width": w, "height": h}
    print(json.dumps(reply), flush=True)
)py";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A folder with the stand-in worker in tools/ and the work in its root.
class Workspace {
 public:
  Workspace() {
    fs::create_directory(dir_.file("tools"));
    testing_process::write_executable(dir_.file("tools/worker"), kStandIn);
  }
  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string requests() const {
    return exists(file("tools/requests")) ? read_bytes(file("tools/requests")) : "";
  }
  void forget_requests() const { fs::remove(file("tools/requests")); }
  std::string worker_option() const { return "--worker '" + file("tools/worker") + "' "; }

  // subject-cut `args` (shell words) in the folder, stdout and stderr to files.
  Ran run(const std::string& args, const std::string& redirect = "</dev/null") const {
    return testing_process::run_shell(
        dir_.path(), "'" SW_SUBJECT_CUT_PATH "' " + worker_option() + args, redirect);
  }

 private:
  TempDir dir_;
};

struct Rgba {
  int width, height;
  std::vector<uint8_t> bytes;  // R, G, B, A
};

// Row y, column x: colour (200, 100, 50) with alpha x (a ramp 0..255) on a 256 x 2
// picture; or, on a 32 x 32 one, an opaque square from 8 to 23.
Rgba ramp() {
  Rgba p{256, 2, {}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 256; ++x) p.bytes.insert(p.bytes.end(), {200, 100, 50, uint8_t(x)});
  return p;
}

Rgba square() {
  Rgba p{32, 32, {}};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool in = x >= 8 && x < 24 && y >= 8 && y < 24;
      p.bytes.insert(p.bytes.end(), {uint8_t(in ? 10 : 0), uint8_t(in ? 20 : 0),
                                     uint8_t(in ? 30 : 0), uint8_t(in ? 255 : 0)});
    }
  return p;
}

void save_png(const Rgba& p, const std::string& path) {
  vips::VImage::new_from_memory(const_cast<uint8_t*>(p.bytes.data()), p.bytes.size(),
                                p.width, p.height, 4, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .pngsave(path.c_str());
}

struct Loaded {
  int width = 0, height = 0, bands = 0;
  std::string loader;
  std::vector<uint8_t> bytes;
};

Loaded load(const std::string& path) {
  vips::VImage image = vips::VImage::new_from_file(path.c_str());
  Loaded l{image.width(), image.height(), image.bands(), image.get_string("vips-loader"), {}};
  size_t size = 0;
  void* raw = image.write_to_memory(&size);
  l.bytes.assign(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + size);
  g_free(raw);
  return l;
}

class SubjectCutUsageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(VIPS_INIT("subject_cut_usage_test"), 0);
    vips_cache_set_max(0);  // a file written again under one name is read again
  }
};

// Every output format, with and without a background, and names refused before any
// work. The expected bytes are computed here from the ramp's straight alpha.
TEST_F(SubjectCutUsageTest, OutputFormatFollowsTheName) {
  Workspace w;
  save_png(ramp(), w.file("ramp.png"));
  const std::string input = read_bytes(w.file("ramp.png"));
  enum Expect { kSame, kRgba, kRgbOver, kGrey, kRefused };
  struct Case {
    const char* args;
    const char* output;
    const char* loader;  // "" when refused
    Expect expect;
    int background;    // for kRgbOver
    int tolerance;     // lossy formats
    const char* message;  // part of stderr when refused
  } kCases[] = {
      {"-o a.png", "a.png", "pngload", kSame, 0, 0, ""},
      {"-o noext", "noext", "pngload", kSame, 0, 0, ""},
      {"-o a.webp", "a.webp", "webpload", kRgba, 0, 0, ""},
      {"-o a.PNG --bg white", "a.PNG", "pngload", kRgbOver, 0xffffff, 1, ""},
      {"-o a.webp --bg '#ff0000'", "a.webp", "webpload", kRgbOver, 0xff0000, 1, ""},
      {"-o a.jpg --bg '#0f0'", "a.jpg", "jpegload", kRgbOver, 0x00ff00, 12, ""},
      {"-o a.jpeg --bg black", "a.jpeg", "jpegload", kRgbOver, 0x000000, 12, ""},
      {"--mask -o m.png", "m.png", "pngload", kGrey, 0, 0, ""},
      {"--mask -o m.webp", "m.webp", "webpload", kGrey, 0, 0, ""},
      {"-o a.jpg", "a.jpg", "", kRefused, 0, 0, "JPEG cannot hold a transparent background"},
      {"--mask --bg white -o m.jpg", "m.jpg", "", kRefused, 0, 0, "a mask is written as .png or .webp"},
      {"-o still.mkv", "still.mkv", "", kRefused, 0, 0, "-o still.mkv: subject-cut writes photos as .png, .webp or .jpg"},
      {"-o a.gif", "a.gif", "", kRefused, 0, 0, "writes photos as"},
      {"--bg nocolour -o a.png", "a.png", "", kRefused, 0, 0, "--bg wants a colour"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    w.forget_requests();
    Ran ran = w.run(std::string("ramp.png ") + c.args);
    if (c.expect == kRefused) {
      EXPECT_EQ(ran.status, 2);
      EXPECT_TRUE(has(ran.err, c.message)) << ran.err;
      EXPECT_FALSE(exists(w.file(c.output)));
      EXPECT_EQ(w.requests(), "");  // refused before any work
      continue;
    }
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.rfind(std::string("ramp.png -> ") + c.output + " (256x2)\n1 " +
                                (c.expect == kGrey ? "masked" : "cut out") +
                                ", 0 with no subject, 0 failed in 0:",
                            0),
              0u)
        << ran.out;
    if (c.expect == kSame) {
      EXPECT_EQ(read_bytes(w.file(c.output)), input);
    }
    Loaded got = load(w.file(c.output));
    EXPECT_EQ(got.loader, c.loader);
    EXPECT_EQ(got.width, 256);
    EXPECT_EQ(got.height, 2);
    // WebP holds colour; its loader may add an opaque alpha.
    const bool webp = c.loader == std::string("webpload");
    const int bands = c.expect == kGrey ? 1 : c.expect == kRgbOver ? 3 : 4;
    if (webp && bands == 1) {
      ASSERT_EQ(got.bands, 3);
    } else if (webp && bands == 3) {
      ASSERT_GE(got.bands, 3);
    } else {
      ASSERT_EQ(got.bands, bands);
    }
    fs::remove(w.file(c.output));
    if (c.expect == kSame) continue;
    int worst = 0;
    for (int x = 0; x < 256; ++x) {
      const uint8_t* p = &got.bytes[static_cast<size_t>(x) * got.bands];
      const int colour[3] = {200, 100, 50};
      if (got.bands == 4 && bands == 3) {
        EXPECT_EQ(p[3], 255);
      }
      for (int b = 0; b < std::min(got.bands, bands == 1 ? 1 : got.bands); ++b) {
        if (bands == 3 && b == 3) continue;
        int want;
        if (c.expect == kGrey) {
          want = x;
        } else if (c.expect == kRgbOver) {
          const int bg = (c.background >> (16 - 8 * b)) & 0xff;
          want = static_cast<int>(std::lround((colour[b] * x + bg * (255 - x)) / 255.0));
        } else {
          want = b == 3 ? x : (x == 0 ? 0 : colour[b]);
        }
        worst = std::max(worst, std::abs(p[b] - want));
      }
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// --mask-threshold T: 0 up to T, 255 from 255 - T, linear between; --mask-feather PX
// softens the edge inward only. Through --mask, whose bytes are the refined alpha.
TEST_F(SubjectCutUsageTest, ThresholdAndFeather) {
  Workspace w;
  save_png(ramp(), w.file("ramp.png"));
  save_png(square(), w.file("square.png"));

  Ran hard = w.run("--mask --mask-threshold 40 ramp.png -o hard.png");
  ASSERT_EQ(hard.status, 0) << hard.err;
  Loaded h = load(w.file("hard.png"));
  ASSERT_EQ(h.bands, 1);
  for (int x = 0; x < 256; ++x) {
    const int want = x <= 40 ? 0 : x >= 215 ? 255 : (x - 40) * 255 / 175;
    EXPECT_NEAR(h.bytes[x], want, 1) << "alpha " << x;
  }
  // The cut-out has the same alpha, and no colour where it became 0.
  ASSERT_EQ(w.run("--mask-threshold 40 ramp.png -o hard-cut.png").status, 0);
  Loaded hc = load(w.file("hard-cut.png"));
  for (int x = 0; x < 256; ++x) {
    EXPECT_EQ(hc.bytes[x * 4 + 3], h.bytes[x]) << x;
    EXPECT_EQ(hc.bytes[x * 4], h.bytes[x] ? 200 : 0) << x;
  }

  Ran soft = w.run("--mask --mask-feather 6 square.png -o soft.png");
  ASSERT_EQ(soft.status, 0) << soft.err;
  Loaded s = load(w.file("soft.png"));
  ASSERT_EQ(s.bands, 1);
  auto at = [&](int x, int y) { return s.bytes[static_cast<size_t>(y) * 32 + x]; };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      if (!(x >= 8 && x < 24 && y >= 8 && y < 24)) {
        ASSERT_EQ(at(x, y), 0) << x << "," << y;
      }
  EXPECT_EQ(at(15, 15), 255);                     // the middle stays whole
  EXPECT_GT(at(8, 15), 0);                        // the edge stays inside ...
  EXPECT_LT(at(8, 15), 200);                      // ... but softer
  EXPECT_LT(at(8, 15), at(10, 15));               // rising inward
  EXPECT_LT(at(8, 8), at(8, 15));                 // a corner softer than a side
  EXPECT_EQ(w.run("--mask-threshold 128 square.png -o x.png").status, 2);
}

// Trailing slashes and ./ name the same folders; outputs that cannot be written are
// refused before any request reaches the worker.
TEST_F(SubjectCutUsageTest, PathsAndEarlyOutputChecks) {
  Workspace w;
  fs::create_directories(w.file("in/sub"));
  save_png(ramp(), w.file("in/a.png"));
  save_png(ramp(), w.file("in/sub/b.png"));
  const std::string png = read_bytes(w.file("in/a.png"));
  for (const char* args : {"in/ -o out/", "./in -o ./out/", "in// -o out//", "./in/ -o out"}) {
    SCOPED_TRACE(args);
    Ran ran = w.run(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_bytes(w.file("out/a.png")), png);
    EXPECT_EQ(read_bytes(w.file("out/sub/b.png")), png);
    EXPECT_TRUE(has(ran.out, "2 cut out, 0 with no subject, 0 failed")) << ran.out;
    fs::remove_all(w.file("out"));
  }

  write_bytes(w.file("a-file"), "x");
  fs::create_directories(w.file("taken/a.png"));
  struct Case {
    const char* args;
    const char* message;
  } kCases[] = {
      {"in/a.png -o a-file/a.png", "subject-cut: in/a.png: a-file: is not a folder\n"},
      {"in/a.png -o a-file/deeper/a.png", "subject-cut: in/a.png: a-file: is not a folder\n"},
      {"in -o taken", "subject-cut: in/a.png: taken/a.png: is a folder\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    w.forget_requests();
    Ran ran = w.run(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(has(ran.err, c.message)) << ran.err;
    EXPECT_FALSE(has(w.requests(), "a.png")) << w.requests();
  }
  if (::geteuid() != 0) {  // root may write anywhere
    fs::create_directories(w.file("locked"));
    fs::permissions(w.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    w.forget_requests();
    Ran ran = w.run("in/a.png -o locked/a.png");
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(has(ran.err, "cannot write in locked (Permission denied)")) << ran.err;
    EXPECT_EQ(w.requests(), "");
  }
}

// A rerun without leave refuses the whole run, naming each output that exists once;
// with --skip-existing it resumes and counts the kinds of outcome apart.
TEST_F(SubjectCutUsageTest, RerunsResume) {
  Workspace w;
  fs::create_directories(w.file("in"));
  for (const char* name : {"a.png", "b.png", "c.png", "grass.png", "bad.png"})
    save_png(ramp(), w.file(std::string("in/") + name));
  write_bytes(w.file("in/notes.txt"), "not a picture");
  fs::create_directories(w.file("out"));
  write_bytes(w.file("out/a.png"), "done before");

  Ran first = w.run("in -o out -j 2");
  EXPECT_EQ(first.status, 2);
  EXPECT_EQ(count(first.out + first.err, "in/a.png"), 1u) << first.out << first.err;
  EXPECT_EQ(first.err,
            "subject-cut: in/a.png: out/a.png exists; --force replaces it, "
            "--skip-existing keeps it\n"
            "subject-cut: nothing done (1 output refused above)\n");
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(w.requests(), "");
  EXPECT_EQ(read_bytes(w.file("out/a.png")), "done before");

  Ran resumed = w.run("in -o out -j 2 --skip-existing");
  EXPECT_EQ(resumed.status, 1);
  EXPECT_TRUE(has(resumed.out, "2 cut out, 1 already done, 1 with no subject, 1 failed, "
                               "1 skipped (not pictures) in "))
      << resumed.out;
  EXPECT_EQ(read_bytes(w.file("out/a.png")), "done before");

  w.forget_requests();
  Ran again = w.run("in -o out --skip-existing");
  EXPECT_EQ(again.status, 1);  // still a photo with no subject and one that fails
  EXPECT_TRUE(has(again.out, "0 cut out, 3 already done, 1 with no subject, 1 failed, 1 "
                             "skipped (not pictures) in "))
      << again.out;
  EXPECT_EQ(w.requests(), "bad.png\ngrass.png\n");
  for (const char* name : {"in/a.png", "in/b.png", "in/bad.png", "in/grass.png"})
    EXPECT_LE(count(again.out + again.err, name), 1u) << name;
  EXPECT_EQ(w.run("in -o out --skip-existing --force").status, 2);
}

// One rule for a photo, a raw frame, a folder and a video: an output that exists
// without --force or --skip-existing, or the input as its own output, refuses the
// whole run with status 2 before any work; every file stays as it was, byte for byte.
// With leave the same command line runs.
TEST_F(SubjectCutUsageTest, TakenOutputsRefuseTheRunBeforeAnyWork) {
  const std::string kept = "an older output\n";
  struct Case {
    const char* args;
    int status;
    const char* message;  // the first line on stderr
    // What each file holds after the run: kept's bytes, the input's (the stand-in's
    // cut-out), or nothing there.
    std::vector<std::pair<const char*, const char*>> files;
  } kCases[] = {
      {"in/a.png -o taken.png", 2,
       "subject-cut: in/a.png: taken.png exists; --force replaces it, --skip-existing "
       "keeps it\n",
       {{"taken.png", "kept"}}},
      {"in/a.png -o taken.png --force", 0, "", {{"taken.png", "input"}}},
      {"in/a.png -o taken.png --skip-existing", 0, "", {{"taken.png", "kept"}}},
      {"in/a.png -o in/a.png --force", 2,
       "subject-cut: in/a.png: the output would replace the input; choose another -o\n",
       {{"in/a.png", "input"}}},
      {"--frame frame.bgra --size 4x4 -o taken.mask", 2,
       "subject-cut: frame.bgra: taken.mask exists; --force replaces it, "
       "--skip-existing keeps it\n",
       {{"taken.mask", "kept"}}},
      {"in -o out", 2,
       "subject-cut: in/a.png: out/a.png exists; --force replaces it, --skip-existing "
       "keeps it\n",
       {{"out/a.png", "kept"}, {"out/b.png", "none"}}},
      {"in -o out --force", 0, "", {{"out/a.png", "input"}, {"out/b.png", "input"}}},
      {"in -o out --skip-existing", 0, "", {{"out/a.png", "kept"}, {"out/b.png", "input"}}},
      {"clip.mp4 -o taken.mkv", 2,
       "subject-cut: taken.mkv: already exists (--force replaces it)\n",
       {{"taken.mkv", "kept"}}},
      {"clip.mp4 --frames frames --force", 2,
       "subject-cut: frames: the folder is not empty (a folder of frames is never "
       "replaced)\n",
       {{"frames/1.png", "kept"}}},
      // Let through, the video fails on its own input and leaves the output as it was.
      {"clip.mp4 -o taken.mkv --force", 1, "subject-cut: ", {{"taken.mkv", "kept"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    Workspace w;
    fs::create_directories(w.file("in"));
    fs::create_directories(w.file("out"));
    fs::create_directories(w.file("frames"));
    save_png(ramp(), w.file("in/a.png"));
    save_png(square(), w.file("in/b.png"));
    write_bytes(w.file("frame.bgra"), std::string(4 * 4 * 4, '\7'));
    write_bytes(w.file("clip.mp4"), "not a video\n");
    for (const char* name : {"taken.png", "taken.mask", "taken.mkv", "out/a.png",
                             "frames/1.png"})
      write_bytes(w.file(name), kept);
    const std::string photo[2] = {read_bytes(w.file("in/a.png")),
                                  read_bytes(w.file("in/b.png"))};
    Ran ran = w.run(c.args);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    EXPECT_EQ(ran.err.substr(0, std::string(c.message).size()), c.message) << ran.err;
    if (c.status == 2) {
      EXPECT_EQ(w.requests(), "");
      EXPECT_EQ(ran.out, "");
    }
    for (const auto& [name, holds] : c.files) {
      const std::string& input = photo[has(name, "b.png") ? 1 : 0];
      if (std::string(holds) == "none")
        EXPECT_FALSE(exists(w.file(name))) << name;
      else
        EXPECT_EQ(read_bytes(w.file(name)), std::string(holds) == "kept" ? kept : input)
            << name;
    }
    EXPECT_EQ(read_bytes(w.file("in/a.png")), photo[0]);
    EXPECT_EQ(read_bytes(w.file("in/b.png")), photo[1]);
  }
}

// On a terminal: a failure goes on a line of its own above the bar, which comes back;
// Ctrl-C clears the bar, prints the summary so far and ends with status 130.
TEST_F(SubjectCutUsageTest, TerminalMessageAndInterrupt) {
  Workspace w;
  fs::create_directories(w.file("in"));
  for (const char* name : {"a.png", "bad.png", "hold.png"})
    save_png(ramp(), w.file(std::string("in/") + name));
  const std::string worker = w.file("tools/worker");
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(w.dir().path().c_str()) == 0)
      ::execl(SW_SUBJECT_CUT_PATH, "subject-cut", "--worker", worker.c_str(), "-j", "1",
              "in", "-o", "out", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(testing_process::is_child(pid));
  std::string shown;
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    struct pollfd p = {terminal, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char chunk[4096];
      ssize_t n = ::read(terminal, chunk, sizeof chunk);
      if (n <= 0) break;  // the child closed the terminal
      shown.append(chunk, static_cast<size_t>(n));
    }
    // The bar names the file being cut: the stand-in holds it until interrupted.
    if (!sent && has(shown, "in/hold.png")) {
      const char ctrl_c = 3;
      ASSERT_EQ(::write(terminal, &ctrl_c, 1), 1);
      sent = true;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  ::close(terminal);
  int status = 0;
  ASSERT_TRUE(testing_process::reap_child(pid, status));
  ASSERT_TRUE(sent) << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << shown;
  // The message on a cleared line of its own, then the bar again.
  const std::string message = "\r\033[Ksubject-cut: in/bad.png: stand-in refused\r\n";
  ASSERT_TRUE(has(shown, message)) << shown;
  EXPECT_TRUE(has(shown.substr(shown.find(message) + message.size()), "\r[")) << shown;
  EXPECT_TRUE(has(shown, "\r\033[KInterrupted: 1 cut out, 0 with no subject, 1 failed, "
                         "1 not done in "))
      << shown;
  EXPECT_TRUE(has(shown, "Run again with --skip-existing to go on.\r\n")) << shown;
  EXPECT_FALSE(exists(w.file("out/hold.png")));
}

// "-" reads the picture from standard input, "-o -" writes it alone to standard
// output, with the messages on stderr.
TEST_F(SubjectCutUsageTest, StandardInputAndOutput) {
  Workspace w;
  save_png(ramp(), w.file("ramp.png"));
  const std::string png = read_bytes(w.file("ramp.png"));

  Ran piped = w.run("- -o -", "<ramp.png");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, png);
  EXPECT_TRUE(has(piped.err, "standard input -> standard output (256x2)\n")) << piped.err;
  EXPECT_TRUE(has(piped.err, "1 cut out, 0 with no subject, 0 failed")) << piped.err;

  Ran webp = w.run("ramp.png --format webp -o -");
  EXPECT_EQ(webp.status, 0) << webp.err;
  EXPECT_EQ(webp.out.compare(0, 4, "RIFF"), 0);
  EXPECT_EQ(webp.out.compare(8, 4, "WEBP"), 0);

  Ran to_file = w.run("- -o from-stdin.png", "<ramp.png");
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(read_bytes(w.file("from-stdin.png")), png);

  EXPECT_EQ(w.run("- ramp.png -o out/").status, 2);
  EXPECT_EQ(w.run("ramp.png -o - --format gif").status, 2);
}

// subject-cut `args` (after --worker) started in the workspace, with $TMPDIR
// `tmpdir` when given: stdout to .out, stderr to .err.
class Running {
 public:
  Running(const Workspace& w, std::vector<std::string> args,
          const std::string& tmpdir = "")
      : out_log_(w.file(".out")), err_log_(w.file(".err")) {
    args.insert(args.begin(), {SW_SUBJECT_CUT_PATH, "--worker", w.file("tools/worker")});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (tmpdir.empty() || std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, SW_SUBJECT_CUT_PATH, &actions, nullptr, argv.data(),
                    envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (!reaped_ && testing_process::signal_child(pid_, SIGKILL)) {
      int status = 0;
      (void)testing_process::reap_child(pid_, status);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return exists(out_log_) ? read_bytes(out_log_) : ""; }
  std::string err() const { return exists(err_log_) ? read_bytes(err_log_) : ""; }

  // Whether `text` shows up on stdout (or stderr) within a minute.
  bool shows(const std::string& text, bool on_stderr = false) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (has(on_stderr ? err() : out(), text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends `sig` (none: 0) and waits for the end; the exit status, or as the shell
  // shows it 128 + the signal that ended it, or -1.
  int end(int sig = SIGINT) {
    if (sig != 0 && !testing_process::signal_child(pid_, sig)) return -1;
    int status = 0;
    if (!testing_process::reap_child(pid_, status)) return -1;
    reaped_ = true;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string out_log_, err_log_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// subject-cut --watch DROP -o OUT (and `more` options).
class Watching : public Running {
 public:
  Watching(const Workspace& w, const std::string& drop, const std::string& out,
           std::vector<std::string> more = {})
      : Running(w, with_watch(drop, out, std::move(more))) {}

 private:
  static std::vector<std::string> with_watch(const std::string& drop,
                                             const std::string& out,
                                             std::vector<std::string> more) {
    more.insert(more.begin(), {"--watch", drop, "-o", out});
    return more;
  }
};

// --watch: a file is cut once it has been closed after writing, never while it is
// still being written; the interrupt ends the watch with its summary.
TEST_F(SubjectCutUsageTest, WatchCutsCompleteFiles) {
  Workspace w;
  fs::create_directories(w.file("drop"));
  save_png(ramp(), w.file("ramp.png"));
  const std::string png = read_bytes(w.file("ramp.png"));
  const std::string drop = w.file("drop"), out = w.file("out");
  Watching watch(w, drop, out);
  ASSERT_TRUE(testing_process::is_child(watch.pid()));
  ASSERT_TRUE(watch.shows("Watching "));
  // Half of one picture written and still open; then a whole other one.
  int slow = ::open((drop + "/slow.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::write(slow, png.data(), png.size() / 2), static_cast<ssize_t>(png.size() / 2));
  write_bytes(drop + "/whole.png", png);
  write_bytes(drop + "/.hidden.png", png);
  ASSERT_TRUE(watch.shows("whole.png -> ")) << watch.out();
  EXPECT_EQ(read_bytes(out + "/whole.png"), png);
  EXPECT_FALSE(exists(out + "/slow.png"));  // the events come in order
  ASSERT_EQ(::write(slow, png.data() + png.size() / 2, png.size() - png.size() / 2),
            static_cast<ssize_t>(png.size() - png.size() / 2));
  ASSERT_EQ(::close(slow), 0);
  ASSERT_TRUE(watch.shows("slow.png -> ")) << watch.out();
  EXPECT_EQ(read_bytes(out + "/slow.png"), png);

  EXPECT_EQ(watch.end(SIGINT), 130);
  EXPECT_TRUE(has(watch.out(), "Interrupted: 2 cut out, 0 with no subject, 0 failed"))
      << watch.out();
  // A new watch takes only new files: --skip-existing would change nothing.
  EXPECT_FALSE(has(watch.out(), "--skip-existing")) << watch.out();
  EXPECT_FALSE(exists(out + "/.hidden.png"));
}

// More files moved in at once than the kernel queues events for: the watch says so
// and looks through the folder, so the last ones (after the overflow) are cut too.
TEST_F(SubjectCutUsageTest, WatchLooksThroughTheFolderAfterTooManyEvents) {
  Workspace w;
  fs::create_directories(w.file("drop"));
  fs::create_directories(w.file("later"));
  save_png(ramp(), w.file("ramp.png"));
  const std::string png = read_bytes(w.file("ramp.png"));
  const std::string drop = w.file("drop"), out = w.file("out");
  long queued = 16384;
  if (exists("/proc/sys/fs/inotify/max_queued_events"))
    queued = std::stol(read_bytes("/proc/sys/fs/inotify/max_queued_events"));
  std::vector<std::string> names;
  for (long i = 0; i < queued + 100; ++i)
    names.push_back("n" + std::to_string(i) + ".txt");
  for (const char* name : {"z1.png", "z2.png", "z3.png"}) names.push_back(name);
  for (const std::string& name : names)
    write_bytes(w.file("later/" + name), name.back() == 'g' ? png : "");

  Watching watch(w, drop, out);
  ASSERT_TRUE(watch.shows("Watching "));
  // While the stand-in takes its 3 s over wait.png, nobody reads the events.
  write_bytes(drop + "/wait.png", png);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has(w.requests(), "wait.png") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const std::string& name : names)
    fs::rename(w.file("later/" + name), drop + "/" + name);

  ASSERT_TRUE(watch.shows("z3.png -> ")) << watch.err();
  EXPECT_TRUE(has(watch.err(), "subject-cut: " + drop +
                                   ": more changes at once than could be followed; "
                                   "looking through the folder for what was missed"))
      << watch.err();
  EXPECT_EQ(watch.end(SIGINT), 130);
  for (const char* name : {"wait.png", "z1.png", "z2.png", "z3.png"})
    EXPECT_EQ(read_bytes(out + "/" + name), png) << name;
  EXPECT_EQ(w.requests(), "wait.png\nz1.png\nz2.png\nz3.png\n");
  EXPECT_TRUE(has(watch.out(), "Interrupted: 4 cut out, 0 with no subject, 0 failed, " +
                                   std::to_string(queued + 100) +
                                   " skipped (not pictures)"))
      << watch.out().substr(watch.out().size() - 300);
}

// A file named as the folder is refused; a watched folder that goes away ends the
// watch with a word (the folder's name has an escape sequence, shown escaped).
TEST_F(SubjectCutUsageTest, WatchRefusesAFileAndEndsWhenTheFolderGoes) {
  Workspace w;
  save_png(ramp(), w.file("a.png"));
  {
    Watching watch(w, w.file("a.png"), w.file("out"));
    ASSERT_TRUE(watch.shows("a.png: cannot watch (Not a directory)", true))
        << watch.out();
    EXPECT_EQ(watch.end(0), 1);
  }
  const std::string drop = w.file("drop\x1b[31m");
  fs::create_directories(drop);
  Watching watch(w, drop, w.file("out"));
  ASSERT_TRUE(watch.shows("Watching " + w.file("drop\\x1b[31m") + "; cut-outs go to "))
      << watch.out();
  fs::remove_all(drop);
  ASSERT_TRUE(
      watch.shows("drop\\x1b[31m: the watched folder is gone (deleted, moved or "
                  "unmounted); the watch ends",
                  true))
      << watch.err();
  EXPECT_EQ(watch.end(0), 1);
  EXPECT_TRUE(has(watch.out(), "0 cut out, 0 with no subject, 0 failed in "))
      << watch.out();
  EXPECT_FALSE(has(watch.out() + watch.err(), "\x1b"));
}

// --watch DROP -o DROP --force: the cut-outs land among the pictures watched. What the
// run wrote is never cut again, and no picture dropped there is replaced: not the
// input itself (a.png -> a.png), nor another one (d.jpg -> d.png).
TEST_F(SubjectCutUsageTest, WatchNeverReplacesAnInputNorCutsItsOwnOutput) {
  Workspace w;
  fs::create_directories(w.file("drop"));
  save_png(ramp(), w.file("ramp.png"));
  const std::string png = read_bytes(w.file("ramp.png"));
  const std::string drop = w.file("drop");
  Watching watch(w, drop, drop, {"--force"});
  ASSERT_TRUE(watch.shows("Watching "));
  write_bytes(drop + "/a.png", png);
  ASSERT_TRUE(
      watch.shows("a.png: the output would replace the input; choose another -o", true))
      << watch.err();
  write_bytes(drop + "/b.jpg", png);
  ASSERT_TRUE(watch.shows("b.jpg -> ")) << watch.out();
  write_bytes(drop + "/d.png", "a photo someone keeps");
  write_bytes(drop + "/d.jpg", png);
  ASSERT_TRUE(watch.shows("d.jpg: " + drop +
                              "/d.png is a picture in the watched folder; "
                              "choose another -o",
                          true))
      << watch.err();
  write_bytes(drop + "/c.jpg", png);  // after b.png's own event
  ASSERT_TRUE(watch.shows("c.jpg -> ")) << watch.out();

  EXPECT_EQ(watch.end(SIGINT), 130);
  EXPECT_EQ(w.requests(), "b.jpg\nc.jpg\n");
  EXPECT_EQ(read_bytes(drop + "/a.png"), png);
  EXPECT_EQ(read_bytes(drop + "/b.png"), png);
  EXPECT_EQ(read_bytes(drop + "/d.png"), "a photo someone keeps");
  EXPECT_TRUE(has(watch.out(), "Interrupted: 2 cut out, 0 with no subject, 3 failed"))
      << watch.out() << watch.err();
}

// A picture written again under its name is a new picture: its output, older than it,
// is replaced without --force. A picture moved in that is older than its output
// leaves the output as it was.
TEST_F(SubjectCutUsageTest, WatchReplacesTheOutputOfAPictureWrittenAgain) {
  Workspace w;
  fs::create_directories(w.file("drop"));
  fs::create_directories(w.file("out"));
  save_png(ramp(), w.file("ramp.png"));
  save_png(square(), w.file("square.png"));
  const std::string first = read_bytes(w.file("ramp.png"));
  const std::string second = read_bytes(w.file("square.png"));
  const std::string drop = w.file("drop"), out = w.file("out");
  Watching watch(w, drop, out);
  ASSERT_TRUE(watch.shows("Watching "));
  write_bytes(drop + "/a.png", first);
  ASSERT_TRUE(watch.shows("a.png -> ")) << watch.out();
  EXPECT_EQ(read_bytes(out + "/a.png"), first);
  write_bytes(drop + "/a.png", second);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count(watch.out(), "a.png -> ") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count(watch.out(), "a.png -> "), 2u) << watch.out() << watch.err();
  EXPECT_EQ(read_bytes(out + "/a.png"), second);

  // An hour older than the output that stands for it.
  write_bytes(out + "/old.png", "an output kept");
  write_bytes(w.file("old.png"), first);
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0},
                                       {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.file("old.png").c_str(), hour_ago, 0), 0);
  fs::rename(w.file("old.png"), drop + "/old.png");
  ASSERT_TRUE(watch.shows("old.png: " + out +
                              "/old.png exists; --force replaces it, --skip-existing "
                              "keeps it",
                          true))
      << watch.err();

  EXPECT_EQ(watch.end(SIGINT), 130);
  EXPECT_EQ(read_bytes(out + "/old.png"), "an output kept");
  EXPECT_EQ(w.requests(), "a.png\na.png\n");
  EXPECT_TRUE(has(watch.out(), "Interrupted: 2 cut out, 0 with no subject, 1 failed"))
      << watch.out() << watch.err();
}

// A run that a signal ends leaves nothing in $TMPDIR: standard output closed early
// (SIGPIPE, from `| head -c 10`) and the terminal gone (SIGHUP). Each ends as by its
// signal, once clean.
TEST_F(SubjectCutUsageTest, EndingSignalsLeaveNothingBehind) {
  Workspace w;
  fs::create_directories(w.file("tmp"));
  // Noise does not compress: about 1 MB of PNG, far more than a pipe holds.
  Rgba noise{512, 512, {}};
  std::mt19937 random(7);
  for (int i = 0; i < 512 * 512 * 4; ++i)
    noise.bytes.push_back(static_cast<uint8_t>(random()));
  save_png(noise, w.file("noise.png"));
  Ran piped = testing_process::run_shell(
      w.dir().path(),
      "(TMPDIR=tmp '" SW_SUBJECT_CUT_PATH "' " + w.worker_option() +
          "- -o - <noise.png 2>cut.err; echo $? >status) | head -c 10",
      "");
  EXPECT_EQ(piped.out.size(), 10u);
  EXPECT_EQ(read_bytes(w.file("status")), "141\n") << read_bytes(w.file("cut.err"));
  EXPECT_TRUE(fs::is_empty(w.file("tmp")));

  // The stand-in takes 3 s over wait.png; SIGHUP comes meanwhile.
  save_png(ramp(), w.file("wait.png"));
  Running held(w, {w.file("wait.png"), "-o", "-"}, w.file("tmp"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!has(w.requests(), "wait.png") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(has(w.requests(), "wait.png"));
  EXPECT_EQ(held.end(SIGHUP), 128 + SIGHUP);
  EXPECT_TRUE(fs::is_empty(w.file("tmp")));
}

}  // namespace
