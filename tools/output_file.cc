#include "tools/output_file.h"

#include <vips/vips8>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "picture/foreground.h"

namespace subject_cut {

namespace {

void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

bool start_imaging(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) return false;
  // Every output is a new picture, so libvips's cache of operations never gives one
  // back; left on, it keeps up to 100 MB of earlier pictures for the whole run.
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  // Its failures come back as errors, each naming the file; its warnings would only
  // repeat them on stderr.
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_log, nullptr);
  return true;
}

std::string write_output(const std::string& cutout, const std::string& path,
                         const Look& look) {
  try {
    // Read whole: the alpha is read before the colours.
    vips::VImage rgba = vips::VImage::new_from_file(cutout.c_str()).copy_memory();
    if (rgba.bands() != 4) throw vips::VError("the cut-out has no alpha channel");
    const int width = rgba.width(), height = rgba.height();
    // The alpha as bytes, refined here with the same code as video frames.
    size_t size = 0;
    void* raw = rgba.extract_band(3).write_to_memory(&size);
    std::vector<uint8_t> alpha(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + size);
    g_free(raw);
    subject_worker::refine_mask(alpha.data(), width, height, look.refine);
    vips::VImage a = vips::VImage::new_from_memory(alpha.data(), alpha.size(), width,
                                                   height, 1, VIPS_FORMAT_UCHAR);

    std::vector<uint8_t> pixels;  // the colour over a background, until `out` is made
    vips::VImage out;
    if (look.mask) {
      out = a.copy_memory();
    } else {
      vips::VImage colour = rgba.extract_band(0, vips::VImage::option()->set("n", 3));
      colour = (a > 0).ifthenelse(colour, 0);
      vips::VImage with_alpha = colour.bandjoin(a).copy(
          vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      if (look.background >= 0) {
        // Over a colour, the translucent edge takes the subject's own colour, not the
        // photo's with the old background in it.
        raw = with_alpha.cast(VIPS_FORMAT_UCHAR).write_to_memory(&size);
        pixels.assign(static_cast<uint8_t*>(raw), static_cast<uint8_t*>(raw) + size);
        g_free(raw);
        picture::estimate_foreground(pixels.data(), width, height);
        with_alpha = vips::VImage::new_from_memory(pixels.data(), pixels.size(), width,
                                                   height, 4, VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation",
                                                           VIPS_INTERPRETATION_sRGB));
        std::vector<double> bg = {double((look.background >> 16) & 0xff),
                                  double((look.background >> 8) & 0xff),
                                  double(look.background & 0xff)};
        out = with_alpha.flatten(vips::VImage::option()->set("background", bg));
        out = out.cast(VIPS_FORMAT_UCHAR);
      } else {
        out = with_alpha;
      }
      out = out.copy_memory();  // before `alpha` and `pixels` go
    }
    // Each saver makes its file anew, with the mode a new file gets.
    switch (look.format) {
      case Format::kPng:
        out.pngsave(path.c_str(),
                    vips::VImage::option()->set("compression", 6)->set("strip", true));
        break;
      case Format::kWebp:
        out.webpsave(path.c_str(),
                     vips::VImage::option()->set("lossless", true)->set("strip", true));
        break;
      case Format::kJpeg:
        out.jpegsave(path.c_str(),
                     vips::VImage::option()->set("Q", 92)->set("strip", true));
        break;
    }
  } catch (const vips::VError& e) {
    std::string message = e.what();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  return "";
}

std::int32_t parse_colour(const std::string& text) {
  static const struct {
    const char* name;
    std::int32_t rgb;
  } kNames[] = {{"white", 0xffffff}, {"black", 0x000000}, {"grey", 0x808080},
                {"gray", 0x808080},  {"red", 0xff0000},   {"green", 0x00ff00},
                {"blue", 0x0000ff},  {"yellow", 0xffff00}, {"magenta", 0xff00ff},
                {"cyan", 0x00ffff}};
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& n : kNames)
    if (lower == n.name) return n.rgb;
  std::string hex = lower[0] == '#' ? lower.substr(1) : lower;
  const bool digits = !hex.empty() && hex.find_first_not_of("0123456789abcdef") ==
                                          std::string::npos;
  if (digits && hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
  if (!digits || hex.size() != 6)
    throw UsageError("--bg wants a colour: #rrggbb, #rgb or a name such as white, not '" +
                     text + "'");
  return static_cast<std::int32_t>(std::strtol(hex.c_str(), nullptr, 16));
}

}  // namespace subject_cut
