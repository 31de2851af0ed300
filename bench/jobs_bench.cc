// Speed of both jobs against their parts. Run: build/jobs_bench
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Frame path: BM_MaskJob (the whole 1280x720 mask job, file to file) against
// BM_ModelOnly (one segmentation run on a 320x320 picture, which the model takes as
// it is: the bare cost of the model), with its parts BM_FrameSegment and BM_FrameMask.
// Cut path: BM_CutJob on a 12 MP picture against its parts BM_CutDecode, BM_CutSegment,
// BM_CutCompose and BM_CutEncode.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/pictures.h"
#include "jobs/cut.h"
#include "jobs/mask.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/pixels.h"
#include "platform/model/u2net.h"

namespace {

using platform::PixelBuffer;
using platform::PixelFormat;

// The worker's start-up, as in its main().
platform::Context start() {
  platform::keep_freed_memory();
  return platform::Context::start();
}

// Members are initialised in declaration order, so the start-up in ctx runs before the profile,
// the segmentation and the pixel buffers are made. The constructor body then relies on ctx to open
// and encode pictures; keep ctx first.
struct Fixture {
  platform::Context ctx = start();
  platform::Profile srgb = platform::Profile::srgb();
  std::unique_ptr<platform::Segmentation> segmentation = platform::make_segmentation();
  std::string dir;
  std::string frame_path, mask_path, photo_path, png_path;
  PixelBuffer square;  // 320 x 320, RGB
  PixelBuffer frame;   // 1280 x 720, BGRA
  PixelBuffer large;   // 4000 x 3000, RGB

  Fixture() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/sw-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    frame_path = dir + "/frame.bgra";
    mask_path = dir + "/frame.mask";
    photo_path = dir + "/large.png";
    png_path = dir + "/large-cut.png";
    PixelBuffer astronaut = ctx.open(std::string(SW_PHOTOS_DIR) + "/astronaut.png");
    square = bench::scaled(astronaut, 320, 320, PixelFormat::kRGB8, /*smooth=*/false);
    frame = bench::scaled(astronaut, 1280, 720, PixelFormat::kBGRA8, /*smooth=*/false);
    large = bench::scaled(astronaut, 4000, 3000, PixelFormat::kRGB8, /*smooth=*/false);

    std::ofstream out(frame_path, std::ios::binary);
    // Writing row by row keeps padding between rows out of the file: 1280 * 4 = 5120 bytes a row,
    // 720 rows, 3686400 bytes in all, with no header.
    for (int64_t y = 0; y < frame.height(); ++y)
      out.write(reinterpret_cast<const char*>(frame.row(y)), frame.width() * 4);
    out.close();

    // The PNG has four channels, whereas large, which BM_CutSegment and BM_CutCompose use, holds
    // the same picture in three.
    PixelBuffer rgba =
        bench::scaled(astronaut, 4000, 3000, PixelFormat::kRGBA8, /*smooth=*/false);
    platform::Bytes png = ctx.encode_png(rgba.view(), srgb);
    std::ofstream photo(photo_path, std::ios::binary);
    photo.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
  }
};

// The fixture is built on the first call and shared by the benchmarks after it. Each benchmark
// calls this before its loop, and the timer starts with the loop, so the set-up is not in the
// figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ModelOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.segmentation->run(f.square.view()));
}
// Real time is measured because the default processor time covers the main thread alone and would
// miss work done on other threads.
BENCHMARK(BM_ModelOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskJob(benchmark::State& state) {
  auto& f = fixture();
  // The frame file carries no size of its own, so 1280 and 720 must match the frame the fixture
  // wrote.
  for (auto _ : state) jobs::mask(*f.segmentation, f.frame_path, f.mask_path, 1280, 720);
}
BENCHMARK(BM_MaskJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameSegment(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.segmentation->run(f.frame.view()));
}
BENCHMARK(BM_FrameSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameMask(benchmark::State& state) {
  auto& f = fixture();
  // The model runs once, outside the timed loop, so the loop times only scaled_mask() on that one
  // result. front() needs at least one result.
  auto results = f.segmentation->run(f.frame.view());
  for (auto _ : state) benchmark::DoNotOptimize(results.front()->scaled_mask());
}
BENCHMARK(BM_FrameMask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutJob(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state)
    jobs::cut(f.ctx, f.srgb, *f.segmentation, f.photo_path, f.png_path);
}
BENCHMARK(BM_CutJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutDecode(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.ctx.open(f.photo_path));
}
BENCHMARK(BM_CutDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutSegment(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.segmentation->run(f.large.view()));
}
BENCHMARK(BM_CutSegment)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutCompose(benchmark::State& state) {
  auto& f = fixture();
  auto results = f.segmentation->run(f.large.view());
  for (auto _ : state) benchmark::DoNotOptimize(results.front()->masked_image());
}
BENCHMARK(BM_CutCompose)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutEncode(benchmark::State& state) {
  auto& f = fixture();
  auto results = f.segmentation->run(f.large.view());
  // The cutout is composed once before the loop and must outlive it, since each pass encodes a
  // view of it. The PNG stays in memory, so no file writing is timed here.
  PixelBuffer cutout = results.front()->masked_image();
  for (auto _ : state) benchmark::DoNotOptimize(f.ctx.encode_png(cutout.view(), f.srgb));
}
BENCHMARK(BM_CutEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
