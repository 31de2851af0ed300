#include "testing/png_checks.h"

#include <spng.h>

#include "testing/test_files.h"

namespace testing_png {

::testing::AssertionResult decode(const std::string& path, int channels, Picture* out) {
  std::string bytes;
  try {
    bytes = testing_files::read_bytes(path);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  const spng_format format = channels == 1   ? SPNG_FMT_G8
                             : channels == 3 ? SPNG_FMT_RGB8
                                             : SPNG_FMT_RGBA8;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, bytes.data(), bytes.size());
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_ihdr ihdr = {};
  size_t size = 0;
  int rc = spng_get_ihdr(ctx, &ihdr);
  if (rc == 0 && ihdr.bit_depth != 8) rc = SPNG_EBIT_DEPTH;
  if (rc == 0) rc = spng_decoded_image_size(ctx, format, &size);
  if (rc == 0) {
    out->pixels.assign(size, 0);
    rc = spng_decode_image(ctx, out->pixels.data(), size, format, 0);
  }
  spng_ctx_free(ctx);
  if (rc != 0)
    return ::testing::AssertionFailure() << path << ": " << spng_strerror(rc);
  out->width = ihdr.width;
  out->height = ihdr.height;
  out->channels = channels;
  out->colour_type = ihdr.color_type;
  return ::testing::AssertionSuccess();
}

std::vector<uint8_t> alpha_of(const Picture& rgba) {
  std::vector<uint8_t> alpha(rgba.pixels.size() / 4);
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = rgba.pixels[i * 4 + 3];
  return alpha;
}

std::vector<uint8_t> bgra_frame_of(const std::string& photo) {
  Picture rgb;
  EXPECT_TRUE(decode(photo, 3, &rgb));
  std::vector<uint8_t> bgra(rgb.pixels.size() / 3 * 4);
  for (size_t i = 0; i < rgb.pixels.size() / 3; ++i) {
    bgra[i * 4] = rgb.pixels[i * 3 + 2];
    bgra[i * 4 + 1] = rgb.pixels[i * 3 + 1];
    bgra[i * 4 + 2] = rgb.pixels[i * 3];
    bgra[i * 4 + 3] = 255;
  }
  return bgra;
}

::testing::AssertionResult is_cutout_of(const std::string& cutout,
                                        const std::string& photo) {
  Picture cut, original;
  if (auto r = decode(cutout, 4, &cut); !r) return r;
  if (auto r = decode(photo, 3, &original); !r) return r;
  if (cut.colour_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA)
    return ::testing::AssertionFailure()
           << cutout << ": colour type " << cut.colour_type << ", not RGBA";
  if (cut.width != original.width || cut.height != original.height)
    return ::testing::AssertionFailure()
           << cutout << ": " << cut.width << "x" << cut.height << ", the photo is "
           << original.width << "x" << original.height;
  const size_t n = static_cast<size_t>(cut.width) * cut.height;
  size_t kept = 0, clear = 0, wrong = 0, first_wrong = n;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* c = &cut.pixels[i * 4];
    const uint8_t* o = &original.pixels[i * 3];
    kept += c[3] >= 128;
    clear += c[3] == 0;
    const bool right = c[3] == 0 ? (c[0] | c[1] | c[2]) == 0
                                 : c[0] == o[0] && c[1] == o[1] && c[2] == o[2];
    if (!right && wrong++ == 0) first_wrong = i;
  }
  if (wrong != 0)
    return ::testing::AssertionFailure()
           << cutout << ": " << wrong << " pixels of the wrong colour, the first at "
           << first_wrong % cut.width << "," << first_wrong / cut.width;
  if (kept * 100 < n || clear * 10 < n)
    return ::testing::AssertionFailure()
           << cutout << ": " << kept << " pixels kept and " << clear << " cleared of " << n;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_chelsea_mask(const std::vector<uint8_t>& mask) {
  const int64_t w = 451, h = 300;
  if (static_cast<int64_t>(mask.size()) != w * h)
    return ::testing::AssertionFailure() << mask.size() << " bytes, not 451 x 300";
  int64_t opaque = 0, visible = 0;
  for (int64_t y = 40; y < 180; ++y)
    for (int64_t x = 80; x < 280; ++x) opaque += mask[y * w + x] == 255;
  for (int64_t y = 150; y < 300; ++y)
    for (int64_t x = 380; x < 451; ++x) visible += mask[y * w + x] != 0;
  if (opaque * 100 < 200 * 140 * 99 || visible != 0)
    return ::testing::AssertionFailure()
           << opaque << " of 28000 opaque inside the cat, " << visible
           << " visible far from it";
  return ::testing::AssertionSuccess();
}

}  // namespace testing_png
