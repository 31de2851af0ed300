// The worker as its host sees it: the real executable on pipes, timed and weighed
// against its unavoidable parts measured alone in this process, in the same run.
// Run: build/worker_bench [repetitions] [soak requests]   (defaults 5 and 1000)
//
// 1. Start-up: time to the ready line, resident memory then, the first request (a
//    720p mask) against the warm ones after it.
// 2. Frame masks of 1280x720 and 1920x1080 through the pipes against a bare model run
//    (one run of the model on a 320x320 picture in this process), taking turns.
// 3. 12 MP cut-outs from JPEG and PNG files through the pipes against decode +
//    inference + PNG encode, each measured alone here, with compose as the rest of
//    the split.
// 4. Resident memory: at ready, the peak of each kind of job, after 10, 100 and 1000
//    mixed requests, and before and after a 100 MB request line.
// Every figure is the median over the repetitions; ratios are taken within a
// repetition, then their median is given.

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/pictures.h"
#include "jobs/quantize.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/pixels.h"
#include "platform/model/u2net.h"
#include "testing/test_files.h"
#include "testing/worker_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::PixelBuffer;
using platform::PixelFormat;
using testing_process::Worker;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A field of /proc/PID/status in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::atof(line.c_str() + field.size() + 1) / 1024;
  return 0;
}

// Starts the peak (VmHWM) over from the present resident size.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

class Host {
 public:
  Host() : worker_(std::chrono::seconds(7200)) {
    auto t0 = Clock::now();
    ready_line_ = worker_.read_line();
    ready_ms_ = ms_since(t0);
  }
  pid_t pid() const { return worker_.pid(); }
  double ready_ms() const { return ready_ms_; }
  bool ready() const { return ready_line_ == "{\"ready\":true}\n"; }

  // Sends one request and waits for its reply; returns the time taken.
  double request(const std::string& json, bool expect_ok = true) {
    auto t0 = Clock::now();
    worker_.send(json + "\n");
    std::string reply = worker_.read_line();
    double ms = ms_since(t0);
    if (expect_ok && reply.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "request failed: %s -> %s\n", json.substr(0, 200).c_str(),
                   reply.c_str());
      std::exit(1);
    }
    return ms;
  }

 private:
  Worker worker_;
  std::string ready_line_;
  double ready_ms_ = 0;
};

struct Files {
  testing_files::TempDir dir;
  std::string frame720, frame1080, jpeg, png, out_mask, out_png;
};

std::string mask_request(const Files& f, const std::string& frame, int w, int h) {
  return "{\"id\":\"m\",\"input\":\"" + frame + "\",\"output\":\"" + f.out_mask +
         "\",\"mask\":true,\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
         "}";
}

std::string cut_request(const Files& f, const std::string& photo) {
  return "{\"id\":\"c\",\"input\":\"" + photo + "\",\"output\":\"" + f.out_png + "\"}";
}

void write_frame(const std::string& path, const PixelBuffer& bgra) {
  std::ofstream out(path, std::ios::binary);
  for (int64_t y = 0; y < bgra.height(); ++y)
    out.write(reinterpret_cast<const char*>(bgra.row(y)), bgra.width() * 4);
}

// A 12 MP photo file as a camera or an editor would write it: JPEG at quality 90,
// PNG at zlib level 6.
void write_photo(const std::string& path, const PixelBuffer& rgb, bool jpeg) {
  // libvips takes packed rows.
  PixelBuffer packed = PixelBuffer::create(rgb.width(), rgb.height(), PixelFormat::kRGB8,
                                           PixelBuffer::Rows::kPacked);
  for (int64_t y = 0; y < rgb.height(); ++y)
    std::copy(rgb.row(y), rgb.row(y) + rgb.width() * 3, packed.row(y));
  VipsImage* image = vips_image_new_from_memory(
      packed.data(), static_cast<size_t>(packed.bytes_per_row() * packed.height()),
      static_cast<int>(rgb.width()), static_cast<int>(rgb.height()), 3,
      VIPS_FORMAT_UCHAR);
  int failed = jpeg ? vips_jpegsave(image, path.c_str(), "Q", 90, nullptr)
                    : vips_pngsave(image, path.c_str(), "compression", 6, nullptr);
  g_object_unref(image);
  if (failed != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void row(const char* what, double value, const char* unit) {
  std::printf(std::string(unit) == "x" ? "| %-58s | %9.2f %-3s |\n"
                                       : "| %-58s | %9.1f %-3s |\n",
              what, value, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const int soak = argc > 2 ? std::atoi(argv[2]) : 1000;
  platform::keep_freed_memory();
  const platform::Context ctx = platform::Context::start();
  const platform::Profile srgb = platform::Profile::srgb();
  auto model = platform::make_segmentation();

  Files f;
  f.frame720 = f.dir.file("720.bgra");
  f.frame1080 = f.dir.file("1080.bgra");
  f.jpeg = f.dir.file("12mp.jpg");
  f.png = f.dir.file("12mp.png");
  f.out_mask = f.dir.file("out.mask");
  f.out_png = f.dir.file("out.png");
  {
    PixelBuffer astronaut = ctx.open(testing_files::photo("astronaut.png"));
    write_frame(f.frame720,
                bench::scaled(astronaut, 1280, 720, PixelFormat::kBGRA8, true));
    write_frame(f.frame1080,
                bench::scaled(astronaut, 1920, 1080, PixelFormat::kBGRA8, true));
    PixelBuffer large = bench::scaled(astronaut, 4000, 3000, PixelFormat::kRGB8, true);
    write_photo(f.jpeg, large, true);
    write_photo(f.png, large, false);
  }
  PixelBuffer square = [&] {
    PixelBuffer astronaut = ctx.open(testing_files::photo("astronaut.png"));
    return bench::scaled(astronaut, 320, 320, PixelFormat::kRGB8, true);
  }();

  std::printf("worker_bench: %d repetitions, medians (ms, MB)\n\n", reps);
  std::printf("| %-58s | %13s |\n|---|---|\n", "figure", "median");

  // 1. Start-up, first request against warm ones.
  {
    std::vector<double> ready, rss, first, warm;
    for (int r = 0; r < reps; ++r) {
      Host host;
      if (!host.ready()) return 1;
      ready.push_back(host.ready_ms());
      rss.push_back(status_mb(host.pid(), "VmRSS"));
      first.push_back(host.request(mask_request(f, f.frame720, 1280, 720)));
      std::vector<double> w;
      for (int i = 0; i < 5; ++i)
        w.push_back(host.request(mask_request(f, f.frame720, 1280, 720)));
      warm.push_back(median(w));
    }
    row("start-up to the ready line", median(ready), "ms");
    row("resident memory at ready", median(rss), "MB");
    row("first request (720p mask)", median(first), "ms");
    row("warm request (720p mask)", median(warm), "ms");
  }

  Host host;
  // 2 and 3: pipes against parts, taking turns within each repetition.
  std::map<std::string, std::vector<double>> t;
  for (int r = 0; r < reps + 1; ++r) {
    std::map<std::string, double> one;
    auto t0 = Clock::now();
    model->run(square.view());
    one["bare"] = ms_since(t0);
    one["mask720"] = host.request(mask_request(f, f.frame720, 1280, 720));
    one["mask1080"] = host.request(mask_request(f, f.frame1080, 1920, 1080));
    for (const char* kind : {"jpeg", "png"}) {
      const std::string& file = std::string(kind) == "jpeg" ? f.jpeg : f.png;
      const std::string k = kind;
      t0 = Clock::now();
      PixelBuffer picture = ctx.open(file);
      one[k + " decode"] = ms_since(t0);
      t0 = Clock::now();
      auto results = model->run(picture.view());
      one[k + " inference"] = ms_since(t0);
      t0 = Clock::now();
      PixelBuffer cutout = results.front()->masked_image();
      one[k + " compose"] = ms_since(t0);
      t0 = Clock::now();
      platform::Bytes png = ctx.encode_png(cutout.view(), srgb);
      one[k + " encode"] = ms_since(t0);
      results.clear();
      picture = {};
      cutout = {};
      one[k + " cut"] = host.request(cut_request(f, file));
    }
    // In-process split of the 720p mask job: segmentation, then mask bytes.
    {
      PixelBuffer frame = PixelBuffer::create(1280, 720, PixelFormat::kBGRA8);
      std::ifstream in(f.frame720, std::ios::binary);
      for (int64_t y = 0; y < 720; ++y)
        in.read(reinterpret_cast<char*>(frame.row(y)), 1280 * 4);
      t0 = Clock::now();
      auto results = model->run(frame.view());
      one["720 segment"] = ms_since(t0);
      t0 = Clock::now();
      PixelBuffer soft = results.front()->scaled_mask();
      std::vector<uint8_t> bytes(1280 * 720);
      jobs::quantize(bytes.data(), 1280, 720, soft.width(), soft.height(),
                     soft.bytes_per_row(), soft.data());
      one["720 mask bytes"] = ms_since(t0);
    }
    if (r == 0) continue;  // the first round warms the files and the caches
    for (auto& [k, v] : one) t[k].push_back(v);
    t["ratio mask720"].push_back(one["mask720"] / one["bare"]);
    t["ratio mask1080"].push_back(one["mask1080"] / one["bare"]);
    for (std::string k : {"jpeg", "png"})
      t["ratio " + k].push_back(
          one[k + " cut"] /
          (one[k + " decode"] + one[k + " inference"] + one[k + " encode"]));
  }
  auto m = [&](const std::string& k) { return median(t[k]); };
  row("bare model run (320x320, in process)", m("bare"), "ms");
  row("720p mask through the pipes", m("mask720"), "ms");
  row("  ratio to the bare model run", m("ratio mask720"), "x");
  row("  split: segmentation (shrink + model + regions)", m("720 segment"), "ms");
  row("  split: mask bytes (upsample + quantise)", m("720 mask bytes"), "ms");
  row("1080p mask through the pipes", m("mask1080"), "ms");
  row("  ratio to the bare model run", m("ratio mask1080"), "x");
  for (std::string k : {"jpeg", "png"}) {
    const std::string name = k == "jpeg" ? "12 MP JPEG" : "12 MP PNG";
    row((name + " cut-out through the pipes").c_str(), m(k + " cut"), "ms");
    row("  ratio to decode + inference + encode", m("ratio " + k), "x");
    row("  split: decode", m(k + " decode"), "ms");
    row("  split: inference (shrink + model + regions)", m(k + " inference"), "ms");
    row("  split: compose", m(k + " compose"), "ms");
    row("  split: PNG encode", m(k + " encode"), "ms");
  }

  // 4. Memory of the long-lived worker.
  const pid_t pid = host.pid();
  row("resident memory, serving (after the rounds above)", status_mb(pid, "VmRSS"), "MB");
  struct Job {
    const char* name;
    std::string json;
  };
  const Job jobs[] = {
      {"peak of a 720p mask", mask_request(f, f.frame720, 1280, 720)},
      {"peak of a 1080p mask", mask_request(f, f.frame1080, 1920, 1080)},
      {"peak of a 12 MP JPEG cut-out", cut_request(f, f.jpeg)},
      {"peak of a 12 MP PNG cut-out", cut_request(f, f.png)},
  };
  for (const Job& job : jobs) {
    std::vector<double> peaks;
    for (int r = 0; r < 3; ++r) {
      reset_peak(pid);
      host.request(job.json);
      peaks.push_back(status_mb(pid, "VmHWM"));
    }
    row(job.name, median(peaks), "MB");
  }
  {
    const double before = status_mb(pid, "VmRSS");
    reset_peak(pid);
    std::string line = "{\"id\":\"big\",\"input\":\"" + std::string(100 << 20, 'a') +
                       "\",\"output\":\"" + f.out_png + "\"}";
    host.request(line, /*expect_ok=*/false);
    const double peak = status_mb(pid, "VmHWM");
    const double just_after = status_mb(pid, "VmRSS");
    host.request(mask_request(f, f.frame720, 1280, 720));
    row("100 MB request line: resident before", before, "MB");
    row("  peak", peak, "MB");
    row("  right after", just_after, "MB");
    row("  after the next request", status_mb(pid, "VmRSS"), "MB");
  }

  // Mixed requests on a fresh worker: masks of both sizes and now and then a cut-out.
  Host fresh;
  row("fresh worker: resident at ready", status_mb(fresh.pid(), "VmRSS"), "MB");
  for (int i = 1; i <= soak; ++i) {
    if (i % 50 == 0)
      fresh.request(cut_request(f, f.png));
    else if (i % 50 == 25)
      fresh.request(cut_request(f, f.jpeg));
    else if (i % 10 == 5)
      fresh.request(mask_request(f, f.frame1080, 1920, 1080));
    else
      fresh.request(mask_request(f, f.frame720, 1280, 720));
    if (i == 10 || i == 100 || i == 1000 || i == soak) {
      const std::string what = "  after " + std::to_string(i) + " mixed requests";
      row(what.c_str(), status_mb(fresh.pid(), "VmRSS"), "MB");
      if (i == soak) break;
    }
  }
  row("  peak over the mixed requests", status_mb(fresh.pid(), "VmHWM"), "MB");
  return 0;
}
