// Lossless PNG encoders on the worker's 12 MP cut-out: time and size side by side.
// Run: build/png_encoders [repetitions]   (default 5)
//
// The picture is the cut-out the worker makes of astronaut.png scaled to 4000 x 3000
// (as bench/jobs_bench.cc does). Every encoder gets the same RGBA rows and the "up"
// filter; the encoders take turns within each repetition, and the table gives the
// median time and the size against zlib level 6 (libvips/libpng at compression 6).
// Each output is decoded again with libspng and must give back the same pixels.

#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/pictures.h"
#include "platform/imaging.h"
#include "platform/memory.h"
#include "platform/pixels.h"
#include "platform/png.h"
#include "testing/reference_png.h"
#include "platform/model/u2net.h"

namespace {

using platform::Bytes;
using platform::ConstPixelView;
using platform::PixelBuffer;
using platform::PixelFormat;

// libspng, which compresses with zlib.
Bytes spng_encode(ConstPixelView rgba, int level) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
  spng_ihdr ihdr = {};
  ihdr.width = static_cast<uint32_t>(rgba.width);
  ihdr.height = static_cast<uint32_t>(rgba.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  int error = spng_encode_image(ctx, rgba.data,
                                static_cast<size_t>(rgba.bytes_per_row * rgba.height),
                                SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  spng_ctx_free(ctx);
  if (png == nullptr) {
    std::fprintf(stderr, "spng: %s\n", spng_strerror(error));
    std::exit(1);
  }
  return Bytes(png, size, std::free);
}

bool decodes_to(const Bytes& png, ConstPixelView rgba) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_set_image_limits(ctx, 1 << 20, 1 << 20);
  spng_set_chunk_limits(ctx, 1u << 30, 1u << 30);
  size_t size = 0;
  bool same = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 &&
              size == static_cast<size_t>(rgba.width * rgba.height * 4);
  std::vector<uint8_t> pixels(size);
  same = same && spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  spng_ctx_free(ctx);
  for (int64_t y = 0; same && y < rgba.height; ++y)
    same = std::memcmp(pixels.data() + y * rgba.width * 4, rgba.row(y),
                       static_cast<size_t>(rgba.width * 4)) == 0;
  return same;
}

void table(const char* name, ConstPixelView rgba, const platform::Context& ctx,
           const platform::Profile& srgb, int repetitions) {
  struct Encoder {
    Encoder(std::string n, std::function<Bytes()> e)
        : name(std::move(n)), encode(std::move(e)) {}
    std::string name;
    std::function<Bytes()> encode;
    std::vector<double> ms;
    size_t size = 0;
    bool lossless = false;
  };
  std::vector<Encoder> encoders;
  encoders.emplace_back("libvips/libpng, zlib 6 (size reference)",
                        [&] { return testing_png::encode_png_libvips(rgba, srgb, 6); });
  encoders.emplace_back("libvips/libpng, zlib 1 (before)",
                        [&] { return testing_png::encode_png_libvips(rgba, srgb, 1); });
  encoders.emplace_back("libspng, zlib 1", [&] { return spng_encode(rgba, 1); });
  // The writer alone, without the colour profile, at several levels.
  for (int level : {1, 2, 3, 4, 6})
    encoders.emplace_back("libdeflate " + std::to_string(level), [&rgba, level] {
      return platform::write_png(rgba, nullptr, 0, "", level);
    });
  encoders.emplace_back("worker: encode_png (libdeflate + profile)",
                        [&] { return ctx.encode_png(rgba, srgb); });

  for (int r = 0; r < repetitions; ++r)
    for (auto& e : encoders) {
      auto t0 = std::chrono::steady_clock::now();
      Bytes png = e.encode();
      auto t1 = std::chrono::steady_clock::now();
      e.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (r == 0) {
        e.size = png.size();
        e.lossless = decodes_to(png, rgba);
      }
    }
  std::printf("\n%s: %lld x %lld cut-out, %d repetitions, medians\n", name,
              static_cast<long long>(rgba.width), static_cast<long long>(rgba.height),
              repetitions);
  std::printf("%-46s %9s %11s %9s  %s\n", "encoder", "ms", "bytes", "vs zlib 6",
              "pixels");
  const double reference = static_cast<double>(encoders[0].size);
  for (auto& e : encoders) {
    std::sort(e.ms.begin(), e.ms.end());
    std::printf("%-46s %9.1f %11zu %9.3f  %s\n", e.name.c_str(), e.ms[e.ms.size() / 2],
                e.size, e.size / reference, e.lossless ? "same" : "DIFFERENT");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  platform::keep_freed_memory();
  const platform::Context ctx = platform::Context::start();
  const platform::Profile srgb = platform::Profile::srgb();
  auto segmentation = platform::make_segmentation();
  PixelBuffer astronaut = ctx.open(std::string(SW_PHOTOS_DIR) + "/astronaut.png");
  for (bool smooth : {false, true}) {
    PixelBuffer large = bench::scaled(astronaut, 4000, 3000, PixelFormat::kRGB8, smooth);
    auto results = segmentation->run(large.view());
    const PixelBuffer cutout = results.front()->masked_image();
    large = {};
    table(smooth ? "smooth, grained" : "blocky (nearest neighbour)", cutout.view(), ctx,
          srgb, repetitions);
  }
  return 0;
}
