#include "serve/png_edit.h"

#include <spng.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace subject_serve {
namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::string spng_message(const char* what, int code) {
  return std::string(what) + ": " + spng_strerror(code);
}

std::string decode_rgba(const std::string& png, std::vector<unsigned char>& pixels,
                        std::uint32_t& width, std::uint32_t& height) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return "out of memory";
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  size_t size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  if (rc != 0) return spng_message("reading the cut-out", rc);
  pixels.resize(size);
  rc = spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_RGBA8, 0);
  if (rc != 0) return spng_message("reading the cut-out", rc);
  width = ihdr.width;
  height = ihdr.height;
  return {};
}

std::string encode(const unsigned char* pixels, size_t size, std::uint32_t width,
                   std::uint32_t height, std::uint8_t colour_type, std::string& png) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return "out of memory";
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = colour_type;
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Level 1, as the worker writes its own PNGs: a fraction of the time for a little size.
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), pixels, size, SPNG_FMT_PNG,
                                      SPNG_ENCODE_FINALIZE);
  if (rc != 0) return spng_message("writing the PNG", rc);
  size_t length = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (buffer == nullptr) return spng_message("writing the PNG", error);
  png.assign(static_cast<const char*>(buffer), length);
  std::free(buffer);
  return {};
}

}  // namespace

bool parse_colour(const std::string& text, Colour& colour) {
  unsigned values[4] = {0, 0, 0, 255};
  size_t count = 0;
  const char* p = text.c_str();
  while (count < 4) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    if (errno != 0 || v > 255) return false;
    values[count++] = static_cast<unsigned>(v);
    p = end;
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (*p != ',') return false;
    ++p;
  }
  if (*p != '\0' || count < 3) return false;
  colour = {static_cast<std::uint8_t>(values[0]), static_cast<std::uint8_t>(values[1]),
            static_cast<std::uint8_t>(values[2]), static_cast<std::uint8_t>(values[3])};
  return true;
}

std::string mask_png(const std::string& cutout, std::string& png) {
  std::vector<unsigned char> pixels;
  std::uint32_t width = 0, height = 0;
  std::string error = decode_rgba(cutout, pixels, width, height);
  if (!error.empty()) return error;
  const size_t count = size_t{width} * height;
  for (size_t i = 0; i < count; ++i) pixels[i] = pixels[i * 4 + 3];
  return encode(pixels.data(), count, width, height, SPNG_COLOR_TYPE_GRAYSCALE, png);
}

std::string fill_png(const std::string& cutout, Colour background, std::string& png) {
  std::vector<unsigned char> pixels;
  std::uint32_t width = 0, height = 0;
  std::string error = decode_rgba(cutout, pixels, width, height);
  if (!error.empty()) return error;
  const unsigned bg[3] = {background.r, background.g, background.b};
  const unsigned bg_alpha = background.a;
  for (size_t i = 0; i < pixels.size(); i += 4) {
    // Straight alpha, "over": the background shows through by (255 - alpha).
    const unsigned a = pixels[i + 3];
    const unsigned under = bg_alpha * (255 - a);  // in 255ths of 255ths
    const unsigned out_alpha255 = a * 255 + under;
    if (out_alpha255 == 0) continue;  // both clear: the pixel stays as it is (zeros)
    for (int c = 0; c < 3; ++c)
      pixels[i + c] = static_cast<unsigned char>(
          (pixels[i + c] * a * 255 + bg[c] * under + out_alpha255 / 2) / out_alpha255);
    pixels[i + 3] = static_cast<unsigned char>((out_alpha255 + 127) / 255);
  }
  return encode(pixels.data(), pixels.size(), width, height,
                SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, png);
}

}  // namespace subject_serve
