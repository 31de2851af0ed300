// How good the cut-outs are, measured on a labelled set. Run: bench/quality
//
// The set is composed from real pictures that scripts/setup --quality-set provides:
// photographic cut-outs with real alpha (Tux Paint's stamps) laid over photos without a
// subject (MATE's backgrounds, Plasma's and Lomiri's wallpapers, and the grass, gravel
// and brick photos of the tests). The composed alpha is the truth. Two parts:
//
// - the first set, 42 pictures of 640 x 480: one subject filling most of the picture,
//   two or three side by side, greyscale ones, and backgrounds alone;
// - the sized set, 165 pictures of 1280 x 960, 960 x 1280 or 1600 x 900: one subject
//   aimed at covering 4 % (small), 15 % (medium) or 40 % (large) of the picture, 50
//   of each (a long stamp covers less: it has to fit), and 15 with two or three small
//   subjects apart.
//
// Half are saved as JPEG, half as PNG. The real worker (build/subject-worker) cuts each
// one out over its pipes, and for every picture the tool prints IoU at 128, the mean
// absolute alpha error, the edge error (the mean absolute alpha error over the pixels
// within 4 pixels of the true edge, the boundary of the truth at 128), the share of
// the true interior (alpha 255, at least 4 pixels from the true edge) that comes out
// at 255, and the reply; then the averages by group and by subject size, the share of
// pictures without a subject answered with code 2, and the share of pictures with one
// answered with a cut-out. The set is the same on every run.
//
//   quality_bench [--keep DIR [--reuse]] [--save FILE] [--baseline FILE] [--colour]
//                 [--sweep] [--grey] [--refine]
//
// --keep DIR       writes the set, the truth (NAME.truth.png, the stamps' layer with
//                  its alpha) and the cut-outs into DIR and keeps them.
// --reuse         takes the cut-outs that an earlier run with the same --keep DIR
//                  kept instead of running the worker (for studying host-side steps).
// --save FILE      writes each picture's scores into FILE (one line per picture).
// --baseline FILE  compares each picture with the scores that an earlier run (another
//                  build of the worker) saved into FILE: the pictures whose IoU moved
//                  by more than 0.02, how many got better or worse, and each group's
//                  change.
// --colour         also prints the colour error of the colour pictures' cut-outs
//                  composed over white, black and green against the truth composed
//                  over them, with the photo's colour at the edge and with the
//                  subject's own colour estimated there, whole (as subject-cut --bg
//                  does) and row by row (as the service's bgc does),
//                  over the whole picture and in the edge band; with the worker's alpha
//                  and with the true alpha.
// --sweep          also prints the averages that candidate contrast curves would give,
//                  applied to the worker's alpha, over the first set. Meaningful only
//                  against a worker built with -DSW_RAW_MASK=ON, which leaves the
//                  model's output as it is.
// --grey           turns all 30 pictures with one subject of the first set grey (for
//                  studying grey photos).
// --refine         also prints what subject-cut's --mask-threshold and --mask-feather
//                  do to the first set's pictures with a subject: the averages, and the
//                  share of pixels that come out translucent (alpha 1..254) against the
//                  truth's.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

#include "picture/foreground.h"
#include "platform/mask_curve.h"
#include "platform/pixels.h"
#include "testing/test_files.h"
#include "testing/worker_process.h"
#include "client/mask_refine.h"

namespace {

using vips::VImage;

// The first set's pictures.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kInteriorMargin = 4;
constexpr int kEdgeBand = 4;

const char* const kSubjects[] = {
    "food/fruit/orange_seville.png",
    "food/fruit/Cherry_Stella.png",
    "food/fruit/Strawberry2.png",
    "food/fruit/avocado.png",
    "food/fruit/cherimoya.png",
    "food/fruit/Apricot_whole.png",
    "food/fruit/kiwi.png",
    "food/spices/ginger.png",
    "household/Lightbulb.png",
    "household/tools/cementmixer.png",
    "town/monuments/inukshuk-photo.png",
    "plants/flowers/daffodil.png",
    "plants/flowers/anemone_red.png",
    "people/fireman240a.png",
    "military/vehicles/infantry-stryker.png",
    "seasonal/christmas/Roast_turkey.png",
    "seasonal/christmas/German_Christmas_toy.png",
    "seasonal/christmas/Christmas_pudding.png",
    "seasonal/christmas/Mince_Pie.png",
    "animals/insects/Woodlouse.png",
    "animals/mammals/rodents/capybara.png",
    "animals/mammals/bears/european-bear.png",
    "animals/mammals/aquatic/otter.png",
    "animals/mammals/cats/tiger_sumatran.png",
    "animals/mammals/cats/lion-2.png",
    "animals/mammals/bovines/gnu-stand.png",
    "animals/mammals/bovines/indian_blackbuck.png",
    "animals/birds/albino_peahen.png",
    "animals/birds/helmeted_guineafowl.png",
    "animals/birds/pelican.png",
    "animals/birds/crowned_crane.png",
    "vehicles/garbagetruck.png",
    "vehicles/emergency/firetruck.png",
    "vehicles/construction/dumper.png",
    "vehicles/flight/balloon360.png",
    "vehicles/masstransit/green_korean_bus.png",
    "vehicles/wheel_tractor.png",
    "military/vehicles/bradley.png",
};
constexpr int kSubjectCount = sizeof kSubjects / sizeof kSubjects[0];

const char* const kBackgrounds[] = {
    "quality/backgrounds/Blinds.jpg",
    "quality/backgrounds/Dune.jpg",
    "quality/backgrounds/GreenMeadow.jpg",
    "quality/backgrounds/RainDrops.jpg",
    "quality/backgrounds/Storm.jpg",
    "quality/backgrounds/Wood.jpg",
    "photos/grass.png",
    "photos/gravel.png",
    "photos/brick.png",
};
constexpr int kBackgroundCount = sizeof kBackgrounds / sizeof kBackgrounds[0];

// The sized set's backgrounds: photographs large enough for its pictures.
const char* const kWallpapers[] = {
    "quality/wallpapers/BytheWater-2560x1600.jpg",
    "quality/wallpapers/ColorfulCups-2560x1600.jpg",
    "quality/wallpapers/DarkestHour-2560x1600.jpg",
    "quality/wallpapers/Grey-2560x1600.jpg",
    "quality/wallpapers/OneStandsOut-2560x1600.jpg",
    "quality/wallpapers/Path-2560x1600.jpg",
    "quality/wallpapers/summer_1am-2560x1600.jpg",
    "quality/wallpapers/Bridge_by_Sander_Klootwijk.jpg",
    "quality/wallpapers/Dragonfly_by_Bolly.jpg",
    "quality/wallpapers/aitzgorri_by_Aitzol_Berasategi.jpg",
    "quality/wallpapers/analogpattern_by_Peter_Nerlich.jpg",
    "quality/wallpapers/life_by_Aitzol_Berasategi.jpg",
    "quality/wallpapers/picosdeeuropa_by_Aitzol_Berasategi.jpg",
    "quality/wallpapers/sunset_by_Aitzol_Berasategi.jpg",
    "quality/backgrounds/Blinds.jpg",
    "quality/backgrounds/Dune.jpg",
    "quality/backgrounds/GreenMeadow.jpg",
    "quality/backgrounds/RainDrops.jpg",
    "quality/backgrounds/Storm.jpg",
    "quality/backgrounds/Wood.jpg",
};
constexpr int kWallpaperCount = sizeof kWallpapers / sizeof kWallpapers[0];

enum class Kind {
  kSingle,
  kGrey,
  kSeveral,
  kNone,  // the first set
  kSmall,
  kMedium,
  kLarge,
  kSeveralSmall  // the sized set
};
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kSingle:
      return "one";
    case Kind::kGrey:
      return "grey";
    case Kind::kSeveral:
      return "several";
    case Kind::kNone:
      return "none";
    case Kind::kSmall:
      return "small";
    case Kind::kMedium:
      return "medium";
    case Kind::kLarge:
      return "large";
    case Kind::kSeveralSmall:
      return "several-small";
  }
  return "";
}

struct Picture {
  std::string name;
  Kind kind;
  std::string path;
  std::string truth_path;  // the stamps' layer: straight colour and the true alpha
  int width = kWidth, height = kHeight;
  double coverage = 0;         // the truth's alpha summed, over the picture's pixels
  std::vector<uint8_t> truth;  // width x height alpha
  std::vector<uint8_t> alpha;  // the cut-out's alpha, all 0 without a cut-out
  bool cut = false;            // answered with a cut-out
  bool no_subject = false;     // answered with code 2
  std::string reply;
};

std::string third_party(const std::string& relative) {
  return std::string(SW_THIRD_PARTY) + "/" + relative;
}

// A fixed pseudo-random number in [0, 1) for (picture, salt).
double unit(int picture, int salt) {
  uint32_t x = static_cast<uint32_t>(picture) * 2654435761u ^
               static_cast<uint32_t>(salt) * 2246822519u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return (x & 0xffffff) / double(1 << 24);
}

// A `width` x `height` sRGB crop of the photo at `file`, zoomed and placed by `seed`.
VImage background(const char* file, int seed, int width, int height) {
  VImage image = VImage::new_from_file(third_party(file).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  const double cover =
      std::max(double(width) / image.width(), double(height) / image.height());
  image = image.resize(cover * (1.0 + 0.5 * unit(seed, 1)));
  const int left = static_cast<int>((image.width() - width) * unit(seed, 2));
  const int top = static_cast<int>((image.height() - height) * unit(seed, 3));
  return image.crop(left, top, width, height).cast(VIPS_FORMAT_UCHAR);
}

// Stamp s as sRGB with straight alpha, at its own size.
VImage stamp_file(int s) {
  VImage image = VImage::new_from_file(
                     third_party(std::string("quality/stamps/") + kSubjects[s]).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB)
                     .cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 3) image = image.bandjoin_const({255});
  return image;
}

// Stamp `image` scaled by `scale`, with premultiplied colour, so that colours under
// alpha 0 do not bleed in.
VImage scaled(VImage image, double scale) {
  return image.premultiply().resize(scale).unpremultiply().cast(VIPS_FORMAT_UCHAR);
}

// Stamp s scaled to fit a box of `box_w` x `box_h`.
VImage stamp(int s, double box_w, double box_h) {
  VImage image = stamp_file(s);
  return scaled(image, std::min(box_w / image.width(), box_h / image.height()));
}

std::vector<uint8_t> bytes_of(VImage image) {
  size_t size = 0;
  void* memory = image.write_to_memory(&size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(memory),
                             static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  return bytes;
}

VImage empty_layer(int width, int height) {
  return VImage::black(width, height, VImage::option()->set("bands", 4))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .cast(VIPS_FORMAT_UCHAR);
}

std::string stamp_name(int s) {
  const std::string base = kSubjects[s];
  return base.substr(base.rfind('/') + 1, base.rfind('.') - base.rfind('/') - 1);
}

// Lays `layer` (the stamps, straight alpha) over `back`, saves the picture and the
// layer into `dir`, and keeps the truth in `picture`.
void finish(Picture& picture, const std::string& dir, int index, VImage back,
            VImage layer) {
  picture.width = layer.width();
  picture.height = layer.height();
  picture.truth = bytes_of(layer.extract_band(3));
  double sum = 0;
  for (uint8_t v : picture.truth) sum += v;
  picture.coverage = sum / 255.0 / picture.truth.size();
  picture.truth_path = dir + "/" + picture.name + ".truth.png";
  layer.pngsave(picture.truth_path.c_str(), VImage::option()->set("compression", 1));

  VImage image = back.composite2(layer, VIPS_BLEND_MODE_OVER);
  image = image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  if (picture.kind == Kind::kGrey)
    image = image.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR);
  picture.path = dir + "/" + picture.name + (index % 2 == 0 ? ".jpg" : ".png");
  if (index % 2 == 0)
    image.jpegsave(picture.path.c_str(), VImage::option()->set("Q", 92));
  else
    image.pngsave(picture.path.c_str());
}

// A picture of the first set: `subjects` (stamp indexes) over background `b`.
Picture compose(const std::string& dir, int index, Kind kind, int b,
                const std::vector<int>& subjects) {
  Picture picture;
  picture.kind = kind;
  picture.name = std::to_string(index) + "-" + kind_name(kind);
  VImage layer = empty_layer(kWidth, kHeight);
  const int n = static_cast<int>(subjects.size());
  for (int i = 0; i < n; ++i) {
    // One subject fills most of the picture; several share it side by side.
    const double slot = double(kWidth) / n;
    const double fill = 0.7 + 0.25 * unit(index, 10 + i);
    VImage s = stamp(subjects[i], slot * fill, kHeight * fill * (n == 1 ? 0.9 : 0.75));
    const int x = static_cast<int>(slot * i + (slot - s.width()) * unit(index, 20 + i));
    const int y = static_cast<int>((kHeight - s.height()) * unit(index, 30 + i));
    layer = layer
                .composite2(s, VIPS_BLEND_MODE_OVER,
                            VImage::option()->set("x", x)->set("y", y))
                .cast(VIPS_FORMAT_UCHAR);
    picture.name += "-" + stamp_name(subjects[i]);
  }
  if (n == 0) picture.name += std::string("-") + std::to_string(b);
  finish(picture, dir, index, background(kBackgrounds[b], index, kWidth, kHeight), layer);
  return picture;
}

// A picture of the sized set: `subjects` (stamp indexes) over wallpaper `b`, each
// covering about `cover` of the picture (its alpha summed), side by side.
Picture compose_sized(const std::string& dir, int index, Kind kind, int b,
                      const std::vector<int>& subjects, double cover) {
  static const int kSizes[3][2] = {{1280, 960}, {960, 1280}, {1600, 900}};
  const int width = kSizes[index % 3][0], height = kSizes[index % 3][1];
  Picture picture;
  picture.kind = kind;
  picture.name = std::to_string(index) + "-" + kind_name(kind);
  VImage layer = empty_layer(width, height);
  const int n = static_cast<int>(subjects.size());
  for (int i = 0; i < n; ++i) {
    VImage s = stamp_file(subjects[i]);
    if (unit(index, 40 + i) < 0.5) s = s.flip(VIPS_DIRECTION_HORIZONTAL);
    const double area = s.extract_band(3).avg() / 255.0 * s.width() * s.height();
    const double slot = double(width) / n;
    const double scale = std::min({std::sqrt(cover * width * height / area),
                                   0.96 * slot / s.width(), 0.96 * height / s.height()});
    s = scaled(s, scale);
    const int x = static_cast<int>(slot * i + (slot - s.width()) * unit(index, 20 + i));
    const int y = static_cast<int>((height - s.height()) * unit(index, 30 + i));
    layer = layer
                .composite2(s, VIPS_BLEND_MODE_OVER,
                            VImage::option()->set("x", x)->set("y", y))
                .cast(VIPS_FORMAT_UCHAR);
    picture.name += "-" + stamp_name(subjects[i]);
  }
  finish(picture, dir, index, background(kWallpapers[b], index, width, height), layer);
  return picture;
}

// The labelled set; with `all_grey`, every picture with one subject of the first set
// in grey.
std::vector<Picture> compose_set(const std::string& dir, bool all_grey) {
  std::vector<Picture> set;
  int index = 0;
  // One subject each; the last six in grey.
  for (int s = 0; s < 30; ++s, ++index)
    set.push_back(compose(dir, index, s < 24 && !all_grey ? Kind::kSingle : Kind::kGrey,
                          index % kBackgroundCount, {s}));
  // Two or three subjects each.
  for (int i = 0; i < 6; ++i, ++index) {
    std::vector<int> subjects;
    for (int j = 0; j < (i % 2 == 0 ? 2 : 3); ++j)
      subjects.push_back((30 + 3 * i + j) % kSubjectCount);
    set.push_back(
        compose(dir, index, Kind::kSeveral, index % kBackgroundCount, subjects));
  }
  // No subject: each background on its own.
  for (int b = 0; b < 6; ++b, ++index)
    set.push_back(compose(dir, index, Kind::kNone, (b * 2 + 1) % kBackgroundCount, {}));

  // The sized set: every stamp at each size, the first 12 twice, on each wallpaper in
  // turn; the cover varies by up to a quarter around the size's own.
  const struct {
    Kind kind;
    double cover;
  } sizes[] = {{Kind::kSmall, 0.04}, {Kind::kMedium, 0.15}, {Kind::kLarge, 0.40}};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 50; ++j, ++index) {
      const double cover = sizes[k].cover * (0.75 + 0.5 * unit(index, 50));
      set.push_back(compose_sized(dir, index, sizes[k].kind,
                                  (7 * j + 3 * k) % kWallpaperCount,
                                  {(j + 13 * k) % kSubjectCount}, cover));
    }
  }
  for (int i = 0; i < 15; ++i, ++index) {
    std::vector<int> subjects;
    for (int j = 0; j < (i % 2 == 0 ? 2 : 3); ++j)
      subjects.push_back((5 * i + 11 * j) % kSubjectCount);
    const double cover = 0.02 + 0.04 * unit(index, 50);
    set.push_back(compose_sized(dir, index, Kind::kSeveralSmall,
                                (3 * i + 1) % kWallpaperCount, subjects, cover));
  }
  return set;
}

struct Scores {
  double iou = 0;
  double error = 0;    // mean absolute alpha error, 0..1
  double edge = -1;    // the same within kEdgeBand of the true edge; -1 without an edge
  double opaque = -1;  // share of the true interior at 255; -1 without an interior
};

// Which pixels are at least kInteriorMargin pixels (in rows, columns or diagonals)
// from any pixel of the truth below 255 and from the picture's border.
std::vector<char> interior_of(const Picture& p) {
  const std::vector<uint8_t>& truth = p.truth;
  const int w = p.width, h = p.height;
  std::vector<char> rows(truth.size(), 0), out(truth.size(), 0);
  const int m = kInteriorMargin;
  for (int y = 0; y < h; ++y)
    for (int x = m; x < w - m; ++x) {
      bool all = true;
      for (int d = -m; d <= m && all; ++d) all = truth[size_t(y) * w + x + d] == 255;
      rows[size_t(y) * w + x] = all;
    }
  for (int y = m; y < h - m; ++y)
    for (int x = 0; x < w; ++x) {
      bool all = true;
      for (int d = -m; d <= m && all; ++d) all = rows[size_t(y + d) * w + x];
      out[size_t(y) * w + x] = all;
    }
  return out;
}

// Which pixels lie within kEdgeBand pixels (a disc) of the boundary of the truth at
// 128: dilated but not eroded by the disc.
std::vector<char> edge_band_of(const Picture& p) {
  const int side = 2 * kEdgeBand + 1;
  std::vector<double> disc(side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int dx = x - kEdgeBand, dy = y - kEdgeBand;
      disc[y * side + x] = dx * dx + dy * dy <= kEdgeBand * kEdgeBand ? 255 : 128;
    }
  VImage mask = VImage::new_matrix(side, side, disc.data(), side * side);
  VImage truth =
      VImage::new_from_memory(const_cast<uint8_t*>(p.truth.data()), p.truth.size(),
                              p.width, p.height, 1, VIPS_FORMAT_UCHAR);
  VImage inside = (truth >= 128);
  VImage band = (inside.dilate(mask) > 0) & (inside.erode(mask) == 0);
  std::vector<uint8_t> bytes = bytes_of(band.cast(VIPS_FORMAT_UCHAR));
  return std::vector<char>(bytes.begin(), bytes.end());
}

// Where each picture is scored beyond IoU and the mean error.
struct Regions {
  std::vector<char> interior, band;
};

// The scores of `alpha` mapped through `lut` against the picture's truth.
Scores score(const Picture& picture, const Regions& regions, const uint8_t* lut) {
  int64_t both = 0, either = 0, inside = 0, opaque = 0, banded = 0;
  double error = 0, edge = 0;
  for (size_t i = 0; i < picture.truth.size(); ++i) {
    const int t = picture.truth[i];
    const int a = lut[picture.alpha[i]];
    both += t >= 128 && a >= 128;
    either += t >= 128 || a >= 128;
    error += std::abs(a - t);
    if (regions.interior[i]) {
      ++inside;
      opaque += a == 255;
    }
    if (regions.band[i]) {
      ++banded;
      edge += std::abs(a - t);
    }
  }
  Scores s;
  s.iou = either == 0 ? 1.0 : double(both) / either;
  s.error = error / 255.0 / picture.truth.size();
  if (banded > 0) s.edge = edge / 255.0 / banded;
  if (inside > 0) s.opaque = double(opaque) / inside;
  return s;
}

// Keeps the alpha of the cut-out at `out`, which must have the picture's size.
void take_cutout(Picture& p, const std::string& out) {
  VImage cut = VImage::new_from_file(out.c_str());
  if (cut.width() != p.width || cut.height() != p.height || cut.bands() != 4) {
    std::fprintf(stderr, "quality_bench: %s: unexpected cut-out\n", out.c_str());
    std::exit(1);
  }
  p.alpha = bytes_of(cut.extract_band(3));
}

// Takes the cut-outs that an earlier run kept in `dir`; a picture without one counts
// as answered with code 2.
void reuse_cutouts(std::vector<Picture>& set, const std::string& dir) {
  for (Picture& p : set) {
    const std::string out = dir + "/" + p.name + ".cut.png";
    p.cut = testing_files::exists(out);
    p.no_subject = !p.cut;
    p.reply = p.cut ? "kept cut-out" : "no kept cut-out";
    p.alpha.assign(p.truth.size(), 0);
    if (p.cut) take_cutout(p, out);
  }
}

// Cuts every picture out with the real worker and keeps the alpha of each cut-out.
void run_worker(std::vector<Picture>& set, const std::string& dir) {
  testing_process::Worker worker(std::chrono::seconds(3600));
  std::string ready = worker.read_line();
  if (ready != "{\"ready\":true}\n") {
    std::fprintf(stderr, "quality_bench: the worker did not start: %s\n", ready.c_str());
    std::exit(1);
  }
  for (size_t i = 0; i < set.size(); ++i) {
    Picture& p = set[i];
    const std::string out = dir + "/" + p.name + ".cut.png";
    worker.send("{\"id\":\"" + std::to_string(i) + "\",\"input\":\"" + p.path +
                "\",\"output\":\"" + out + "\"}\n");
    p.reply = worker.read_line();
    if (!p.reply.empty() && p.reply.back() == '\n') p.reply.pop_back();
    p.cut = p.reply.find("\"ok\":true") != std::string::npos;
    p.no_subject = p.reply.find("No subject found") != std::string::npos;
    p.alpha.assign(p.truth.size(), 0);
    if (p.cut) take_cutout(p, out);
  }
  worker.finish();
}

struct Averages {
  double iou = 0, error = 0, edge = 0, opaque = 0, coverage = 0;
  int pictures = 0, edges = 0, interiors = 0;
};

Averages average(const std::vector<Picture>& set, const std::vector<Regions>& regions,
                 const uint8_t* lut, bool (*include)(Kind)) {
  Averages avg;
  for (size_t i = 0; i < set.size(); ++i) {
    if (!include(set[i].kind)) continue;
    Scores s = score(set[i], regions[i], lut);
    avg.iou += s.iou;
    avg.error += s.error;
    avg.coverage += set[i].coverage;
    ++avg.pictures;
    if (s.edge >= 0) {
      avg.edge += s.edge;
      ++avg.edges;
    }
    if (s.opaque >= 0) {
      avg.opaque += s.opaque;
      ++avg.interiors;
    }
  }
  if (avg.pictures > 0)
    avg.iou /= avg.pictures, avg.error /= avg.pictures, avg.coverage /= avg.pictures;
  if (avg.edges > 0) avg.edge /= avg.edges;
  if (avg.interiors > 0) avg.opaque /= avg.interiors;
  return avg;
}

bool first_set(Kind k) { return k <= Kind::kNone; }
bool subject(Kind k) { return first_set(k) && k != Kind::kNone; }
bool colour_subject(Kind k) { return k == Kind::kSingle || k == Kind::kSeveral; }
bool single(Kind k) { return k == Kind::kSingle; }
bool grey(Kind k) { return k == Kind::kGrey; }
bool several(Kind k) { return k == Kind::kSeveral; }
bool none(Kind k) { return k == Kind::kNone; }
bool sized(Kind k) { return !first_set(k); }
bool sized_one(Kind k) { return sized(k) && k != Kind::kSeveralSmall; }
bool small(Kind k) { return k == Kind::kSmall; }
bool medium(Kind k) { return k == Kind::kMedium; }
bool large(Kind k) { return k == Kind::kLarge; }
bool several_small(Kind k) { return k == Kind::kSeveralSmall; }
bool any_subject(Kind k) { return k != Kind::kNone; }

const struct Group {
  const char* name;
  bool (*include)(Kind);
} kGroups[] = {
    {"first set, with a subject", subject},
    {"  in colour", colour_subject},
    {"  one subject, colour", single},
    {"  several subjects, colour", several},
    {"  one subject, grey", grey},
    {"  no subject", none},
    {"sized set", sized},
    {"  one subject", sized_one},
    {"    small", small},
    {"    medium", medium},
    {"    large", large},
    {"  two or three small", several_small},
    {"all with a subject", any_subject},
};

// The share of pixels with 0 < alpha < 255, averaged over the first set's pictures
// with a subject.
double translucent_share(const std::vector<Picture>& set, bool truth) {
  double sum = 0;
  int pictures = 0;
  for (const Picture& p : set) {
    if (!subject(p.kind)) continue;
    const std::vector<uint8_t>& a = truth ? p.truth : p.alpha;
    int64_t n = 0;
    for (uint8_t v : a) n += v > 0 && v < 255;
    sum += double(n) / a.size();
    ++pictures;
  }
  return pictures > 0 ? sum / pictures : 0;
}

// The averages over the first set's pictures with a subject for each threshold and
// feather, the worker's alpha refined on the host side as subject-cut refines it.
void print_refinements(const std::vector<Picture>& set,
                       const std::vector<Regions>& regions, const uint8_t* identity) {
  std::printf(
      "\n--mask-threshold / --mask-feather over the first set's pictures with a subject\n"
      "(truth: %.4f of the pixels translucent)\n"
      "threshold feather      IoU   error  opaque  translucent\n",
      translucent_share(set, true));
  std::vector<Picture> first;
  std::vector<Regions> first_regions;
  for (size_t i = 0; i < set.size(); ++i) {
    if (!first_set(set[i].kind)) continue;
    first.push_back(set[i]);
    first_regions.push_back(regions[i]);
  }
  for (int threshold : {0, 16, 32, 64, 96, 127}) {
    for (int feather : {0, 2, 4}) {
      std::vector<Picture> refined = first;
      for (Picture& p : refined) {
        if (p.cut)
          subject_worker::refine_mask(p.alpha.data(), p.width, p.height,
                                      {threshold, feather});
      }
      Averages a = average(refined, first_regions, identity, subject);
      std::printf("%9d %7d  %7.3f %7.4f %7.3f  %11.4f\n", threshold, feather, a.iou,
                  a.error, a.opaque, translucent_share(refined, false));
    }
  }
}

// A picture's scores as an earlier run saved them.
struct Saved {
  double iou = 0, error = 0, edge = -1;
};

void save_scores(const std::string& file, const std::vector<Picture>& set,
                 const std::vector<Regions>& regions, const uint8_t* identity) {
  std::ofstream out(file);
  for (size_t i = 0; i < set.size(); ++i) {
    Scores s = score(set[i], regions[i], identity);
    out << set[i].name << ' ' << s.iou << ' ' << s.error << ' ' << s.edge << '\n';
  }
  if (!out.flush()) {
    std::fprintf(stderr, "quality_bench: cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

std::map<std::string, Saved> load_scores(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "quality_bench: cannot read %s\n", file.c_str());
    std::exit(1);
  }
  std::map<std::string, Saved> saved;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Saved s;
    if (fields >> name >> s.iou >> s.error >> s.edge) saved[name] = s;
  }
  return saved;
}

// Each picture against the scores of an earlier run, and each group's change.
void print_comparison(const std::vector<Picture>& set,
                      const std::vector<Regions>& regions, const uint8_t* identity,
                      const std::string& file) {
  const std::map<std::string, Saved> base = load_scores(file);
  std::vector<Scores> now;
  for (size_t i = 0; i < set.size(); ++i)
    now.push_back(score(set[i], regions[i], identity));
  std::printf("\nagainst %s: pictures whose IoU moved by more than 0.02\n", file.c_str());
  std::printf("%-44s %7s %7s %7s %7s\n", "picture", "IoU was", "now", "edge was", "now");
  int compared = 0, better = 0, worse = 0, much_worse = 0;
  for (size_t i = 0; i < set.size(); ++i) {
    auto found = base.find(set[i].name);
    if (found == base.end()) continue;
    ++compared;
    const double change = now[i].iou - found->second.iou;
    better += change > 0.02;
    worse += change < -0.02;
    much_worse += change < -0.05;
    if (std::abs(change) > 0.02)
      std::printf("%-44s %7.3f %7.3f %7.3f %7.3f\n", set[i].name.c_str(),
                  found->second.iou, now[i].iou, found->second.edge, now[i].edge);
  }
  std::printf(
      "%d pictures compared: %d better by more than 0.02 IoU, %d worse (%d by more "
      "than 0.05)\n",
      compared, better, worse, much_worse);
  std::printf("\nchange by group                  IoU was     now   edge was     now\n");
  for (const Group& g : kGroups) {
    double iou_was = 0, iou_now = 0, edge_was = 0, edge_now = 0;
    int n = 0, edges = 0;
    for (size_t i = 0; i < set.size(); ++i) {
      auto found = base.find(set[i].name);
      if (!g.include(set[i].kind) || found == base.end()) continue;
      iou_was += found->second.iou;
      iou_now += now[i].iou;
      ++n;
      if (found->second.edge >= 0 && now[i].edge >= 0) {
        edge_was += found->second.edge;
        edge_now += now[i].edge;
        ++edges;
      }
    }
    if (n == 0) continue;
    std::printf("%-32s %7.3f %7.3f %10.3f %7.3f\n", g.name, iou_was / n, iou_now / n,
                edges ? edge_was / edges : 0.0, edges ? edge_now / edges : 0.0);
  }
}

// The colour error of cut-outs composed over a colour against the truth composed over
// it (the stamps' own colour and alpha), with the photo's colour at the edge as it is
// and with the subject's colour estimated there (picture::estimate_foreground).
struct ColourError {
  double all[2] = {0, 0};   // mean |composite - truth| over the picture, before, after
  double band[2] = {0, 0};  // the same within the edge band
  int pictures = 0, bands = 0;
  int better = 0, worse = 0;  // compositions (picture and colour) whose band error
                              // moved by more than 0.005
};

// RGBA bytes of the file at `path` (colour under alpha 0 as stored).
std::vector<uint8_t> rgba_of(const std::string& path) {
  VImage image =
      VImage::new_from_file(path.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() == 3) image = image.bandjoin_const({255});
  return bytes_of(image.cast(VIPS_FORMAT_UCHAR));
}

// Adds one picture's errors over `bg`: `cut` is RGBA with the alpha to compose with,
// `estimated` the same with the subject's colour estimated.
void add_colour_error(ColourError& e, const std::vector<uint8_t>& truth_layer,
                      const std::vector<uint8_t>& cut,
                      const std::vector<uint8_t>& estimated,
                      const std::vector<char>& band, int width, int height,
                      const double bg[3]) {
  const std::vector<uint8_t>* versions[2] = {&cut, &estimated};
  double before = 0;
  const size_t n = size_t(width) * height;
  int64_t banded = 0;
  for (size_t i = 0; i < n; ++i) banded += band[i] != 0;
  for (int v = 0; v < 2; ++v) {
    const std::vector<uint8_t>& c = *versions[v];
    double all = 0, edge = 0;
    for (size_t i = 0; i < n; ++i) {
      const double t = truth_layer[4 * i + 3] / 255.0, a = c[4 * i + 3] / 255.0;
      double d = 0;
      for (int k = 0; k < 3; ++k) {
        const double want = truth_layer[4 * i + k] * t + bg[k] * (1 - t);
        const double got = c[4 * i + k] * a + bg[k] * (1 - a);
        d += std::abs(got - want);
      }
      d /= 3 * 255.0;
      all += d;
      if (band[i]) edge += d;
    }
    e.all[v] += all / n;
    if (banded > 0) e.band[v] += edge / banded;
    if (banded > 0 && v == 0) before = edge / banded;
    if (banded > 0 && v == 1) {
      e.better += edge / banded < before - 0.005;
      e.worse += edge / banded > before + 0.005;
    }
  }
  ++e.pictures;
  e.bands += banded > 0;
}

// `pixels` through picture::RowForeground, row by row, as the service's bgc does.
void estimate_by_rows(std::vector<uint8_t>& pixels, int width, int height) {
  picture::RowForeground rows(width, height);
  const size_t stride = size_t(width) * 4;
  for (int y = 0; y < height; ++y) rows.add(pixels.data() + y * stride);
  for (int y = 0; y < height; ++y) rows.estimate(pixels.data() + y * stride);
}

void print_colour(const std::vector<Picture>& set, const std::vector<Regions>& regions,
                  const std::string& dir) {
  const double colours[][3] = {{255, 255, 255}, {0, 0, 0}, {0, 177, 64}};
  ColourError by_cut, by_truth, by_cut_rows, by_truth_rows;
  for (size_t i = 0; i < set.size(); ++i) {
    const Picture& p = set[i];
    if (!p.cut || p.kind == Kind::kNone || p.kind == Kind::kGrey) continue;
    const std::vector<uint8_t> truth_layer = rgba_of(p.truth_path);
    const std::vector<uint8_t> cut = rgba_of(dir + "/" + p.name + ".cut.png");
    // The photo under the true alpha, colour cleared where it is 0 as in a cut-out.
    std::vector<uint8_t> photo = rgba_of(p.path);
    for (size_t j = 0; j < p.truth.size(); ++j) {
      photo[4 * j + 3] = p.truth[j];
      if (p.truth[j] == 0) photo[4 * j] = photo[4 * j + 1] = photo[4 * j + 2] = 0;
    }
    std::vector<uint8_t> cut_estimated = cut, photo_estimated = photo;
    picture::estimate_foreground(cut_estimated.data(), p.width, p.height);
    picture::estimate_foreground(photo_estimated.data(), p.width, p.height);
    std::vector<uint8_t> cut_rows = cut, photo_rows = photo;
    estimate_by_rows(cut_rows, p.width, p.height);
    estimate_by_rows(photo_rows, p.width, p.height);
    for (const auto& bg : colours) {
      add_colour_error(by_cut_rows, truth_layer, cut, cut_rows, regions[i].band, p.width,
                       p.height, bg);
      add_colour_error(by_truth_rows, truth_layer, photo, photo_rows, regions[i].band,
                       p.width, p.height, bg);
      add_colour_error(by_cut, truth_layer, cut, cut_estimated, regions[i].band, p.width,
                       p.height, bg);
      add_colour_error(by_truth, truth_layer, photo, photo_estimated, regions[i].band,
                       p.width, p.height, bg);
    }
  }
  std::printf(
      "\ncolour error over white, black and green against the truth's composite\n"
      "(colour pictures with a subject; photo's edge colour -> estimated)\n"
      "alpha               pictures          all                edge band   better "
      "worse\n");
  const struct {
    const char* name;
    const ColourError& e;
  } rows[] = {{"the worker's", by_cut},
              {"  row by row", by_cut_rows},
              {"the truth's", by_truth},
              {"  row by row", by_truth_rows}};
  for (const auto& r : rows) {
    const int n = std::max(r.e.pictures, 1), b = std::max(r.e.bands, 1);
    std::printf("%-18s %9d   %.4f -> %.4f   %.4f -> %.4f   %6d %5d\n", r.name,
                r.e.pictures / 3, r.e.all[0] / n, r.e.all[1] / n, r.e.band[0] / b,
                r.e.band[1] / b, r.e.better, r.e.worse);
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: quality_bench [--keep DIR] [--save FILE] [--baseline FILE] "
               "[--colour] [--reuse] [--sweep] [--grey] [--refine]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  std::string keep, save, baseline;
  bool sweep = false;
  bool all_grey = false;
  bool refine = false;
  bool colour = false;
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (arg == "--sweep") {
      sweep = true;
    } else if (arg == "--grey") {
      all_grey = true;
    } else if (arg == "--refine") {
      refine = true;
    } else if (arg == "--colour") {
      colour = true;
    } else if (arg == "--reuse") {
      reuse = true;
    } else {
      usage();
      return 2;
    }
  }
  if (!testing_files::exists(third_party("quality/.complete")) ||
      !testing_files::exists(third_party("quality/wallpapers/.complete"))) {
    std::fprintf(stderr, "quality_bench: run scripts/setup --quality-set first\n");
    return 1;
  }
  if (reuse && keep.empty()) {
    usage();
    return 2;
  }
  testing_files::TempDir temp;
  const std::string dir = keep.empty() ? temp.path() : keep;

  std::vector<Picture> set = compose_set(dir, all_grey);
  if (reuse)
    reuse_cutouts(set, dir);
  else
    run_worker(set, dir);
  std::vector<Regions> regions;
  for (const Picture& p : set) regions.push_back({interior_of(p), edge_band_of(p)});

  uint8_t identity[256];
  for (int v = 0; v < 256; ++v) identity[v] = static_cast<uint8_t>(v);

  std::printf("%-44s %6s %7s %7s %7s %7s  %s\n", "picture", "cover", "IoU", "error",
              "edge", "opaque", "reply");
  for (size_t i = 0; i < set.size(); ++i) {
    Scores s = score(set[i], regions[i], identity);
    const char* reply = set[i].cut ? "cut-out" : set[i].no_subject ? "code 2" : "other";
    char edge[16] = "-", opaque[16] = "-";
    if (s.edge >= 0) std::snprintf(edge, sizeof edge, "%.3f", s.edge);
    if (s.opaque >= 0) std::snprintf(opaque, sizeof opaque, "%.3f", s.opaque);
    std::printf("%-44s %6.3f %7.3f %7.4f %7s %7s  %s\n", set[i].name.c_str(),
                set[i].coverage, s.iou, s.error, edge, opaque, reply);
    if (!set[i].cut && !set[i].no_subject) std::printf("    %s\n", set[i].reply.c_str());
  }

  int none_count = 0, none_code2 = 0, subject_count = 0, subject_cut = 0;
  for (const Picture& p : set) {
    if (p.kind == Kind::kNone) {
      ++none_count;
      none_code2 += p.no_subject;
    } else {
      ++subject_count;
      subject_cut += p.cut;
    }
  }
  std::printf(
      "\naverages (per picture)          pictures  cover     IoU   error    edge  "
      "opaque\n");
  for (const Group& g : kGroups) {
    Averages a = average(set, regions, identity, g.include);
    char edge[16] = "-", opaque[16] = "-";
    if (a.edges > 0) std::snprintf(edge, sizeof edge, "%.3f", a.edge);
    if (a.interiors > 0) std::snprintf(opaque, sizeof opaque, "%.3f", a.opaque);
    std::printf("%-32s %8d %6.3f %7.3f %7.4f %7s %7s\n", g.name, a.pictures, a.coverage,
                a.iou, a.error, edge, opaque);
  }
  std::printf("\nno-subject pictures answered with code 2: %d of %d (%.0f %%)\n",
              none_code2, none_count, 100.0 * none_code2 / std::max(none_count, 1));
  std::printf("subject pictures answered with a cut-out: %d of %d (%.0f %%)\n",
              subject_cut, subject_count,
              100.0 * subject_cut / std::max(subject_count, 1));

  if (!save.empty()) save_scores(save, set, regions, identity);
  if (!baseline.empty()) print_comparison(set, regions, identity, baseline);
  if (colour) print_colour(set, regions, dir);
  if (refine) print_refinements(set, regions, identity);

  if (sweep) {
    std::printf(
        "\ncurve sweep over the first set's colour pictures with a subject (low high: "
        "IoU error opaque)\n");
    for (float low = 0.0f; low < 0.451f; low += 0.05f) {
      for (float high = 0.55f; high < 1.001f; high += 0.05f) {
        uint8_t lut[256];
        for (int v = 0; v < 256; ++v)
          lut[v] = platform::mask_byte(
              platform::mask_curve(v / 255.0f, {low, std::min(high, 1.0f)}));
        Averages a = average(set, regions, lut, colour_subject);
        Averages g = average(set, regions, lut, grey);
        std::printf("%.2f %.2f: %.3f %.4f %.3f   grey %.3f %.4f %.3f\n", low,
                    std::min(high, 1.0f), a.iou, a.error, a.opaque, g.iou, g.error,
                    g.opaque);
      }
    }
  }
  return 0;
}
