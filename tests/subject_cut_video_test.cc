// subject-cut on a video, as a user runs it: a 2 s clip with an odd width made from
// the setup photos, in every output mode; each result is read back with FFmpeg and
// held against the worker's own mask of every frame. The output modes run against a
// stand-in worker whose mask is a frame's green channel, so that every frame's mask
// differs and is known without the model; the real worker cuts a short clip and is
// interrupted mid-run.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "picture/foreground.h"
#include "subject_worker/client.h"
#include "testing/child_signals.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "video/cutout_png.h"
#include "video/pipeline.h"
#include "video/reader.h"
#include "video/smoothing.h"
#include "video/writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_files::read_bytes;
using testing_files::TempDir;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Answers a mask request with the frame's green bytes (BGRA: the second of each
// four), which a channel swap, a frame out of order or a wrong size changes.
constexpr char kStandIn[] = R"py(#!/usr/bin/env python3
import json, sys
print('{"ready":true}', flush=True)
for line in sys.stdin:
    r = json.loads(line)
    with open(r["input"], "rb") as f:
        bgra = f.read()
    if not r.get("mask") or len(bgra) != r["w"] * r["h"] * 4:
        reply = {"id": r["id"], "ok": False, "error": "stand-in refused"}
    else:
        with open(r["output"], "wb") as f:
            f.write(bgra[1::4])
        reply = {"id": r["id"], "ok": True}
    print(json.dumps(reply), flush=True)
)py";

// The masks of every frame of `clip`, one request at a time through the client.
std::vector<std::vector<uint8_t>> masks_of(const TempDir& dir, const std::string& clip,
                                           const std::string& worker) {
  std::vector<std::vector<uint8_t>> masks;
  subject_worker::Options options;
  options.worker_path = worker;
  subject_worker::Client client(options);
  video::Reader reader(clip);
  video::Frame frame;
  while (reader.next(frame)) {
    testing_files::write_bytes(dir.file("frame.bgra"),
                               std::string(frame.bgra.begin(), frame.bgra.end()));
    subject_worker::Result r = client.mask(dir.file("frame.bgra"), dir.file("frame.mask"),
                                           frame.width, frame.height);
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return {};
    const std::string mask = read_bytes(dir.file("frame.mask"));
    masks.emplace_back(mask.begin(), mask.end());
  }
  fs::remove(dir.file("frame.bgra"));
  fs::remove(dir.file("frame.mask"));
  return masks;
}

// The whole test folder; `tmp` inside it is subject-cut's $TMPDIR.
class SubjectCutVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    fs::create_directory(dir_->file("tmp"));
    testing_video::make_clip(dir_->file("clip.mp4"));
    // With each frame as BGRA, converted by the fixture and not by the reader.
    input_ = new testing_video::Probe(testing_video::probe(dir_->file("clip.mp4"), true));
    // The stand-in's mask of every frame, outside the test folder's listing.
    fs::create_directory(dir_->file("in-worker"));
    stand_in_ = new std::string(dir_->file("in-worker/worker"));
    testing_process::write_executable(*stand_in_, kStandIn);
    masks_ = new std::vector<std::vector<uint8_t>>(
        masks_of(*dir_, dir_->file("clip.mp4"), *stand_in_));
  }
  static void TearDownTestSuite() {
    delete stand_in_;
    delete masks_;
    delete input_;
    delete dir_;
  }

  // subject-cut in the test folder with the stand-in worker, or with the real one.
  static Ran subject_cut(const std::string& args, bool real_worker = false) {
    const std::string worker = real_worker ? "" : "--worker '" + *stand_in_ + "' ";
    const std::string command = "cd '" + dir_->path() + "' && TMPDIR='" +
                                dir_->file("tmp") + "' '" SW_SUBJECT_CUT_PATH "' " +
                                worker + args + " >.out 2>.err </dev/null";
    const int status = std::system(command.c_str());
    Ran run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_bytes(dir_->file(".out"));
    run.err = read_bytes(dir_->file(".err"));
    return run;
  }

  // Entries in the test folder besides the inputs, the logs and $TMPDIR.
  static std::vector<std::string> outputs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_->path())) {
      const std::string name = entry.path().filename().string();
      if (name != "tmp" && name != ".out" && name != ".err" && name.rfind("in-", 0) &&
          name != "clip.mp4") {
        names.push_back(name);
      }
    }
    return names;
  }

  static bool tmp_is_empty() { return fs::is_empty(dir_->file("tmp")); }

  static TempDir* dir_;
  static std::string* stand_in_;
  static testing_video::Probe* input_;
  static std::vector<std::vector<uint8_t>>* masks_;
};
TempDir* SubjectCutVideoTest::dir_ = nullptr;
std::string* SubjectCutVideoTest::stand_in_ = nullptr;
testing_video::Probe* SubjectCutVideoTest::input_ = nullptr;
std::vector<std::vector<uint8_t>>* SubjectCutVideoTest::masks_ = nullptr;

TEST_F(SubjectCutVideoTest, EveryOutputModeCarriesTheWorkersMasks) {
  ASSERT_EQ(input_->frames.size(), masks_->size());
  ASSERT_GE(masks_->size(), 30u);
  ASSERT_EQ(input_->frames[0].width % 2, 1);

  struct Case {
    const char* args;
    const char* output;
    const char* codec;  // "" for the PNG folder
    bool alpha;         // the mask is the alpha plane
    double max_error;   // mean absolute error per frame; 0 = byte for byte
    const char* audio;  // the audio stream expected in the output
  } cases[] = {
      // The worker's mask on every frame, as it gave it...
      {"clip.mp4 -o matte.mkv --every-frame", "matte.mkv", "ffv1", false, 0, "aac"},
      {"clip.mp4 -o matte.mp4 -j 2 --every-frame", "matte.mp4", "h264", false, 1.0, "aac"},
      {"clip.mp4 -o cutout.webm --every-frame", "cutout.webm", "vp9", true, 3.0, "opus"},
      {"clip.mp4 --frames frames -j 2 --every-frame", "frames", "", true, 0, ""},
      // ...or on keyframes, the first among them, with every frame, time and sound.
      {"clip.mp4 -o matte.mkv -j 2", "matte.mkv", "ffv1", false, 0, "aac"},
      {"clip.mp4 -o cutout.webm", "cutout.webm", "vp9", true, 3.0, "opus"},
      {"clip.mp4 --frames frames", "frames", "", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran run = subject_cut(c.args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("clip.mp4 -> " + std::string(c.output) + ": " +
                                   std::to_string(masks_->size()) + " frames"));
    const bool every_frame = std::string(c.args).find("--every-frame") != std::string::npos;
    const size_t model_at = run.out.find("the model on ");
    ASSERT_NE(model_at, std::string::npos) << run.out;
    const long model_frames = std::atol(run.out.c_str() + model_at + 13);
    if (every_frame) {
      EXPECT_EQ(model_frames, static_cast<long>(masks_->size()));
    } else {
      EXPECT_GE(model_frames, 1);
      EXPECT_LE(model_frames, static_cast<long>(masks_->size()) / 2);
    }
    EXPECT_TRUE(tmp_is_empty());

    std::vector<testing_video::Decoded> frames;
    if (*c.codec != 0) {
      const testing_video::Probe out = testing_video::probe(dir_->file(c.output));
      EXPECT_EQ(out.video_codec, c.codec);
      EXPECT_EQ(out.audio_codec, c.audio);
      EXPECT_NEAR(out.duration, input_->duration, 0.03);
      frames = out.frames;
    } else {
      for (size_t i = 0; i < masks_->size(); ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%s/frame-%06zu.png", c.output, i + 1);
        frames.push_back(testing_video::probe(dir_->file(name)).frames.at(0));
        // The colours where the cut-out is not clear are the frame's own, as the
        // fixture decodes it.
        std::vector<uint8_t>& rgba = frames.back().luma;
        const std::vector<uint8_t>& bgra = input_->frames.at(i).bgra;
        ASSERT_EQ(rgba.size(), bgra.size());
        size_t off = 0, kept = 0;
        for (size_t p = 0; p < rgba.size(); p += 4) {
          if (rgba[p + 3] == 0) continue;
          ++kept;
          off += std::abs(rgba[p] - bgra[p + 2]) > 2 ||
                 std::abs(rgba[p + 1] - bgra[p + 1]) > 2 ||
                 std::abs(rgba[p + 2] - bgra[p]) > 2;
        }
        EXPECT_GT(kept, 0u) << name;
        EXPECT_EQ(off, 0u) << name << ": pixels whose colour is not the frame's";
        // The PNG's alpha, for the comparison below.
        for (size_t p = 0; p < rgba.size() / 4; ++p) rgba[p] = rgba[p * 4 + 3];
        rgba.resize(rgba.size() / 4);
        frames.back().alpha.swap(rgba);
      }
    }
    if (std::string(c.output) == "cutout.webm") {
      EXPECT_THAT(run.out, HasSubstr("the audio (aac) is transcoded to Opus"));
    }
    ASSERT_EQ(frames.size(), masks_->size());
    double worst = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      if (*c.codec != 0) {
        EXPECT_NEAR(frames[i].pts, input_->frames[i].pts, 0.001);
      }
      const std::vector<uint8_t>& plane = c.alpha ? frames[i].alpha : frames[i].luma;
      ASSERT_EQ(plane.size(), (*masks_)[i].size());
      if (!every_frame && i > 0) continue;  // carried, not the worker's
      if (c.max_error == 0) {
        ASSERT_TRUE(plane == (*masks_)[i]);
      } else {
        worst =
            std::max(worst, video::mean_abs_change(plane.data(), (*masks_)[i].data(),
                                                   static_cast<int64_t>(plane.size())));
      }
    }
    EXPECT_LE(worst, c.max_error);
    fs::remove_all(dir_->file(c.output));
  }
}

// The real worker behind subject-cut: a short clip's matte holds, byte for byte, the
// masks that the worker's mask job gives for its frames, and the subject is found.
TEST_F(SubjectCutVideoTest, RealWorkersMatteIsItsMaskOfEveryFrame) {
  testing_video::ClipSpec spec;
  spec.durations_ms = {40, 40, 80, 40, 120, 40};
  testing_video::make_clip(dir_->file("in-short.mp4"), spec);
  const std::vector<std::vector<uint8_t>> masks =
      masks_of(*dir_, dir_->file("in-short.mp4"), SW_WORKER_PATH);
  ASSERT_EQ(masks.size(), spec.durations_ms.size());
  size_t subject = 0;  // a matte of zeros would prove nothing
  for (uint8_t v : masks.front()) subject += v > 128;
  ASSERT_GT(subject, masks.front().size() / 20);

  const Ran run = subject_cut("in-short.mp4 -o real.mkv --every-frame", true);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const testing_video::Probe out = testing_video::probe(dir_->file("real.mkv"));
  EXPECT_EQ(out.video_codec, "ffv1");
  ASSERT_EQ(out.frames.size(), masks.size());
  for (size_t i = 0; i < masks.size(); ++i)
    EXPECT_TRUE(out.frames[i].luma == masks[i]) << "frame " << i;
  fs::remove(dir_->file("real.mkv"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SubjectCutVideoTest, BadInputsAndOutputsFailClearlyAndLeaveNothing) {
  testing_files::write_bytes(dir_->file("in-notes.mp4"), "not a video\n");
  const std::string whole = read_bytes(dir_->file("clip.mp4"));
  testing_files::write_bytes(dir_->file("in-cut.mp4"), whole.substr(0, whole.size() / 2));
  testing_video::ClipSpec sound;
  sound.video = false;
  testing_video::make_clip(dir_->file("in-sound.mp4"), sound);
  testing_files::write_bytes(dir_->file("in-file"), "a file, not a folder\n");

  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"in-notes.mp4 -o out.mkv", "subject-cut: in-notes.mp4: not a video file"},
      {"in-cut.mp4 -o out.mkv", "subject-cut: in-cut.mp4: the file is truncated"},
      {"in-sound.mp4 -o out.mkv", "subject-cut: in-sound.mp4: has no video stream"},
      {"clip.mp4 -o no-folder/out.mkv", "subject-cut: no-folder/out.mkv: cannot write"},
      {"clip.mp4 -o in-file/out.webm", "subject-cut: in-file/out.webm: cannot write"},
      {"clip.mp4 --frames in-file", "subject-cut: in-file: is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran run = subject_cut(c.args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    EXPECT_TRUE(tmp_is_empty());
  }
  EXPECT_EQ(read_bytes(dir_->file("in-file")), "a file, not a folder\n");
}

// A video output that exists is replaced only with --force, and a folder of frames
// never replaces one that holds files; refused (status 2), the old bytes stay as they
// were. The refusals come before any frame is read, so a small clip of known content
// serves.
TEST(SubjectCutVideoOutputs, ExistingOutputsAreKeptWithoutForce) {
  TempDir dir;
  fs::create_directory(dir.file("tmp"));
  testing_video::make_bands_clip(dir.file("clip.mov"));
  auto subject_cut = [&](const std::string& args) {
    const std::string command = "cd '" + dir.path() + "' && TMPDIR='" + dir.file("tmp") +
                                "' '" SW_SUBJECT_CUT_PATH "' " + args +
                                " >.out 2>.err </dev/null";
    const int status = std::system(command.c_str());
    Ran run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_bytes(dir.file(".out"));
    run.err = read_bytes(dir.file(".err"));
    return run;
  };
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  testing_files::write_bytes(dir.file(".out"), "");  // the logs, there from the start
  testing_files::write_bytes(dir.file(".err"), "");
  const std::string old_bytes = "an older video\n";
  for (const char* name : {"old.mkv", "old.mp4", "old.webm"}) {
    SCOPED_TRACE(name);
    testing_files::write_bytes(dir.file(name), old_bytes);
    const std::vector<std::string> before = entries();
    const Ran run = subject_cut(std::string("clip.mov -o ") + name);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "subject-cut: " + std::string(name) +
                           ": already exists (--force replaces it)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_bytes(dir.file(name)), old_bytes);
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  }
  fs::create_directory(dir.file("frames"));
  testing_files::write_bytes(dir.file("frames/frame-000001.png"), old_bytes);
  for (const char* args : {"clip.mov --frames frames", "clip.mov --frames frames -f"}) {
    SCOPED_TRACE(args);
    const std::vector<std::string> before = entries();
    const Ran run = subject_cut(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("subject-cut: frames: the folder is not empty"));
    EXPECT_EQ(read_bytes(dir.file("frames/frame-000001.png")), old_bytes);
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  }
}

TEST_F(SubjectCutVideoTest, InterruptRemovesTheFramesAndThePartialOutput) {
  const std::string out = dir_->file("out.mkv");
  const std::string tmp = "TMPDIR=" + dir_->file("tmp");
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(tmp.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {SW_SUBJECT_CUT_PATH, "-o", out.c_str(), nullptr, nullptr};
  const std::string clip = dir_->file("clip.mp4");
  argv[3] = clip.c_str();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string err = dir_->file(".err");
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, SW_SUBJECT_CUT_PATH, &actions, nullptr,
                        const_cast<char* const*>(argv), env.data()),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // Interrupt once the output is staged beside the target and a frame file is on its
  // way to the worker (in the private folder under $TMPDIR).
  auto staged_and_framing = [&] {
    bool staged = false, framing = false;
    for (const auto& entry : fs::directory_iterator(dir_->path()))
      staged |= entry.path().filename().string().rfind(".out.mkv.part-", 0) == 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_->file("tmp")))
      framing |= entry.is_regular_file();
    return staged && framing;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!staged_and_framing()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no frame was ever sent";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(testing_process::signal_child(pid, SIGINT));
  int status = 0;
  ASSERT_TRUE(testing_process::reap_child(pid, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(read_bytes(err), "subject-cut: interrupted\n");
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  EXPECT_TRUE(tmp_is_empty());
}

// The worker's mask through --mask-threshold, computed here: 0 up to T, 255 from
// 255 - T, linear between.
std::vector<uint8_t> hardened(const std::vector<uint8_t>& mask, int t) {
  std::vector<uint8_t> out(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const int v = mask[i];
    out[i] =
        v <= t ? 0
        : v >= 255 - t
            ? 255
            : static_cast<uint8_t>(((v - t) * 255 + (255 - 2 * t) / 2) / (255 - 2 * t));
  }
  return out;
}

// "--frames DIR/" into an existing empty folder (once decoded and masked in full, then
// refused at the end), a harder mask, and a colour video over a background: every
// byte predicted from the worker's masks and the decoded frames.
TEST_F(SubjectCutVideoTest, FramesFolderWithSlashHarderMaskAndBackground) {
  fs::create_directory(dir_->file("empty"));
  const Ran frames =
      subject_cut("clip.mp4 --frames empty/ --mask-threshold 60 -j 2 --every-frame");
  ASSERT_EQ(frames.status, 0) << frames.out << frames.err;
  for (size_t i = 0; i < masks_->size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    char name[40];
    std::snprintf(name, sizeof name, "empty/frame-%06zu.png", i + 1);
    const testing_video::Probe png = testing_video::probe(dir_->file(name));
    const std::vector<uint8_t>& rgba = png.frames.at(0).luma;
    const std::vector<uint8_t> want = hardened((*masks_)[i], 60);
    ASSERT_EQ(rgba.size(), want.size() * 4);
    for (size_t p = 0; p < want.size(); ++p) ASSERT_EQ(rgba[p * 4 + 3], want[p]) << p;
  }
  fs::remove_all(dir_->file("empty"));

  const Ran colour =
      subject_cut("clip.mp4 --bg '#00ff00' --mask-threshold 60 -o colour.mkv --every-frame");
  ASSERT_EQ(colour.status, 0) << colour.out << colour.err;
  const testing_video::Probe out = testing_video::probe(dir_->file("colour.mkv"));
  EXPECT_EQ(out.video_codec, "ffv1");
  EXPECT_EQ(out.audio_codec, "aac");
  ASSERT_EQ(out.frames.size(), masks_->size());
  video::Reader reader(dir_->file("clip.mp4"));
  video::Frame frame;
  for (size_t i = 0; reader.next(frame); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::vector<uint8_t> mask = hardened((*masks_)[i], 60);
    const std::vector<uint8_t>& bgr0 = out.frames[i].luma;
    ASSERT_EQ(out.frames[i].pixel_format, "bgr0");
    ASSERT_EQ(bgr0.size(), frame.bgra.size());
    const int green[3] = {0, 255, 0};  // B, G, R
    // The subject's own colour where the mask is translucent.
    for (size_t p = 0; p < mask.size(); ++p) frame.bgra[p * 4 + 3] = mask[p];
    picture::estimate_foreground(frame.bgra.data(), frame.width, frame.height, 640);
    for (size_t p = 0; p < mask.size(); ++p)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(
            bgr0[p * 4 + c],
            (frame.bgra[p * 4 + c] * mask[p] + green[c] * (255 - mask[p]) + 127) / 255)
            << p;
  }
  fs::remove(dir_->file("colour.mkv"));
  EXPECT_EQ(subject_cut("clip.mp4 --bg white --matte -o m.webm").status, 2);
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
