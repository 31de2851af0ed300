// demo-pictures: the pictures that scripts/demo needs around the worker's own work.
//
//   demo-pictures frame PHOTO WIDTH HEIGHT OUT.bgra
//       A raw video frame made from a photo: scaled to cover WIDTHxHEIGHT, centre
//       cropped, 4 bytes a pixel in B, G, R, A order, rows packed.
//   demo-pictures sheet OUT.png ROW...
//       One preview sheet, a row per picture: the original, the mask in grey and the
//       cut-out over a checkerboard, each cell labelled. A ROW is one of
//         --photo LABEL ORIGINAL CUTOUT   (CUTOUT "-" when there is no subject)
//         --frame LABEL FRAME.bgra MASK WIDTH HEIGHT

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>

namespace {

using vips::VImage;

constexpr int kCell = 220;  // a cell's height; pictures are scaled to fit
constexpr int kCellWidth = 300;
constexpr int kGap = 12;
constexpr int kLabel = 26;  // room for a row's label above its cells
constexpr int kCheck = 10;  // checkerboard square
constexpr char kFont[] = "DejaVu Sans 13";
constexpr char kTitleFont[] = "DejaVu Sans Bold 16";
const std::vector<double> kPaper = {255, 255, 255};
const std::vector<double> kInk = {40, 40, 40};

VImage text(const std::string& words, const char* font) {
  return VImage::text(words.c_str(), VImage::option()->set("font", font)->set("dpi", 96));
}

// Draws `picture` onto `canvas`, an image in memory, with its top left at (x, y).
// Drawing in place keeps the sheet one flat image instead of a chain of inserts that
// every pixel of the final PNG would have to walk.
void draw(VImage& canvas, const VImage& picture, int x, int y) {
  canvas.draw_image(picture.cast(VIPS_FORMAT_UCHAR), x, y);
}

// Writes `words` onto `canvas` at (x, y) in the ink colour.
void label(VImage& canvas, const std::string& words, int x, int y,
           const char* font = kFont) {
  VImage mask = text(words, font);
  VImage patch = canvas.extract_area(x, y, mask.width(), mask.height()).copy_memory();
  draw(canvas, mask.ifthenelse(kInk, patch, VImage::option()->set("blend", true)), x, y);
}

// The scale that fits a picture into a cell (never enlarging by more than 2x).
double fit_scale(const VImage& image) {
  double scale = std::min(static_cast<double>(kCellWidth) / image.width(),
                          static_cast<double>(kCell) / image.height());
  return std::min(scale, 2.0);
}

VImage fit(const VImage& image) {
  double scale = fit_scale(image);
  return std::abs(scale - 1.0) < 1e-3 ? image : image.resize(scale);
}

// A checkerboard whose squares are kCheck pixels once the picture is fitted to a cell.
VImage checkerboard(int width, int height) {
  const int check = std::max(
      2, static_cast<int>(std::lround(kCheck / fit_scale(VImage::black(width, height)))));
  VImage light = VImage::black(check, check, VImage::option()->set("bands", 3)) + 204;
  VImage dark = VImage::black(check, check, VImage::option()->set("bands", 3)) + 153;
  VImage tile =
      light.join(dark, VIPS_DIRECTION_HORIZONTAL)
          .join(dark.join(light, VIPS_DIRECTION_HORIZONTAL), VIPS_DIRECTION_VERTICAL);
  return tile.replicate(width / (2 * check) + 1, height / (2 * check) + 1)
      .crop(0, 0, width, height)
      .cast(VIPS_FORMAT_UCHAR);
}

VImage rgb(const VImage& image) {
  VImage out = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.bands() == 4) out = out.flatten(VImage::option()->set("background", kPaper));
  return out.cast(VIPS_FORMAT_UCHAR);
}

VImage grey_as_rgb(const VImage& mask) {
  VImage m = mask.cast(VIPS_FORMAT_UCHAR);
  return m.bandjoin(m).bandjoin(m).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage over_checkerboard(const VImage& colour, const VImage& alpha) {
  VImage board = checkerboard(colour.width(), colour.height());
  return alpha.ifthenelse(colour, board, VImage::option()->set("blend", true));
}

struct Row {
  std::string label;
  VImage original, mask, cutout;  // RGB, all of one size
  std::string note;               // shown in the cut-out cell when there is none
};

Row photo_row(const std::string& label, const std::string& original,
              const std::string& cutout) {
  Row row;
  row.label = label;
  VImage photo = VImage::new_from_file(original.c_str()).autorot();
  row.original = rgb(photo);
  if (cutout == "-") {
    row.mask = VImage::black(row.original.width(), row.original.height(),
                             VImage::option()->set("bands", 3));
    row.cutout = checkerboard(row.original.width(), row.original.height());
    row.note = "no subject: nothing written";
    return row;
  }
  VImage cut = VImage::new_from_file(cutout.c_str());
  VImage alpha = cut.extract_band(3);
  row.mask = grey_as_rgb(alpha);
  row.cutout =
      over_checkerboard(cut.extract_band(0, VImage::option()->set("n", 3)), alpha);
  return row;
}

Row frame_row(const std::string& label, const std::string& frame, const std::string& mask,
              int width, int height) {
  Row row;
  row.label = label;
  // A frame is large: shrunk to its cell size first, so its three cells cost little.
  VImage bgra = VImage::rawload(frame.c_str(), width, height, 4);
  const double scale = fit_scale(bgra);
  bgra = bgra.resize(scale).copy_memory();
  VImage colour =
      bgra.extract_band(2)
          .bandjoin(bgra.extract_band(1))
          .bandjoin(bgra.extract_band(0))
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
          .copy_memory();
  VImage alpha =
      VImage::rawload(mask.c_str(), width, height, 1).resize(scale).copy_memory();
  row.original = colour;
  row.mask = grey_as_rgb(alpha);
  row.cutout = over_checkerboard(colour, alpha);
  return row;
}

int make_sheet(const std::string& out, const std::vector<Row>& rows) {
  const int width = 3 * kCellWidth + 4 * kGap;
  const int header = 64;
  const int row_height = kLabel + kCell + kGap;
  const int height = header + static_cast<int>(rows.size()) * row_height + kGap;
  VImage sheet = VImage::black(width, height, VImage::option()->set("bands", 3)) + kPaper;
  sheet = sheet.cast(VIPS_FORMAT_UCHAR)
              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
              .copy_memory();
  label(sheet, "subject-worker demo", kGap, 8, kTitleFont);
  const char* heads[] = {"original", "mask (white = subject)",
                         "cut-out (checkers = transparent)"};
  for (int c = 0; c < 3; ++c) {
    int head_width = text(heads[c], kFont).width();
    label(sheet, heads[c], kGap + c * (kCellWidth + kGap) + (kCellWidth - head_width) / 2,
          38);
  }

  int y = header;
  for (const Row& row : rows) {
    label(sheet, row.label, kGap, y + 2);
    const VImage* cells[] = {&row.original, &row.mask, &row.cutout};
    for (int c = 0; c < 3; ++c) {
      VImage cell = fit(*cells[c]);
      int x = kGap + c * (kCellWidth + kGap) + (kCellWidth - cell.width()) / 2;
      int top = y + kLabel + (kCell - cell.height()) / 2;
      draw(sheet, cell, x, top);
      if (c == 2 && !row.note.empty()) {
        // The note on a plain patch, so that the checkerboard does not hide it.
        VImage words = text(row.note, kFont);
        int tx = kGap + 2 * (kCellWidth + kGap) + (kCellWidth - words.width()) / 2;
        int ty = y + kLabel + kCell / 2 - words.height() / 2;
        VImage patch = (VImage::black(words.width() + 12, words.height() + 8,
                                      VImage::option()->set("bands", 3)) +
                        kPaper)
                           .cast(VIPS_FORMAT_UCHAR);
        draw(sheet, patch, tx - 6, ty - 4);
        label(sheet, row.note, tx, ty);
      }
    }
    y += row_height;
  }
  sheet.pngsave(out.c_str());
  return 0;
}

int make_frame(const std::string& photo, int width, int height, const std::string& out) {
  VImage image = VImage::thumbnail(photo.c_str(), width,
                                   VImage::option()
                                       ->set("height", height)
                                       ->set("crop", VIPS_INTERESTING_CENTRE)
                                       ->set("size", VIPS_SIZE_BOTH));
  image = rgb(image);
  VImage bgra = image.extract_band(2)
                    .bandjoin(image.extract_band(1))
                    .bandjoin(image.extract_band(0))
                    .bandjoin(255)
                    .cast(VIPS_FORMAT_UCHAR);
  if (bgra.width() != width || bgra.height() != height) {
    std::fprintf(stderr, "demo-pictures: %s gave %dx%d\n", photo.c_str(), bgra.width(),
                 bgra.height());
    return 1;
  }
  size_t size = 0;
  void* pixels = bgra.write_to_memory(&size);
  std::ofstream file(out, std::ios::binary);
  file.write(static_cast<const char*>(pixels), static_cast<std::streamsize>(size));
  g_free(pixels);
  return file.good() ? 0 : 1;
}

int usage() {
  std::fputs(
      "usage: demo-pictures frame PHOTO WIDTH HEIGHT OUT.bgra\n"
      "       demo-pictures sheet OUT.png [--photo LABEL ORIGINAL CUTOUT|-]...\n"
      "                                   [--frame LABEL FRAME MASK WIDTH HEIGHT]...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 5 && args[0] == "frame")
      return make_frame(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                        args[4]);
    if (args.size() >= 2 && args[0] == "sheet") {
      std::vector<Row> rows;
      for (size_t i = 2; i < args.size();) {
        if (args[i] == "--photo" && i + 3 < args.size()) {
          rows.push_back(photo_row(args[i + 1], args[i + 2], args[i + 3]));
          i += 4;
        } else if (args[i] == "--frame" && i + 5 < args.size()) {
          rows.push_back(frame_row(args[i + 1], args[i + 2], args[i + 3],
                                   std::atoi(args[i + 4].c_str()),
                                   std::atoi(args[i + 5].c_str())));
          i += 6;
        } else {
          return usage();
        }
      }
      return make_sheet(args[1], rows);
    }
  } catch (const vips::VError& e) {
    std::fprintf(stderr, "demo-pictures: %s", e.what());
    return 1;
  }
  return usage();
}
