// How good the cut-outs are, measured on a labelled set. Run: bench/quality
//
// The set is composed from real pictures that scripts/setup --quality-set provides:
// photographic cut-outs with real alpha (Tux Paint's stamps) laid over nature photos
// without a subject (MATE's backgrounds, and the grass, gravel and brick photos of the
// tests). The composed alpha is the truth. Pictures with one subject, with two or
// three, greyscale ones, and backgrounds alone, saved as JPEG or PNG. The real worker
// (build/subject-worker) cuts each one out over its pipes, and for every picture the
// tool prints IoU at 128, the mean absolute alpha error, the share of the true
// interior (alpha 255, at least 4 pixels from the true edge) that comes out at 255,
// and the reply; then the averages, the share of pictures without a subject answered
// with code 2, and the share of pictures with one answered with a cut-out.
//
//   quality_bench [--keep DIR] [--sweep] [--grey] [--refine]
//
// --keep DIR  writes the set, the truth and the cut-outs into DIR and keeps them.
// --sweep     also prints the averages that candidate contrast curves would give,
//             applied to the worker's alpha. Meaningful only against a worker built
//             with -DSW_RAW_MASK=ON, which leaves the model's output as it is.
// --grey      turns all 30 pictures with one subject grey (for studying grey photos).
// --refine    also prints what subject-cut's --mask-threshold and --mask-feather do to
//             the pictures with a subject: the averages, and the share of pixels that
//             come out translucent (alpha 1..254) against the truth's.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <vips/vips8>

#include "platform/mask_curve.h"
#include "platform/pixels.h"
#include "testing/test_files.h"
#include "testing/worker_process.h"
#include "client/mask_refine.h"

namespace {

using vips::VImage;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kInteriorMargin = 4;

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

enum class Kind { kSingle, kGrey, kSeveral, kNone };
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
  }
  return "";
}

struct Picture {
  std::string name;
  Kind kind;
  std::string path;
  std::vector<uint8_t> truth;  // kWidth x kHeight alpha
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

// A kWidth x kHeight sRGB crop of background `b`, zoomed and placed by `seed`.
VImage background(int b, int seed) {
  VImage image = VImage::new_from_file(third_party(kBackgrounds[b]).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  const double cover =
      std::max(double(kWidth) / image.width(), double(kHeight) / image.height());
  image = image.resize(cover * (1.0 + 0.5 * unit(seed, 1)));
  const int left = static_cast<int>((image.width() - kWidth) * unit(seed, 2));
  const int top = static_cast<int>((image.height() - kHeight) * unit(seed, 3));
  return image.crop(left, top, kWidth, kHeight).cast(VIPS_FORMAT_UCHAR);
}

// Stamp s as sRGB with straight alpha, scaled to fit a box of `box_w` x `box_h`.
VImage stamp(int s, double box_w, double box_h) {
  VImage image = VImage::new_from_file(
                     third_party(std::string("quality/stamps/") + kSubjects[s]).c_str())
                     .colourspace(VIPS_INTERPRETATION_sRGB)
                     .cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 3) image = image.bandjoin_const({255});
  const double scale = std::min(box_w / image.width(), box_h / image.height());
  // Scale with premultiplied colour, so that colours under alpha 0 do not bleed in.
  return image.premultiply().resize(scale).unpremultiply().cast(VIPS_FORMAT_UCHAR);
}

std::vector<uint8_t> bytes_of(VImage image) {
  size_t size = 0;
  void* memory = image.write_to_memory(&size);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(memory),
                             static_cast<uint8_t*>(memory) + size);
  g_free(memory);
  return bytes;
}

// Lays `subjects` (stamp index, box fraction) over background `b` and saves the
// picture into `dir`.
Picture compose(const std::string& dir, int index, Kind kind, int b,
                const std::vector<int>& subjects) {
  Picture picture;
  picture.kind = kind;
  picture.name = std::to_string(index) + "-" + kind_name(kind);
  VImage layer =
      VImage::black(kWidth, kHeight, VImage::option()->set("bands", 4))
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
          .cast(VIPS_FORMAT_UCHAR);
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
    const std::string base = kSubjects[subjects[i]];
    picture.name +=
        "-" + base.substr(base.rfind('/') + 1, base.rfind('.') - base.rfind('/') - 1);
  }
  if (n == 0) picture.name += std::string("-") + std::to_string(b);
  picture.truth = bytes_of(layer.extract_band(3));

  VImage image = background(b, index).composite2(layer, VIPS_BLEND_MODE_OVER);
  image = image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_UCHAR);
  if (kind == Kind::kGrey)
    image = image.colourspace(VIPS_INTERPRETATION_B_W).cast(VIPS_FORMAT_UCHAR);
  picture.path = dir + "/" + picture.name + (index % 2 == 0 ? ".jpg" : ".png");
  if (index % 2 == 0)
    image.jpegsave(picture.path.c_str(), VImage::option()->set("Q", 92));
  else
    image.pngsave(picture.path.c_str());
  return picture;
}

// The labelled set; with `all_grey`, every picture with one subject in grey.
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
  return set;
}

struct Scores {
  double iou = 0;
  double error = 0;    // mean absolute alpha error, 0..1
  double opaque = -1;  // share of the true interior at 255; -1 without an interior
};

// Which pixels are at least kInteriorMargin pixels (in rows, columns or diagonals)
// from any pixel of the truth below 255 and from the picture's border.
std::vector<char> interior_of(const std::vector<uint8_t>& truth) {
  std::vector<char> rows(truth.size(), 0), out(truth.size(), 0);
  const int m = kInteriorMargin;
  for (int y = 0; y < kHeight; ++y)
    for (int x = m; x < kWidth - m; ++x) {
      bool all = true;
      for (int d = -m; d <= m && all; ++d) all = truth[y * kWidth + x + d] == 255;
      rows[y * kWidth + x] = all;
    }
  for (int y = m; y < kHeight - m; ++y)
    for (int x = 0; x < kWidth; ++x) {
      bool all = true;
      for (int d = -m; d <= m && all; ++d) all = rows[(y + d) * kWidth + x];
      out[y * kWidth + x] = all;
    }
  return out;
}

// The scores of `alpha` mapped through `lut` against the picture's truth.
Scores score(const Picture& picture, const std::vector<char>& interior,
             const uint8_t* lut) {
  int64_t both = 0, either = 0, inside = 0, opaque = 0;
  double error = 0;
  for (size_t i = 0; i < picture.truth.size(); ++i) {
    const int t = picture.truth[i];
    const int a = lut[picture.alpha[i]];
    both += t >= 128 && a >= 128;
    either += t >= 128 || a >= 128;
    error += std::abs(a - t);
    if (interior[i]) {
      ++inside;
      opaque += a == 255;
    }
  }
  Scores s;
  s.iou = either == 0 ? 1.0 : double(both) / either;
  s.error = error / 255.0 / picture.truth.size();
  if (inside > 0) s.opaque = double(opaque) / inside;
  return s;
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
    if (p.cut) {
      VImage cut = VImage::new_from_file(out.c_str());
      if (cut.width() != kWidth || cut.height() != kHeight || cut.bands() != 4) {
        std::fprintf(stderr, "quality_bench: %s: unexpected cut-out\n", out.c_str());
        std::exit(1);
      }
      p.alpha = bytes_of(cut.extract_band(3));
    }
  }
  worker.finish();
}

struct Averages {
  double iou = 0, error = 0, opaque = 0;
  int pictures = 0, interiors = 0;
};

Averages average(const std::vector<Picture>& set,
                 const std::vector<std::vector<char>>& interiors, const uint8_t* lut,
                 bool (*include)(Kind)) {
  Averages avg;
  for (size_t i = 0; i < set.size(); ++i) {
    if (!include(set[i].kind)) continue;
    Scores s = score(set[i], interiors[i], lut);
    avg.iou += s.iou;
    avg.error += s.error;
    ++avg.pictures;
    if (s.opaque >= 0) {
      avg.opaque += s.opaque;
      ++avg.interiors;
    }
  }
  if (avg.pictures > 0) avg.iou /= avg.pictures, avg.error /= avg.pictures;
  if (avg.interiors > 0) avg.opaque /= avg.interiors;
  return avg;
}

bool subject(Kind k) { return k != Kind::kNone; }
bool colour_subject(Kind k) { return k == Kind::kSingle || k == Kind::kSeveral; }
bool single(Kind k) { return k == Kind::kSingle; }
bool grey(Kind k) { return k == Kind::kGrey; }
bool several(Kind k) { return k == Kind::kSeveral; }
bool none(Kind k) { return k == Kind::kNone; }

// The share of pixels with 0 < alpha < 255, averaged over the pictures with a subject.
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

// The averages over the pictures with a subject for each threshold and feather, the
// worker's alpha refined on the host side as subject-cut refines it.
void print_refinements(const std::vector<Picture>& set,
                       const std::vector<std::vector<char>>& interiors,
                       const uint8_t* identity) {
  std::printf(
      "\n--mask-threshold / --mask-feather over the pictures with a subject\n"
      "(truth: %.4f of the pixels translucent)\n"
      "threshold feather      IoU   error  opaque  translucent\n",
      translucent_share(set, true));
  for (int threshold : {0, 16, 32, 64, 96, 127}) {
    for (int feather : {0, 2, 4}) {
      std::vector<Picture> refined = set;
      for (Picture& p : refined) {
        if (p.cut)
          subject_worker::refine_mask(p.alpha.data(), kWidth, kHeight,
                                      {threshold, feather});
      }
      Averages a = average(refined, interiors, identity, subject);
      std::printf("%9d %7d  %7.3f %7.4f %7.3f  %11.4f\n", threshold, feather, a.iou,
                  a.error, a.opaque, translucent_share(refined, false));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  std::string keep;
  bool sweep = false;
  bool all_grey = false;
  bool refine = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (arg == "--sweep") {
      sweep = true;
    } else if (arg == "--grey") {
      all_grey = true;
    } else if (arg == "--refine") {
      refine = true;
    } else {
      std::fprintf(stderr,
                   "usage: quality_bench [--keep DIR] [--sweep] [--grey] [--refine]\n");
      return 2;
    }
  }
  if (!testing_files::exists(third_party("quality/.complete"))) {
    std::fprintf(stderr, "quality_bench: run scripts/setup --quality-set first\n");
    return 1;
  }
  testing_files::TempDir temp;
  const std::string dir = keep.empty() ? temp.path() : keep;

  std::vector<Picture> set = compose_set(dir, all_grey);
  run_worker(set, dir);
  std::vector<std::vector<char>> interiors;
  for (const Picture& p : set) interiors.push_back(interior_of(p.truth));

  uint8_t identity[256];
  for (int v = 0; v < 256; ++v) identity[v] = static_cast<uint8_t>(v);

  std::printf("%-40s %7s %7s %7s  %s\n", "picture", "IoU", "error", "opaque", "reply");
  for (size_t i = 0; i < set.size(); ++i) {
    Scores s = score(set[i], interiors[i], identity);
    const char* reply = set[i].cut ? "cut-out" : set[i].no_subject ? "code 2" : "other";
    if (s.opaque >= 0)
      std::printf("%-40s %7.3f %7.4f %7.3f  %s\n", set[i].name.c_str(), s.iou, s.error,
                  s.opaque, reply);
    else
      std::printf("%-40s %7.3f %7.4f %7s  %s\n", set[i].name.c_str(), s.iou, s.error, "-",
                  reply);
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
  std::printf("\naverages (per picture)          pictures     IoU   error  opaque\n");
  const struct {
    const char* name;
    bool (*include)(Kind);
  } groups[] = {
      {"all with a subject", subject},   {"  in colour", colour_subject},
      {"  one subject, colour", single}, {"  several subjects, colour", several},
      {"  one subject, grey", grey},     {"no subject", none}};
  for (const auto& g : groups) {
    Averages a = average(set, interiors, identity, g.include);
    if (a.interiors > 0)
      std::printf("%-32s %8d %7.3f %7.4f %7.3f\n", g.name, a.pictures, a.iou, a.error,
                  a.opaque);
    else
      std::printf("%-32s %8d %7.3f %7.4f %7s\n", g.name, a.pictures, a.iou, a.error, "-");
  }
  std::printf("\nno-subject pictures answered with code 2: %d of %d (%.0f %%)\n",
              none_code2, none_count, 100.0 * none_code2 / std::max(none_count, 1));
  std::printf("subject pictures answered with a cut-out: %d of %d (%.0f %%)\n",
              subject_cut, subject_count,
              100.0 * subject_cut / std::max(subject_count, 1));

  if (refine) print_refinements(set, interiors, identity);

  if (sweep) {
    std::printf(
        "\ncurve sweep over the colour pictures with a subject (low high: IoU "
        "error opaque)\n");
    for (float low = 0.0f; low < 0.451f; low += 0.05f) {
      for (float high = 0.55f; high < 1.001f; high += 0.05f) {
        uint8_t lut[256];
        for (int v = 0; v < 256; ++v)
          lut[v] = platform::mask_byte(
              platform::mask_curve(v / 255.0f, {low, std::min(high, 1.0f)}));
        Averages a = average(set, interiors, lut, colour_subject);
        Averages g = average(set, interiors, lut, grey);
        std::printf("%.2f %.2f: %.3f %.4f %.3f   grey %.3f %.4f %.3f\n", low,
                    std::min(high, 1.0f), a.iou, a.error, a.opaque, g.iou, g.error,
                    g.opaque);
      }
    }
  }
  return 0;
}
