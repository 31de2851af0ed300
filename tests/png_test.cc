// The PNG writer: what it writes decodes, with an independent decoder (libspng), to
// exactly the pixels it was given, and to the same pixels and colour profile as
// libvips's encoder writes for the same input.

#include "platform/png.h"
#include "testing/reference_png.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/pixels.h"

namespace {

using platform::Bytes;
using platform::PixelBuffer;
using platform::PixelFormat;

// The context starts on the first call and is then shared by the tests here that need it; a
// function-local static is initialised once.
const platform::Context& ctx() {
  static const platform::Context context = platform::Context::start();
  return context;
}

struct Decoded {
  bool ok = false;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> rgba;
  std::string icc;
};

// Accepts only 8-bit, non-interlaced RGBA. For another layout, or a header spng rejects, the
// result keeps ok false, zero sizes and empty buffers, so callers must check ok before comparing
// pixels.
Decoded decode(const Bytes& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  // Both critical and ancillary chunks with a bad checksum count as errors, so a writer that gets
  // a CRC wrong cannot pass unnoticed.
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_ihdr ihdr = {};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.bit_depth == 8 &&
      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && ihdr.interlace_method == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    d.rgba.resize(size);
    d.ok = spng_decode_image(ctx, d.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    d.width = ihdr.width;
    d.height = ihdr.height;
    // A PNG without a profile makes this call fail and leaves icc empty, without touching ok. The
    // profile bytes belong to the spng context, so they are copied before it is freed.
    spng_iccp iccp = {};
    if (spng_get_iccp(ctx, &iccp) == 0) d.icc.assign(iccp.profile, iccp.profile_len);
  }
  spng_ctx_free(ctx);
  return d;
}

// Copies row by row to drop any padding: a row 7 pixels wide gives 28 bytes whatever the buffer's
// stride, which matches the decoder's tight layout.
std::vector<uint8_t> packed(const PixelBuffer& b) {
  std::vector<uint8_t> out;
  for (int64_t y = 0; y < b.height(); ++y)
    out.insert(out.end(), b.row(y), b.row(y) + b.width() * 4);
  return out;
}

enum class Fill { kZero, kNoise, kCutout };

// A picture of the kinds the worker writes: empty, noise in every byte, and a
// cut-out (a soft-edged opaque disc on zeros, colour 0 where alpha is 0).
PixelBuffer picture(int64_t w, int64_t h, Fill fill, PixelBuffer::Rows rows) {
  PixelBuffer b = PixelBuffer::create(w, h, PixelFormat::kRGBA8, rows);
  // Seeding from the size gives the same picture on every run; 7x5 seeds with 922.
  std::mt19937 random(static_cast<uint32_t>(w * 131 + h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = b.row(y) + 4 * x;
      if (fill == Fill::kNoise) {
        for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(random());
      } else if (fill == Fill::kCutout) {
        const double dx = x - w / 2.0, dy = y - h / 2.0;
        const double r = std::sqrt(dx * dx + dy * dy) / (0.4 * std::min(w, h));
        // Here r is the distance from the centre in disc radii. Alpha is full below 0.9, then
        // falls to 0 at the rim: r = 0.95 gives 0.05 * 2550, cut to 127.
        const int a = r < 0.9 ? 255 : r < 1.0 ? static_cast<int>((1.0 - r) * 2550) : 0;
        // Skipped pixels keep what the new buffer held, as the whole picture does for kZero.
        if (a == 0) continue;
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(random() & 7);
        p[3] = static_cast<uint8_t>(a);
      }
    }
  return b;
}

TEST(WritePng, DecodesToTheSamePixelsAsLibvipsWrites) {
  // The comma makes ctx() run first, so the context is started before the profile is requested.
  const platform::Profile srgb = (ctx(), platform::Profile::srgb());
  ASSERT_TRUE(srgb);
  struct Case {
    int64_t w, h;
    Fill fill;
    PixelBuffer::Rows rows;
  };
  const Case cases[] = {
      {1, 1, Fill::kZero, PixelBuffer::Rows::kPacked},
      {1, 1, Fill::kNoise, PixelBuffer::Rows::kPacked},
      {7, 5, Fill::kNoise, PixelBuffer::Rows::kPadded},  // rows wider than the pixels
      {333, 1, Fill::kNoise, PixelBuffer::Rows::kPacked},
      {1, 333, Fill::kNoise, PixelBuffer::Rows::kPacked},
      {257, 190, Fill::kCutout, PixelBuffer::Rows::kPacked},
      {640, 480, Fill::kZero, PixelBuffer::Rows::kPacked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " fill " << int(c.fill));
    const PixelBuffer in = picture(c.w, c.h, c.fill, c.rows);
    const Decoded ours = decode(ctx().encode_png(in.view(), srgb));
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.width, c.w);
    EXPECT_EQ(ours.height, c.h);
    EXPECT_TRUE(ours.rgba == packed(in));
    // The padded case is checked against its own input only.
    if (c.rows == PixelBuffer::Rows::kPacked) {
      const Decoded theirs = decode(testing_png::encode_png_libvips(in.view(), srgb, 6));
      ASSERT_TRUE(theirs.ok);
      EXPECT_TRUE(ours.rgba == theirs.rgba);
      // Two missing profiles would compare equal below, so ours must first be shown to exist.
      EXPECT_FALSE(ours.icc.empty());
      EXPECT_EQ(ours.icc, theirs.icc);
    }
  }
}

TEST(WritePng, EveryLevelIsLosslessAndNoProfileMeansNoChunk) {
  const PixelBuffer in = picture(96, 64, Fill::kCutout, PixelBuffer::Rows::kPacked);
  for (int level : {0, 1, 6, 12}) {
    // The level may change the file's size but never its pixels. The null profile of length 0 must
    // leave decode with an empty icc.
    const Decoded d = decode(platform::write_png(in.view(), nullptr, 0, "", level));
    ASSERT_TRUE(d.ok) << level;
    EXPECT_TRUE(d.rgba == packed(in)) << level;
    EXPECT_TRUE(d.icc.empty());
  }
}

}  // namespace
