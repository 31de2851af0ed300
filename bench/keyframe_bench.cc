// Keyframes against --every-frame, side by side in one run, through the real worker.
// Run: build/keyframe_bench [--runs R] [--real CLIP] [--frames N] [--clips A,B]
//                           [--replay DIR] [--detail] [--bound] [--rules]
//                           [--carry-only]
//
// Clips with known truth: Tux Paint's stamps (real alpha) moving over MATE's nature
// photos that pan under them (scripts/setup --quality-set), 640x360 at 25 fps, MPEG-4,
// in three scenes cut hard one to the next, the second with a fast move of the stamp.
// The keyframe rule's numbers were chosen on clips "tuned" and "second" (other stamps
// and moves over the same photos); clip "held-out" has other stamps and backgrounds. A
// real clip too, its first N frames re-encoded (no truth, so only the comparisons with
// the every-frame matte): --real CLIP, by default OpenCV's cup.mp4 that scripts/setup
// --quality-set puts in third_party/quality/. --clips picks some of tuned, second,
// held-out and real.
//
// --replay DIR: no times; each clip's every-frame masks are made once (kept in DIR for
// the next run) and the cut on keyframes is answered from them, which gives its exact
// masks in a fraction of the time, for trying the rule. --detail: per frame, whether
// the model ran, IoU and what the rule read. --bound (with --replay): the fewest model
// runs that keep every frame within 0.90 of the every-frame matte, for a rule that knew
// the model's masks in advance, and the frames that only their own run keeps there.
// --rules (with --replay): variants of the rule that check every keyframe, or the
// model's doubt, from the same masks.
//
// For each clip, R rounds of four cuts to a lossless matte (.mkv), alternating: every
// frame and keyframes at -j 1, then at -j 2. Prints per clip: the model's runs, the
// median time of each and the median of the per-round ratios, IoU (at 128) against
// the truth and against the every-frame matte per frame (mean and worst), IoU on the
// three frames right after each cut, and flicker: the mean absolute change between a
// frame's mask and the previous mask carried to it (the stamp's true whole-pixel move
// for the known clips; for the real clip the motion the library estimates).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "subject_worker/client.h"
#include "testing/video_fixture.h"
#include "video/keyframes.h"
#include "video/motion.h"
#include "video/pipeline.h"
#include "video/reader.h"
#include "video/worker_masker.h"

namespace {

namespace fs = std::filesystem;
using vips::VImage;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640, kHeight = 360;
constexpr int kSceneFrames = 24;

std::string third_party(const std::string& relative) {
  return std::string(SW_THIRD_PARTY) + "/" + relative;
}

struct Rgba {
  int width = 0, height = 0, bands = 0;
  std::vector<uint8_t> pixels;
};

Rgba pixels_of(VImage image) {
  Rgba out;
  out.width = image.width();
  out.height = image.height();
  out.bands = image.bands();
  size_t size = 0;
  void* memory = image.write_to_memory(&size);
  out.pixels.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  return out;
}

// A photo big enough to pan over: the frame's size times 1.6.
Rgba background(const std::string& name) {
  VImage image = VImage::new_from_file(third_party("quality/backgrounds/" + name).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  const double cover = std::max(kWidth * 1.6 / image.width(), kHeight * 1.6 / image.height());
  return pixels_of(image.resize(cover).cast(VIPS_FORMAT_UCHAR));
}

// A stamp with straight alpha, fitting a box of `side` x `side`.
Rgba stamp(const std::string& name, int side) {
  VImage image = VImage::new_from_file(third_party("quality/stamps/" + name).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB)
                     .cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 3) image = image.bandjoin_const({255});
  const double scale = std::min(double(side) / image.width(), double(side) / image.height());
  return pixels_of(image.premultiply().resize(scale).unpremultiply().cast(VIPS_FORMAT_UCHAR));
}

struct Scene {
  std::string background, stamp;
  int pan_x, pan_y;  // the background's move a frame, pixels
  int x, y;          // the stamp's first place
  int vx, vy;        // its move a frame
  bool fast = false; // frames 10..13: the stamp moves 12 times as fast
};

struct KnownClip {
  std::string name, path;
  std::vector<std::vector<uint8_t>> truth;  // alpha per frame
  std::vector<std::pair<int, int>> moves;   // the stamp's move into each frame
  std::vector<int> cuts;                    // first frames of the scenes after the first
};

KnownClip make_known(const std::string& name, const std::string& path,
                     const std::vector<Scene>& scenes) {
  KnownClip clip;
  clip.name = name;
  clip.path = path;
  std::vector<Rgba> bgs, stamps;
  for (const Scene& s : scenes) {
    bgs.push_back(background(s.background));
    stamps.push_back(stamp(s.stamp, kHeight * 2 / 3));
  }
  // The place of the stamp in every frame.
  std::vector<std::pair<int, int>> places;
  for (size_t k = 0; k < scenes.size(); ++k) {
    const Scene& s = scenes[k];
    int x = s.x, y = s.y;
    if (k > 0) clip.cuts.push_back(static_cast<int>(places.size()));
    for (int i = 0; i < kSceneFrames; ++i) {
      if (i > 0) {
        const int speed = s.fast && i >= 10 && i < 14 ? 12 : 1;
        x += s.vx * speed;
        y += s.vy * speed;
        clip.moves.push_back({s.vx * speed, s.vy * speed});
      } else {
        clip.moves.push_back({0, 0});
      }
      places.push_back({x, y});
    }
  }
  testing_video::ClipSpec spec;
  spec.width = kWidth;
  spec.height = kHeight;
  spec.audio = false;
  spec.durations_ms.assign(places.size(), 40);
  clip.truth.resize(places.size());
  spec.picture = [&](int64_t i, std::vector<uint8_t>& rgb) {
    const size_t k = static_cast<size_t>(i) / kSceneFrames;
    const int t = static_cast<int>(i % kSceneFrames);
    const Scene& s = scenes[k];
    const Rgba& bg = bgs[k];
    const Rgba& st = stamps[k];
    const int ox = std::clamp(bg.width / 2 - kWidth / 2 + s.pan_x * (t - kSceneFrames / 2), 0,
                              bg.width - kWidth);
    const int oy = std::clamp(bg.height / 2 - kHeight / 2 + s.pan_y * (t - kSceneFrames / 2),
                              0, bg.height - kHeight);
    std::vector<uint8_t>& truth = clip.truth[static_cast<size_t>(i)];
    truth.assign(static_cast<size_t>(kWidth) * kHeight, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* b = &bg.pixels[(static_cast<size_t>(y + oy) * bg.width + x + ox) * 3];
        uint8_t* o = &rgb[(static_cast<size_t>(y) * kWidth + x) * 3];
        int a = 0;
        const uint8_t* f = nullptr;
        const int sx = x - places[i].first, sy = y - places[i].second;
        if (sx >= 0 && sy >= 0 && sx < st.width && sy < st.height) {
          f = &st.pixels[(static_cast<size_t>(sy) * st.width + sx) * 4];
          a = f[3];
        }
        for (int c = 0; c < 3; ++c)
          o[c] = static_cast<uint8_t>((b[c] * (255 - a) + (f ? f[c] : 0) * a + 127) / 255);
        truth[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(a);
      }
    }
  };
  testing_video::make_clip(path, spec);
  return clip;
}

// The first `frames` frames of a real clip, re-encoded at the clip's size.
void cut_real(const std::string& input, const std::string& path, int frames) {
  video::Reader reader(input);
  std::vector<video::Frame> kept;
  video::Frame frame;
  while (static_cast<int>(kept.size()) < frames && reader.next(frame)) {
    frame.audio.reset();
    kept.push_back(frame);
  }
  testing_video::ClipSpec spec;
  spec.width = reader.info().width & ~1;
  spec.height = reader.info().height & ~1;
  spec.audio = false;
  spec.durations_ms.assign(kept.size(), 40);
  spec.picture = [&](int64_t i, std::vector<uint8_t>& rgb) {
    const video::Frame& f = kept[static_cast<size_t>(i)];
    for (int y = 0; y < spec.height; ++y)
      for (int x = 0; x < spec.width; ++x)
        for (int c = 0; c < 3; ++c)
          rgb[(static_cast<size_t>(y) * spec.width + x) * 3 + c] =
              f.bgra[(static_cast<size_t>(y) * f.width + x) * 4 + 2 - c];
  };
  testing_video::make_clip(path, spec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double iou(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int64_t both = 0, either = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const bool x = a[i] >= 128, y = b[i] >= 128;
    both += x && y;
    either += x || y;
  }
  return either == 0 ? 1.0 : double(both) / double(either);
}

// out(x, y) = mask(x - dx, y - dy), 0 from outside.
std::vector<uint8_t> moved(const std::vector<uint8_t>& mask, int w, int h, int dx, int dy) {
  std::vector<uint8_t> out(mask.size(), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = x - dx, sy = y - dy;
      if (sx >= 0 && sy >= 0 && sx < w && sy < h)
        out[static_cast<size_t>(y) * w + x] = mask[static_cast<size_t>(sy) * w + sx];
    }
  return out;
}

double mean_change(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return double(sum) / double(a.size());
}

// The worker's masker, with the time its requests took added up.
class TimedMasker : public video::Masker {
 public:
  explicit TimedMasker(video::Masker& inner) : inner_(inner) {}
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t width,
            int64_t height) override {
    const auto start = Clock::now();
    inner_.mask(frame_path, mask_path, width, height);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  double seconds = 0;

 private:
  video::Masker& inner_;
};

struct Cut {
  double seconds = 0;
  double host_cpu = 0;  // this process's processor time (all threads; not the worker's)
  int64_t model = 0;
  std::vector<std::vector<uint8_t>> masks;
};

double cpu_seconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process's processor time so far (user and system), from /proc; 0 when unknown.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The fields after the command's name, which is in parentheses; utime and stime are
  // the 14th and 15th fields of the line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Cut run(const std::string& clip, const std::string& out,
        const std::vector<video::Masker*>& maskers, bool every_frame) {
  video::CutOptions options;
  options.input = clip;
  options.output = out;
  options.every_frame = every_frame;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const video::CutResult r = video::run_pipeline(options, maskers);
  Cut cut;
  cut.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cut.host_cpu = cpu_seconds() - cpu_start;
  cut.model = r.model_frames;
  for (testing_video::Decoded& d : testing_video::probe(out).frames)
    cut.masks.push_back(std::move(d.luma));
  fs::remove(out);
  return cut;
}

// The previous mask carried to each frame by the library's own motion estimate.
std::vector<std::vector<uint8_t>> carried_by_flow(const std::string& clip,
                                                  const std::vector<std::vector<uint8_t>>& masks) {
  std::vector<std::vector<uint8_t>> out(masks.size());
  video::Reader reader(clip);
  video::MotionTracker tracker;
  video::MaskCarrier carrier;
  video::Frame frame;
  video::MotionStep step;
  for (size_t i = 0; reader.next(frame) && i < masks.size(); ++i) {
    if (tracker.next(frame, &step)) {
      carrier.start(masks[i - 1].data(), frame.width, frame.height);
      out[i].resize(masks[i].size());
      carrier.carry(step, out[i].data());
    }
  }
  return out;
}

// The model's runs and the times, side by side.
void report_times(const std::string& name, size_t frames, int64_t model_key,
                  int64_t model_every, const std::vector<double>& t_every1,
                  const std::vector<double>& t_key1, const std::vector<double>& t_every2,
                  const std::vector<double>& t_key2) {
  std::printf("\n%s: %zu frames, the model on %lld (keyframes) against %lld\n", name.c_str(),
              frames, static_cast<long long>(model_key), static_cast<long long>(model_every));
  if (t_every1.empty()) return;
  std::vector<double> r1, r2;
  for (size_t i = 0; i < t_every1.size(); ++i) {
    r1.push_back(t_key1[i] / t_every1[i]);
    r2.push_back(t_key2[i] / t_every2[i]);
  }
  std::printf("  time -j 1: every frame %.2f s, keyframes %.2f s, ratio %.3f (runs %.3f..%.3f)\n",
              median(t_every1), median(t_key1), median(r1),
              *std::min_element(r1.begin(), r1.end()), *std::max_element(r1.begin(), r1.end()));
  std::printf("  time -j 2: every frame %.2f s, keyframes %.2f s, ratio %.3f (runs %.3f..%.3f)\n",
              median(t_every2), median(t_key2), median(r2),
              *std::min_element(r2.begin(), r2.end()), *std::max_element(r2.begin(), r2.end()));
}

using Masks = std::vector<std::vector<uint8_t>>;

// IoU against the every-frame matte and the truth, the frames after the cuts, flicker.
void report_quality(const KnownClip* known, const std::string& clip, const Masks& e,
                    const Masks& k, int w, int h) {
  const size_t n = e.size();
  double sum = 0, worst = 1;
  size_t worst_at = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = iou(k[i], e[i]);
    sum += v;
    if (v < worst) worst = v, worst_at = i;
  }
  std::printf("  IoU keyframes against every-frame matte: mean %.4f, worst %.4f (frame %zu)\n",
              sum / n, worst, worst_at + 1);
  // Flicker: each frame against the previous mask carried to it.
  Masks ce, ck;
  if (!known) {
    ce = carried_by_flow(clip, e);
    ck = carried_by_flow(clip, k);
  }
  double fe = 0, fk = 0;
  int pairs = 0;
  for (size_t i = 1; i < n; ++i) {
    if (known && std::count(known->cuts.begin(), known->cuts.end(), static_cast<int>(i)))
      continue;
    if (known) {
      const auto m = known->moves[i];
      fe += mean_change(e[i], moved(e[i - 1], w, h, m.first, m.second));
      fk += mean_change(k[i], moved(k[i - 1], w, h, m.first, m.second));
    } else {
      fe += mean_change(e[i], ce[i]);
      fk += mean_change(k[i], ck[i]);
    }
    ++pairs;
  }
  std::printf("  flicker (mean change against the previous mask carried): every frame %.3f, "
              "keyframes %.3f\n",
              fe / pairs, fk / pairs);
  if (!known) return;
  double te = 0, tk = 0, we = 1, wk = 1;
  for (size_t i = 0; i < n; ++i) {
    const double a = iou(e[i], known->truth[i]), b = iou(k[i], known->truth[i]);
    te += a;
    tk += b;
    we = std::min(we, a);
    wk = std::min(wk, b);
  }
  // How steady the model itself is: each every-frame mask against the one before it,
  // moved by the true move (within a scene). A carried mask is near its neighbours, so
  // below this it cannot be near every one of the model's masks.
  double steady_sum = 0, steady_worst = 1;
  size_t steady_at = 0;
  int steady_pairs = 0, unsteady = 0;
  for (size_t i = 1; i < n; ++i) {
    if (std::count(known->cuts.begin(), known->cuts.end(), static_cast<int>(i))) continue;
    const auto m = known->moves[i];
    const double v = iou(e[i], moved(e[i - 1], w, h, m.first, m.second));
    steady_sum += v;
    ++steady_pairs;
    unsteady += v < 0.9;
    if (v < steady_worst) steady_worst = v, steady_at = i;
  }
  std::printf("  IoU of the every-frame matte against its own frame before, moved: mean %.4f, "
              "worst %.4f (frame %zu), below 0.90 on %d frames\n",
              steady_sum / steady_pairs, steady_worst, steady_at + 1, unsteady);
  std::printf("  IoU against the truth: every frame mean %.4f worst %.4f; keyframes mean "
              "%.4f worst %.4f (difference %+.4f)\n",
              te / n, we, tk / n, wk, (tk - te) / n);
  double ae = 0, ak = 0;
  int count = 0;
  for (int c : known->cuts)
    for (int j = c; j < c + 3; ++j, ++count) {
      ae += iou(e[j], known->truth[j]);
      ak += iou(k[j], known->truth[j]);
    }
  std::printf("  IoU against the truth on the 3 frames after each cut: every frame %.4f, "
              "keyframes %.4f\n",
              ae / count, ak / count);
}

double area(const std::vector<uint8_t>& mask) {
  return double(std::count_if(mask.begin(), mask.end(), [](uint8_t v) { return v >= 128; })) /
         double(mask.size());
}

// The motion steps of a clip's first `n` frames (the first has none).
struct Steps {
  int width = 0, height = 0;
  std::vector<video::MotionStep> steps;
  std::vector<bool> moved;  // the frame has a step from the one before
};

Steps steps_of(const std::string& clip, size_t n) {
  Steps s;
  s.steps.resize(n);
  s.moved.assign(n, false);
  video::Reader reader(clip);
  video::MotionTracker tracker;
  video::Frame frame;
  for (size_t i = 0; i < n && reader.next(frame); ++i) {
    s.moved[i] = tracker.next(frame, &s.steps[i]);
    s.width = frame.width, s.height = frame.height;
  }
  return s;
}

// Per frame: whether the model ran, IoU against the truth (every frame, keyframes) and
// against the every-frame matte, the masks' areas, and what the keyframe rule read.
void report_frames(const KnownClip* known, const Steps& s, const Masks& e, const Masks& k,
                   const std::set<int64_t>& keys) {
  std::printf("  frame key  truth:every  keys   keys:every  area every keys   cut    fast   "
              "motion unsure\n");
  for (size_t i = 0; i < e.size(); ++i) {
    const bool moved = s.moved[i];
    const video::MotionStep& step = s.steps[i];
    std::printf("  %4zu %s  %s  %6.3f  %5.3f %5.3f  %6.3f %6.4f %6.4f %6.3f\n", i + 1,
                keys.count(static_cast<int64_t>(i)) ? "key" : "   ",
                known ? (std::to_string(iou(e[i], known->truth[i])).substr(0, 5) + "  " +
                         std::to_string(iou(k[i], known->truth[i])).substr(0, 5))
                            .c_str()
                      : "    -      -",
                iou(k[i], e[i]), area(e[i]), area(k[i]), moved ? step.cut : 0,
                moved ? step.fast : 0, moved ? step.motion : 0, moved ? step.unsure : 0);
  }
}

// Answers each frame with the every-frame matte's mask for it, and notes the frames:
// the keyframes' output without the model's time (the masks are the model's own).
class Replay : public video::Masker {
 public:
  explicit Replay(const Masks& masks) : masks_(masks) {}
  void mask(const std::string& frame_path, const std::string& mask_path, int64_t,
            int64_t) override {
    const int64_t at = std::stoll(frame_path.substr(frame_path.rfind("/f") + 2));
    frames.insert(at);
    const std::vector<uint8_t>& m = masks_[static_cast<size_t>(at)];
    FILE* f = std::fopen(mask_path.c_str(), "wb");
    if (f == nullptr || std::fwrite(m.data(), 1, m.size(), f) != m.size()) std::abort();
    std::fclose(f);
  }
  std::set<int64_t> frames;

 private:
  const Masks& masks_;
};

// The carry alone: the truth's alpha on the keyframes the rule picks, carried between
// them by the library's motion; per frame whether it is a keyframe and IoU against the
// truth. No worker: the motion's part of the errors, apart from the model's.
void carry_alone(const KnownClip& clip) {
  video::Reader reader(clip.path);
  video::MotionTracker tracker;
  video::Keyframes keyframes;
  video::MaskCarrier carrier;
  video::Frame frame;
  video::MotionStep step;
  std::vector<uint8_t> mask;
  double sum = 0, worst = 1, motion_s = 0, carry_s = 0;
  int keys = 0;
  std::printf("\n%s, the truth carried between keyframes:\n", clip.name.c_str());
  for (size_t i = 0; reader.next(frame) && i < clip.truth.size(); ++i) {
    double t0 = cpu_seconds();
    const bool moved = tracker.next(frame, &step);
    motion_s += cpu_seconds() - t0;
    const bool key = keyframes.next(moved ? &step : nullptr);
    if (key) {
      mask = clip.truth[i];
      carrier.start(mask.data(), frame.width, frame.height);
      ++keys;
    } else {
      t0 = cpu_seconds();
      carrier.carry(step, mask.data());
      carry_s += cpu_seconds() - t0;
    }
    const double v = iou(mask, clip.truth[i]);
    sum += v;
    worst = std::min(worst, v);
    std::printf("  %3zu %s IoU %.4f  cut %.3f motion %.4f fast %.4f unsure %.3f\n", i + 1,
                key ? "key" : "   ", v, moved ? step.cut : 0, moved ? step.motion : 0,
                moved ? step.fast : 0, moved ? step.unsure : 0);
  }
  std::printf("  %d keyframes; IoU mean %.4f, worst %.4f; processor time: motion %.1f ms a "
              "frame, carry %.1f ms a carried frame\n",
              keys, sum / clip.truth.size(), worst, 1000 * motion_s / clip.truth.size(),
              1000 * carry_s / std::max<size_t>(1, clip.truth.size() - keys));
}

// Where the keyframe rule, with `every` for its longest gap, puts its keyframes over
// `s`, and which of them start a scene.
struct Keys {
  std::vector<bool> key, scene_start;
};

Keys keys_of(const Steps& s, int every) {
  const size_t n = s.steps.size();
  Keys k;
  k.key.assign(n, false);
  k.scene_start.assign(n, false);
  video::KeyframeRule rule;
  rule.every = every;
  video::Keyframes keyframes(rule);
  for (size_t i = 0; i < n; ++i) {
    k.key[i] = keyframes.next(s.moved[i] ? &s.steps[i] : nullptr);
    k.scene_start[i] = keyframes.scene_start();
  }
  return k;
}

// Variants of the rule, from the every-frame masks, without the pipeline: the keyframes
// of the rule with its longest gap `every`, plus a check at each keyframe that is not
// the first of its scene: when the model's mask is less than `recheck` (IoU) of the
// mask carried to it, the next frame goes to the model too (the pipeline's check, but
// chained: a frame sent for the check is checked in turn), and with `back` the frame
// before it as well (a rule that looks ahead, holding the carried frames until the next
// keyframe's answer). Also a check of the model's own doubt: a keyframe whose mask is
// unsure (its pixels between 32 and 224, as a share of those at 128 and up, above
// `unsure`) sends the next frame to the model. Prints the model's runs and IoU against
// the every-frame matte and the truth for each variant. The first line is the
// pipeline's rule, unchained.
void report_rules(const Steps& s, const Masks& e, const KnownClip* known) {
  const size_t n = e.size();
  struct Variant {
    double recheck;
    int every;
    bool chained, back;
    double unsure = 1e9;
  };
  std::vector<Variant> variants = {{0.5, 4, false, false}};
  for (double recheck : {0.8, 0.9})
    for (int every : {4, 6, 8})
      for (bool back : {false, true}) variants.push_back({recheck, every, true, back});
  for (double unsure : {0.1, 0.15, 0.2}) variants.push_back({0.5, 4, false, false, unsure});
  std::vector<double> doubt(n);  // each every-frame mask's unsure share
  for (size_t i = 0; i < n; ++i) {
    size_t soft = 0, in = 0;
    for (uint8_t a : e[i]) soft += a >= 32 && a <= 224, in += a >= 128;
    doubt[i] = double(soft) / double(std::max<size_t>(1, in));
  }
  std::printf("  rule variants, from the every-frame masks:\n"
              "    check  every  chained  back   unsure  runs  every-frame: mean  worst   "
              "truth\n");
  for (const Variant& v : variants) {
    Keys keys = keys_of(s, v.every);
    std::vector<bool>& key = keys.key;
    std::vector<bool> sent(n, false);  // sent for the check (when not chained, unchecked)
    Masks out(n);
    for (bool changed = true; changed;) {
      changed = false;
      video::MaskCarrier carrier;
      std::vector<uint8_t> carried(e.front().size());
      for (size_t i = 0; i < n; ++i) {
        if (!key[i]) {
          out[i].resize(e[i].size());
          carrier.carry(s.steps[i], out[i].data());
          continue;
        }
        auto send = [&](size_t j) {
          if (j < n && !key[j] && !keys.scene_start[j]) key[j] = sent[j] = changed = true;
        };
        if (i > 0 && !keys.scene_start[i] && (v.chained || !sent[i])) {
          carrier.carry(s.steps[i], carried.data());
          if (iou(carried, e[i]) < v.recheck) {
            send(i + 1);
            if (v.back) send(i - 1);
          }
        }
        if (doubt[i] > v.unsure) send(i + 1);
        out[i] = e[i];
        carrier.start(e[i].data(), s.width, s.height);
      }
    }
    int runs = 0;
    double sum = 0, worst = 1, te = 0, tk = 0;
    for (size_t i = 0; i < n; ++i) {
      runs += key[i];
      const double x = iou(out[i], e[i]);
      sum += x, worst = std::min(worst, x);
      if (known) te += iou(e[i], known->truth[i]), tk += iou(out[i], known->truth[i]);
    }
    char truth[16] = "-";
    if (known) std::snprintf(truth, sizeof truth, "%+.4f", (tk - te) / n);
    char unsure[16] = "-";
    if (v.unsure < 1) std::snprintf(unsure, sizeof unsure, "%.2f", v.unsure);
    std::printf("    %.2f   %d      %-5s    %-5s  %-6s  %3d   %.4f             %.4f  %s\n",
                v.recheck, v.every, v.chained ? "yes" : "no", v.back ? "yes" : "no", unsure,
                runs, sum / n, worst, truth);
  }
}

// The fewest model runs with which every frame's mask is within `floor` (IoU at 128)
// of the every-frame matte, for a rule that knew the model's masks in advance: each
// keyframe's mask is carried as the pipeline carries it, and the keyframes are chosen
// by dynamic programming over how far each one's carry stays within the floor. No rule
// with this carry can do with fewer runs. Prints the runs and the keyframes, and the
// frames that need a run of their own.
void report_bound(const Steps& s, const Masks& e, double floor) {
  const size_t n = e.size();
  // reach[k]: the last frame that the mask of keyframe k, carried, keeps within the floor.
  std::vector<size_t> reach(n);
  std::vector<uint8_t> carried(e.front().size());
  video::MaskCarrier carrier;
  for (size_t k = 0; k < n; ++k) {
    carrier.start(e[k].data(), s.width, s.height);
    size_t j = k;
    while (j + 1 < n && s.moved[j + 1]) {
      carrier.carry(s.steps[j + 1], carried.data());
      if (iou(carried, e[j + 1]) < floor) break;
      ++j;
    }
    reach[k] = j;
  }
  // fewest[k]: the fewest keyframes over frames 0..k with k one of them.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> fewest(n, kNone), before(n, kNone);
  fewest[0] = 1;
  size_t best = kNone, last = 0;
  for (size_t k = 0; k < n; ++k) {
    if (fewest[k] == kNone) continue;
    if (reach[k] + 1 == n && fewest[k] < best) best = fewest[k], last = k;
    for (size_t m = k + 1; m <= reach[k] + 1 && m < n; ++m)
      if (fewest[k] + 1 < fewest[m]) fewest[m] = fewest[k] + 1, before[m] = k;
  }
  std::vector<size_t> keys;
  for (size_t k = last; k != kNone; k = before[k]) keys.push_back(k + 1);
  std::reverse(keys.begin(), keys.end());
  std::printf("  fewest model runs for every frame within %.2f of the every-frame matte, the "
              "model's masks known in advance: %zu of %zu; keyframes",
              floor, best, n);
  for (size_t k : keys) std::printf(" %zu", k);
  // A frame that no earlier keyframe's mask reaches, carried, is within the floor only
  // when the model runs on it: any rule must send it, before knowing its answer.
  std::printf("\n  frames within %.2f only with their own model run:", floor);
  size_t reached = 0, own = 0;
  for (size_t j = 0; j < n; ++j) {
    if (j == 0 || reached < j) std::printf(" %zu", j + 1), ++own;
    reached = std::max(reached, reach[j]);
  }
  std::printf(" (%zu)\n", own);
}

// The every-frame masks of `clip`, from `cache` when an earlier run put them there.
Masks every_frame_masks(const std::string& clip, const std::string& cache, size_t frames,
                        int w, int h, video::Masker& masker) {
  const size_t size = static_cast<size_t>(w) * h;
  Masks masks;
  std::ifstream in(cache, std::ios::binary);
  std::vector<uint8_t> mask(size);
  while (in && masks.size() < frames &&
         in.read(reinterpret_cast<char*>(mask.data()), static_cast<std::streamsize>(size)))
    masks.push_back(mask);
  if (masks.size() == frames) return masks;
  masks = run(clip, fs::path(cache).replace_extension(".mkv").string(), {&masker}, true).masks;
  std::ofstream out(cache, std::ios::binary);
  for (const std::vector<uint8_t>& m : masks)
    out.write(reinterpret_cast<const char*>(m.data()), static_cast<std::streamsize>(size));
  return masks;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  int runs = 3, real_frames = 72;
  // scripts/setup --quality-set puts a real clip there.
  std::string real = fs::exists(third_party("quality/cup.mp4")) ? third_party("quality/cup.mp4") : "";
  std::string only, replay;
  bool carry_only = false, detail = false, bound = false, rules = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rules")) rules = true;
    if (!std::strcmp(argv[i], "--bound")) bound = true;
    if (!std::strcmp(argv[i], "--carry-only")) carry_only = true;
    if (!std::strcmp(argv[i], "--detail")) detail = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--real")) real = argv[i + 1];
    if (!std::strcmp(argv[i], "--frames")) real_frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clips")) only = "," + std::string(argv[i + 1]) + ",";
    if (!std::strcmp(argv[i], "--replay")) replay = argv[i + 1];
  }
  auto wanted = [&](const std::string& name) {
    return only.empty() || only.find("," + name + ",") != std::string::npos;
  };
  std::string folder = (fs::temp_directory_path() / "keyframe-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;

  std::vector<KnownClip> known;
  if (wanted("tuned"))
    known.push_back(make_known(
        "tuned", folder + "/tuned.mp4",
        {{"Dune.jpg", "food/fruit/orange_seville.png", 3, 1, 40, 60, 5, 1},
         {"GreenMeadow.jpg", "animals/mammals/cats/lion-2.png", -2, 0, 380, 80, -4, 1, true},
         {"Storm.jpg", "vehicles/garbagetruck.png", 0, 2, 120, 40, 6, 2}}));
  if (wanted("second"))
    known.push_back(make_known(
        "second", folder + "/second.mp4",
        {{"Storm.jpg", "animals/mammals/bovines/indian_blackbuck.png", 2, -1, 350, 70, -4, 2},
         {"Dune.jpg", "vehicles/cycle/pink_tricycle.png", -3, 1, 80, 90, 5, -1, true},
         {"GreenMeadow.jpg", "vehicles/ship/chineseJunk.png", 1, 2, 250, 40, 3, 3}}));
  if (wanted("held-out"))
    known.push_back(make_known(
        "held-out", folder + "/held-out.mp4",
        {{"Wood.jpg", "animals/birds/pelican.png", -3, 0, 300, 50, -5, 2},
         {"RainDrops.jpg", "vehicles/masstransit/green_korean_bus.png", 2, 2, 60, 100, 3, -1,
          true},
         {"Blinds.jpg", "animals/mammals/bears/european-bear.png", 1, -1, 200, 60, 4, 3}}));
  if (carry_only) {
    for (const KnownClip& k : known) carry_alone(k);
    fs::remove_all(folder);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> clips;
  for (const KnownClip& k : known) clips.push_back({k.name, k.path});
  if (!real.empty() && wanted("real")) {
    cut_real(real, folder + "/real.mp4", real_frames);
    clips.push_back({"real (" + fs::path(real).filename().string() + ")", folder + "/real.mp4"});
  }

  subject_worker::Client first, second;
  for (subject_worker::Client* c : {&first, &second}) {
    if (c == &second && !replay.empty()) break;
    const std::string why = c->start();
    if (!why.empty()) {
      std::fprintf(stderr, "worker: %s\n", why.c_str());
      return 1;
    }
  }
  video::WorkerMasker one(first), two(second);
  for (size_t c = 0; c < clips.size(); ++c) {
    const KnownClip* truth = c < known.size() ? &known[c] : nullptr;
    video::Reader reader(clips[c].second);
    const int w = reader.info().width, h = reader.info().height;
    const std::string out = folder + "/out.mkv";
    if (!replay.empty()) {
      // The masks of a cut on keyframes, the model's time left out.
      fs::create_directories(replay);
      const size_t frames = truth ? truth->truth.size() : static_cast<size_t>(real_frames);
      const Masks e = every_frame_masks(
          clips[c].second, replay + "/" + clips[c].first.substr(0, clips[c].first.find(' ')) +
                               ".masks",
          frames, w, h, one);
      Replay answers(e);
      const Cut k = run(clips[c].second, out, {&answers}, false);
      report_times(clips[c].first, e.size(), k.model, static_cast<int64_t>(e.size()), {}, {},
                   {}, {});
      // The host side's own cost, the model's answers replayed: R rounds, alternating.
      std::vector<double> cpu_e, cpu_k, wall_e, wall_k;
      for (int r = 0; r < runs; ++r) {
        Replay again(e);
        const Cut ce = run(clips[c].second, out, {&again}, true);
        const Cut ck = run(clips[c].second, out, {&again}, false);
        cpu_e.push_back(ce.host_cpu), wall_e.push_back(ce.seconds);
        cpu_k.push_back(ck.host_cpu), wall_k.push_back(ck.seconds);
      }
      const double n = static_cast<double>(e.size()) / 1000;
      std::printf("  host side, model replayed (median of %d): processor ms a frame, every "
                  "frame %.1f, keyframes %.1f; wall ms a frame %.1f, %.1f\n",
                  runs, median(cpu_e) / n, median(cpu_k) / n, median(wall_e) / n,
                  median(wall_k) / n);
      report_quality(truth, clips[c].second, e, k.masks, w, h);
      if (detail || bound || rules) {
        const Steps s = steps_of(clips[c].second, e.size());
        if (detail) report_frames(truth, s, e, k.masks, answers.frames);
        if (bound) report_bound(s, e, 0.90);
        if (rules) report_rules(s, e, truth);
      }
      continue;
    }
    std::vector<Cut> every, key;
    std::vector<double> e1, k1, e2, k2, cpu_e, cpu_k, busy_e, busy_k, run_e, run_k;
    std::vector<double> worker_e, worker_k, cpu_ratio;
    for (int r = 0; r < runs; ++r) {
      TimedMasker timed_e(one), timed_k(one);
      const double w0 = process_cpu_seconds(first.pid());
      every.push_back(run(clips[c].second, out, {&timed_e}, true));
      const double w1 = process_cpu_seconds(first.pid());
      key.push_back(run(clips[c].second, out, {&timed_k}, false));
      const double w2 = process_cpu_seconds(first.pid());
      worker_e.push_back(w1 - w0);
      worker_k.push_back(w2 - w1);
      // All the processor time of each cut, the worker's and this process's: what the
      // cut costs when no core is idle.
      cpu_ratio.push_back((w2 - w1 + key.back().host_cpu) /
                          (w1 - w0 + every.back().host_cpu));
      busy_e.push_back(timed_e.seconds / every.back().seconds);
      busy_k.push_back(timed_k.seconds / key.back().seconds);
      run_e.push_back(timed_e.seconds / static_cast<double>(every.back().model));
      run_k.push_back(timed_k.seconds / static_cast<double>(key.back().model));
      e1.push_back(every.back().seconds);
      k1.push_back(key.back().seconds);
      cpu_e.push_back(every.back().host_cpu);
      cpu_k.push_back(key.back().host_cpu);
      e2.push_back(run(clips[c].second, out, {&one, &two}, true).seconds);
      k2.push_back(run(clips[c].second, out, {&one, &two}, false).seconds);
      std::fprintf(stderr, "%s round %d: %.2f %.2f %.2f %.2f s\n", clips[c].first.c_str(),
                   r + 1, e1.back(), k1.back(), e2.back(), k2.back());
      if (r > 0) every.pop_back(), key.pop_back();  // the masks are the same every run
    }
    report_times(clips[c].first, every.front().masks.size(), key.front().model,
                 every.front().model, e1, k1, e2, k2);
    const double n = static_cast<double>(every.front().masks.size()) / 1000;
    std::printf("  host side at -j 1 (this process's processor time, median): every frame "
                "%.1f ms a frame, keyframes %.1f\n",
                median(cpu_e) / n, median(cpu_k) / n);
    std::printf("  the worker's processor time at -j 1 (median): every frame %.1f ms a frame, "
                "keyframes %.1f; all processor time, keyframes / every frame: %.3f (runs "
                "%.3f..%.3f)\n",
                median(worker_e) / n, median(worker_k) / n, median(cpu_ratio),
                *std::min_element(cpu_ratio.begin(), cpu_ratio.end()),
                *std::max_element(cpu_ratio.begin(), cpu_ratio.end()));
    std::printf("  the worker at -j 1 (median): busy %.1f %% of the cut, %.0f ms a request, "
                "every frame; keyframes %.1f %%, %.0f ms\n",
                100 * median(busy_e), 1000 * median(run_e), 100 * median(busy_k),
                1000 * median(run_k));
    report_quality(truth, clips[c].second, every.front().masks, key.front().masks, w, h);
    if (detail)
      report_frames(truth, steps_of(clips[c].second, every.front().masks.size()),
                    every.front().masks, key.front().masks, {});
  }
  fs::remove_all(folder);
  vips_shutdown();
  return 0;
}
