// Video through the real worker: how close a whole cut comes to the worker's own mask
// time, what a second worker adds (also with each worker pinned to a core of its own),
// and how much the masks flicker with and without --smooth. Prints figures; fails
// only when something cannot run.
//
//   build/video_bench [--frames N] [--runs R] [--flicker-frames N]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "subject_worker/client.h"
#include "testing/video_fixture.h"
#include "video/cutout_png.h"
#include "video/reader.h"
#include "video/writer.h"
#include "video/pipeline.h"
#include "video/smoothing.h"
#include "video/worker_masker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "video-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// The worker alone: every frame of `clip` is written to a file first (not timed), then
// the masks are made one after the other, as a host without overlap would.
double mask_alone(subject_worker::Client& client, const std::string& clip,
                  const std::string& folder) {
  std::vector<std::string> files;
  int w = 0, h = 0;
  {
    video::Reader reader(clip);
    video::Frame frame;
    while (reader.next(frame)) {
      files.push_back(folder + "/alone-" + std::to_string(frame.index) + ".bgra");
      std::FILE* f = std::fopen(files.back().c_str(), "wb");
      std::fwrite(frame.bgra.data(), 1, frame.bgra.size(), f);
      std::fclose(f);
      w = frame.width;
      h = frame.height;
    }
  }
  const auto start = Clock::now();
  for (const std::string& file : files) {
    subject_worker::Result r = client.mask(file, folder + "/alone.mask", w, h);
    if (!r.ok) {
      std::fprintf(stderr, "mask failed: %s\n", r.error.c_str());
      std::exit(1);
    }
  }
  const double seconds = seconds_since(start);
  for (const std::string& file : files) fs::remove(file);
  return seconds;
}

double cut(const std::vector<video::Masker*>& maskers, const std::string& clip,
           const std::string& output, bool frames, bool smooth = false,
           int32_t background = -1) {
  video::CutOptions options;
  options.input = clip;
  (frames ? options.frames_dir : options.output) = output;
  options.smooth = smooth;
  options.every_frame = true;  // the worker on every frame: what this bench is about
  options.background = background;
  const auto start = Clock::now();
  video::run_pipeline(options, maskers);
  const double seconds = seconds_since(start);
  fs::remove_all(output);
  return seconds;
}

// Mean absolute change between consecutive masks, taken where both frames show the
// same part of the photo (the shake undone), over all pairs.
double flicker(const std::vector<testing_video::Decoded>& frames, int shake) {
  double total = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const int w = frames[i].width, h = frames[i].height;
    int ax, ay, bx, by;
    testing_video::shake_of(static_cast<int64_t>(i - 1), shake, &ax, &ay);
    testing_video::shake_of(static_cast<int64_t>(i), shake, &bx, &by);
    uint64_t sum = 0, count = 0;
    for (int sy = std::max(ay, by); sy < std::min(h + ay, h + by); ++sy) {
      for (int sx = std::max(ax, bx); sx < std::min(w + ax, w + bx); ++sx) {
        const int a = frames[i - 1].luma[static_cast<size_t>(sy - ay) * w + (sx - ax)];
        const int b = frames[i].luma[static_cast<size_t>(sy - by) * w + (sx - bx)];
        sum += static_cast<uint64_t>(std::abs(a - b));
        ++count;
      }
    }
    total += static_cast<double>(sum) / static_cast<double>(count);
  }
  return frames.size() > 1 ? total / static_cast<double>(frames.size() - 1) : 0;
}

// An executable script that runs the worker on one core only (taskset, from
// util-linux), for a Client's worker_path; "" when taskset cannot pin to that core.
std::string pinned_worker(const std::string& folder, int core) {
  const std::string worker = subject_worker::default_worker_path();
  const std::string check = "taskset -c " + std::to_string(core) + " true 2>/dev/null";
  if (worker.empty() || std::system(check.c_str()) != 0) return "";
  const std::string path = folder + "/worker-on-core-" + std::to_string(core);
  std::ofstream(path) << "#!/bin/sh\nexec taskset -c " << core << " '" << worker << "'\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

// The cores a running process may use, as the kernel states them.
std::string allowed_cores(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find('\t') + 1);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 40, runs = 3, flicker_frames = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--flicker-frames"))
      flicker_frames = std::atoi(argv[i + 1]);
  }
  Folder folder;
  const std::string clip = folder.path + "/clip-720p.mp4";
  testing_video::ClipSpec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.durations_ms.assign(frames, 40);
  testing_video::make_clip(clip, spec);
  std::printf("clip: 1280x720, %d frames at 25 fps, MPEG-4 video with AAC audio\n",
              frames);

  subject_worker::Client first, second;
  for (subject_worker::Client* c : {&first, &second}) {
    const std::string why = c->start();
    if (!why.empty()) {
      std::fprintf(stderr, "worker: %s\n", why.c_str());
      return 1;
    }
  }
  video::WorkerMasker one(first), two(second);

  // 1. A whole cut to a lossless matte against the worker alone, in the same run.
  std::vector<double> alone, whole, ratios;
  for (int r = 0; r < runs; ++r) {
    alone.push_back(mask_alone(first, clip, folder.path));
    whole.push_back(cut({&one}, clip, folder.path + "/out.mkv", false));
    ratios.push_back(whole.back() / alone.back());
    std::printf(
        "run %d: worker alone %.2f s (%.1f ms a frame), cut to .mkv %.2f s, "
        "ratio %.3f\n",
        r + 1, alone.back(), 1000 * alone.back() / frames, whole.back(), ratios.back());
  }
  const double base = median(alone);
  std::printf(
      "median: worker alone %.2f s, cut to .mkv %.2f s, ratio %.3f (runs %.3f..%.3f)\n",
      base, median(whole), median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));

  // 2. The other outputs, one run each, against a fresh worker-alone time.
  struct Mode {
    const char* name;
    const char* output;
    bool frames;
    bool smooth;
    int32_t background;
  } modes[] = {{".mp4 (H.264 matte)", "out.mp4", false, false, -1},
               {".webm (VP9 with alpha)", "out.webm", false, false, -1},
               {"--frames (PNG cut-outs)", "frames", true, false, -1},
               {".mkv --smooth", "smooth.mkv", false, true, -1},
               {".mkv --bg white", "white.mkv", false, false, 0xffffff}};
  for (const Mode& m : modes) {
    const double reference = mask_alone(first, clip, folder.path);
    const double t = cut({&one}, clip, folder.path + "/" + m.output, m.frames, m.smooth,
                         m.background);
    std::printf("%-24s %.2f s against worker alone %.2f s: ratio %.3f\n", m.name, t,
                reference, t / reference);
  }

  // 3. Two workers side by side.
  std::vector<double> single, pair;
  for (int r = 0; r < runs; ++r) {
    single.push_back(cut({&one}, clip, folder.path + "/j1.mkv", false));
    pair.push_back(cut({&one, &two}, clip, folder.path + "/j2.mkv", false));
    std::printf("run %d: -j 1 %.2f s, -j 2 %.2f s, throughput x%.2f\n", r + 1,
                single.back(), pair.back(), single.back() / pair.back());
  }
  std::printf("median: -j 1 %.2f s, -j 2 %.2f s, throughput x%.2f\n", median(single),
              median(pair), median(single) / median(pair));

  // 4. N workers on N cores: each worker pinned to a core of its own, so that one worker
  // cannot use the second core and -j 2 is measured against what one core gives.
  const std::string core0 = pinned_worker(folder.path, 0);
  const std::string core1 = pinned_worker(folder.path, 1);
  if (core0.empty() || core1.empty()) {
    std::printf("pinned workers: skipped (taskset cannot pin to cores 0 and 1 here)\n");
  } else {
    subject_worker::Options on0, on1;
    on0.worker_path = core0;
    on1.worker_path = core1;
    subject_worker::Client pinned0(on0), pinned1(on1);
    for (subject_worker::Client* c : {&pinned0, &pinned1}) {
      const std::string why = c->start();
      if (!why.empty()) {
        std::fprintf(stderr, "pinned worker: %s\n", why.c_str());
        return 1;
      }
    }
    std::printf("pinned workers: cores %s and %s\n", allowed_cores(pinned0.pid()).c_str(),
                allowed_cores(pinned1.pid()).c_str());
    video::WorkerMasker p0(pinned0), p1(pinned1);
    std::vector<double> one_core, two_cores, gains;
    for (int r = 0; r < runs; ++r) {
      one_core.push_back(cut({&p0}, clip, folder.path + "/c1.mkv", false));
      two_cores.push_back(cut({&p0, &p1}, clip, folder.path + "/c2.mkv", false));
      gains.push_back(one_core.back() / two_cores.back());
      std::printf(
          "run %d: -j 1 on 1 core %.2f s (%.2f fps), -j 2 on 2 cores %.2f s (%.2f fps), "
          "throughput x%.2f\n",
          r + 1, one_core.back(), frames / one_core.back(), two_cores.back(),
          frames / two_cores.back(), gains.back());
    }
    std::printf(
        "median: -j 1 on 1 core %.2f s, -j 2 on 2 cores %.2f s, throughput x%.2f "
        "(runs x%.2f..x%.2f)\n",
        median(one_core), median(two_cores), median(gains),
        *std::min_element(gains.begin(), gains.end()),
        *std::max_element(gains.begin(), gains.end()));
  }

  // 5. Flicker on a still photo, steady and shaken, with and without smoothing.
  for (int shake : {0, 3}) {
    testing_video::ClipSpec still;
    still.width = 1280;
    still.height = 720;
    still.shaken_still = true;
    still.shake_pixels = shake;
    still.audio = false;
    still.durations_ms.assign(flicker_frames, 40);
    const std::string still_clip = folder.path + "/still.mp4";
    testing_video::make_clip(still_clip, still);
    double raw = 0, smooth = 0, cost = 0;
    std::vector<testing_video::Decoded> plain;
    for (bool s : {false, true}) {
      video::CutOptions options;
      options.input = still_clip;
      options.output = folder.path + "/still.mkv";
      options.smooth = s;
      options.every_frame = true;
      video::run_pipeline(options, {&one, &two});
      std::vector<testing_video::Decoded> masks =
          testing_video::probe(options.output).frames;
      fs::remove(options.output);
      (s ? smooth : raw) = flicker(masks, shake);
      if (!s) {
        plain = std::move(masks);
      } else {
        double sum = 0;
        for (size_t i = 0; i < masks.size(); ++i) {
          sum += video::mean_abs_change(masks[i].luma.data(), plain[i].luma.data(),
                                        static_cast<int64_t>(masks[i].luma.size()));
        }
        cost = sum / static_cast<double>(masks.size());
      }
    }
    std::printf(
        "flicker, still photo shaken by up to %d px (%d frames): %.3f without "
        "--smooth, %.3f with (%.0f %% less); smoothing moves masks by %.3f on "
        "average\n",
        shake, flicker_frames, raw, smooth, raw > 0 ? 100 * (1 - smooth / raw) : 0, cost);
  }
  return 0;
}
