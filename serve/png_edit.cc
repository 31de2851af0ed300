#include "serve/png_edit.h"

#include "picture/foreground.h"

#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace subject_serve {
namespace {

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

std::string spng_message(const char* what, int code) {
  return std::string(what) + ": " + spng_strerror(code);
}

// A decoder of `cutout` that hands out its rows as RGBA8, one at a time.
class RowReader {
 public:
  // Empty, or what went wrong.
  std::string open(const std::string& cutout) {
    in_.reset(std::fopen(cutout.c_str(), "rbe"));
    if (!in_) return "reading the cut-out: " + std::string(std::strerror(errno));
    decoder_.reset(spng_ctx_new(0));
    if (!decoder_) return "out of memory";
    int rc = spng_set_png_file(decoder_.get(), in_.get());
    if (rc == 0) rc = spng_get_ihdr(decoder_.get(), &ihdr_);
    if (rc == 0 && (ihdr_.interlace_method != 0 || ihdr_.bit_depth != 8))
      return "reading the cut-out: not an 8-bit PNG without interlacing";
    if (rc == 0)
      rc = spng_decode_image(decoder_.get(), nullptr, 0, SPNG_FMT_RGBA8,
                             SPNG_DECODE_PROGRESSIVE);
    if (rc != 0) return spng_message("reading the cut-out", rc);
    row_.resize(size_t{ihdr_.width} * 4);
    return {};
  }

  std::uint32_t width() const { return ihdr_.width; }
  std::uint32_t height() const { return ihdr_.height; }

  // Decodes row `y`, the one after the last, into `row()`; empty, or what went wrong.
  std::string next(std::uint32_t y) {
    const int rc = spng_decode_row(decoder_.get(), row_.data(), row_.size());
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == ihdr_.height))
      return spng_message("reading the cut-out", rc);
    return {};
  }
  unsigned char* row() { return row_.data(); }

 private:
  File in_;
  Context decoder_;
  spng_ihdr ihdr_{};
  std::vector<unsigned char> row_;
};

// Decodes `cutout` row by row as RGBA8, hands each row to `edit`, which turns it in
// place into a row of `colour_type` (as many bytes or fewer), and encodes those rows
// into `out`.
template <typename Edit>
std::string edit_rows(const std::string& cutout, const std::string& out,
                      std::uint8_t colour_type, Edit edit) {
  RowReader reader;
  std::string error = reader.open(cutout);
  if (!error.empty()) return error;

  File file(std::fopen(out.c_str(), "wbe"));
  if (!file) return "writing the PNG: " + std::string(std::strerror(errno));
  Context encoder(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!encoder) return "out of memory";
  spng_ihdr out_ihdr{};
  out_ihdr.width = reader.width();
  out_ihdr.height = reader.height();
  out_ihdr.bit_depth = 8;
  out_ihdr.color_type = colour_type;
  int rc = spng_set_png_file(encoder.get(), file.get());
  // Level 1, as the worker writes its own PNGs: a fraction of the time for a little size.
  if (rc == 0) rc = spng_set_option(encoder.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (rc == 0) rc = spng_set_ihdr(encoder.get(), &out_ihdr);
  if (rc == 0)
    rc = spng_encode_image(encoder.get(), nullptr, 0, SPNG_FMT_PNG,
                           SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  if (rc != 0) return spng_message("writing the PNG", rc);

  const size_t channels = colour_type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : 4;
  for (std::uint32_t y = 0; y < reader.height(); ++y) {
    error = reader.next(y);
    if (!error.empty()) return error;
    unsigned char* row = reader.row();
    edit(row, size_t{reader.width()});
    rc = spng_encode_row(encoder.get(), row, size_t{reader.width()} * channels);
    if (rc != 0 && !(rc == SPNG_EOI && y + 1 == reader.height()))
      return spng_message("writing the PNG", rc);
  }
  encoder.reset();  // writes what it still holds
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
    return "writing the PNG: " + std::string(std::strerror(errno));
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

std::string mask_png(const std::string& cutout, const std::string& out) {
  return edit_rows(cutout, out, SPNG_COLOR_TYPE_GRAYSCALE,
                   [](unsigned char* row, size_t width) {
                     for (size_t i = 0; i < width; ++i) row[i] = row[i * 4 + 3];
                   });
}

std::string fill_png(const std::string& cutout, Colour background, const std::string& out) {
  // Over a colour, the translucent edge takes the subject's own colour, not the photo's
  // with the old background in it: a first pass gathers what the estimate needs.
  RowReader first;
  std::string error = first.open(cutout);
  if (!error.empty()) return error;
  picture::RowForeground foreground(static_cast<int>(first.width()),
                                    static_cast<int>(first.height()));
  for (std::uint32_t y = 0; y < first.height(); ++y) {
    error = first.next(y);
    if (!error.empty()) return error;
    foreground.add(first.row());
  }
  first = RowReader();  // its file and decoder go

  const unsigned bg[3] = {background.r, background.g, background.b};
  const unsigned bg_alpha = background.a;
  return edit_rows(cutout, out, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                   [&](unsigned char* pixels, size_t width) {
    foreground.estimate(pixels);
    for (size_t i = 0; i < width * 4; i += 4) {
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
  });
}

}  // namespace subject_serve
