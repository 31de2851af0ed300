// The GIMP plug-in on a 12 MP layer against the worker alone on the same pixels.
//
//   build/gimp_bench [runs]      (default 5)
//
// A 4000 x 3000 picture (chelsea.png enlarged) is cut out `runs` times through
// Layer > Transparency > Cut Out Subject in gimp-console (timed inside GIMP, from the
// call to its return: the plug-in's start, reading the layer, the worker's start and
// mask job, the layer mask made), and selected as many times with Select > Subject. The
// worker alone gets the same pixels as a BGRA frame file through the client library: a
// fresh worker each time, timed from its start to the mask written. Its runs come
// before and after GIMP's, so that a drift in the machine's load shows in their range.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "subject_worker/client.h"
#include "gimp/tests/gimp_console.h"
#include "testing/test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void print(const char* what, const std::vector<double>& v) {
  Spread s = spread(v);
  std::printf("  %-34s %6.3f s  (%.3f-%.3f)\n", what, s.median, s.low, s.high);
}

double call_seconds(const std::string& path) {
  const std::string report = testing_files::read_bytes(path);
  const size_t at = report.find("seconds ");
  if (report.rfind("status success", 0) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "gimp_bench: a call failed: %s\n", report.c_str());
    std::exit(1);
  }
  return std::atof(report.c_str() + at + 8);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing_files::TempDir dir;

  // The picture, and the same pixels as a BGRA frame.
  vips::VImage photo =
      vips::VImage::new_from_file(testing_files::photo("chelsea.png").c_str());
  vips::VImage big =
      photo.resize(4000.0 / photo.width(),
                   vips::VImage::option()->set("vscale", 3000.0 / photo.height()));
  big = big.crop(0, 0, 4000, 3000);
  const std::string png = dir.file("layer.png");
  big.write_to_file(png.c_str());
  vips::VImage rgba = vips::VImage::new_from_file(png.c_str()).bandjoin_const({255});
  size_t size = 0;
  auto* pixels = static_cast<unsigned char*>(rgba.write_to_memory(&size));
  for (size_t p = 0; p < size; p += 4) std::swap(pixels[p], pixels[p + 2]);
  testing_files::write_bytes(dir.file("frame.bgra"),
                             std::string(reinterpret_cast<char*>(pixels), size));
  g_free(pixels);

  std::vector<double> start, job, alone;
  auto worker_alone = [&] {
    subject_worker::Options options;
    options.worker_path = SW_WORKER_PATH;
    for (int i = 0; i < runs; ++i) {
      const Clock::time_point t0 = Clock::now();
      subject_worker::Client client(options);
      const std::string failed = client.start();
      const double ready = seconds_since(t0);
      subject_worker::Result r =
          client.mask(dir.file("frame.bgra"), dir.file("frame.mask"), 4000, 3000);
      const double total = seconds_since(t0);
      if (!failed.empty() || !r.ok) {
        std::fprintf(stderr, "gimp_bench: the worker failed: %s%s\n", failed.c_str(),
                     r.error.c_str());
        std::exit(1);
      }
      start.push_back(ready);
      job.push_back(total - ready);
      alone.push_back(total);
    }
  };

  worker_alone();
  std::filesystem::create_directories(dir.file("gimp"));
  std::filesystem::create_directories(dir.file("out"));
  sw_gimp_testing::GimpConsole console(dir.file("gimp"));
  sw_gimp_testing::Batch batch =
      console.run("(sw-bench \"" + png + "\" \"" + dir.file("out") + "\" " +
                  std::to_string(runs) + ")");
  if (batch.status != 0) {
    std::fprintf(stderr, "gimp_bench: gimp-console failed:\n%s", batch.output.c_str());
    return 1;
  }
  worker_alone();

  std::vector<double> cut, select;
  for (int i = 0; i < runs; ++i) {
    cut.push_back(call_seconds(dir.file("out/cut-" + std::to_string(i) + ".call")));
    select.push_back(call_seconds(dir.file("out/select-" + std::to_string(i) + ".call")));
  }
  const double base = spread(alone).median;
  std::printf(
      "A 4000 x 3000 layer; medians of %d runs (%d for the worker alone), range in "
      "brackets\n",
      runs, 2 * runs);
  print("worker alone: start to ready", start);
  print("worker alone: mask job", job);
  print("worker alone: both", alone);
  print("Cut Out Subject in GIMP", cut);
  print("Select > Subject in GIMP", select);
  std::printf("  Cut Out Subject / worker alone:    %.2fx (runs %.2fx-%.2fx)\n",
              spread(cut).median / base, spread(cut).low / base, spread(cut).high / base);
  std::printf("  Select > Subject / worker alone:   %.2fx\n",
              spread(select).median / base);
  return 0;
}
