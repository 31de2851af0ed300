// The plug-in inside GIMP: gimp-console runs plugin_test.scm on pictures made here from
// real photos, and the layer masks and selections that GIMP holds afterwards are
// compared byte for byte with the masks that the worker gives, through the client
// library, for the same pixels. GIMP runs once for the whole suite.

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gimp/tests/gimp_console.h"
#include "subject_worker/client.h"
#include "testing/test_files.h"

namespace {

using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::string rgba;  // R, G, B, A bytes, rows packed
};

Picture decode(const std::string& png) {
  Picture picture;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_ihdr ihdr;
  size_t size = 0;
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    throw std::runtime_error("cannot decode a test photo");
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  picture.rgba.resize(size);
  if (spng_decode_image(ctx.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
    throw std::runtime_error("cannot decode a test photo");
  return picture;
}

// A PNG of `pixels` as the PNG stores them (16-bit samples in host order, as libspng
// takes them), with `palette` (R, G, B triples) for an indexed one.
std::string encode(const Picture& shape, std::uint8_t colour_type, std::uint8_t depth,
                   const std::string& pixels, const std::string& palette = "") {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                     spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr = {shape.width, shape.height, depth, colour_type, 0, 0, 0};
  spng_set_ihdr(ctx.get(), &ihdr);
  if (!palette.empty()) {
    spng_plte plte = {};
    plte.n_entries = static_cast<std::uint32_t>(palette.size() / 3);
    for (std::uint32_t i = 0; i < plte.n_entries; ++i)
      plte.entries[i] = {static_cast<std::uint8_t>(palette[3 * i]),
                         static_cast<std::uint8_t>(palette[3 * i + 1]),
                         static_cast<std::uint8_t>(palette[3 * i + 2]), 255};
    spng_set_plte(ctx.get(), &plte);
  }
  int error = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE);
  size_t length = 0;
  void* bytes = error == 0 ? spng_get_png_buffer(ctx.get(), &length, &error) : nullptr;
  if (!bytes) throw std::runtime_error(std::string("spng: ") + spng_strerror(error));
  std::string png(static_cast<const char*>(bytes), length);
  std::free(bytes);
  return png;
}

// coffee.png in 256 colours (3 bits of red and green, 2 of blue), as an indexed PNG,
// and the pixels that GIMP shows for it.
std::pair<std::string, Picture> indexed(const Picture& photo) {
  std::string palette, indices;
  for (int i = 0; i < 256; ++i) {
    palette += static_cast<char>((i >> 5) * 255 / 7);
    palette += static_cast<char>((i >> 2 & 7) * 255 / 7);
    palette += static_cast<char>((i & 3) * 255 / 3);
  }
  Picture shown = photo;
  for (size_t p = 0; p < photo.rgba.size(); p += 4) {
    const auto c = [&](size_t k) {
      return static_cast<unsigned char>(photo.rgba[p + k]);
    };
    const int index = (c(0) >> 5) << 5 | (c(1) >> 5) << 2 | c(2) >> 6;
    indices += static_cast<char>(index);
    shown.rgba.replace(p, 3, palette, 3 * static_cast<size_t>(index), 3);
  }
  return {encode(photo, 3, 8, indices, palette), shown};
}

// The same photo with 16-bit samples (each byte v as v x 257), without alpha.
std::string sixteen_bit(const Picture& photo) {
  std::string samples;
  for (size_t p = 0; p < photo.rgba.size(); ++p) {
    if (p % 4 == 3) continue;
    const std::uint16_t v =
        static_cast<std::uint16_t>(static_cast<unsigned char>(photo.rgba[p]) * 257);
    samples.append(reinterpret_cast<const char*>(&v), 2);
  }
  return encode(photo, 2, 16, samples);
}

// The worker's mask of `picture`'s pixels, through the client library.
std::string worker_mask(subject_worker::Client& client, const TempDir& dir,
                        const Picture& picture) {
  std::string bgra = picture.rgba;
  for (size_t p = 0; p < bgra.size(); p += 4) std::swap(bgra[p], bgra[p + 2]);
  write_bytes(dir.file("frame.bgra"), bgra);
  subject_worker::Result r = client.mask(dir.file("frame.bgra"), dir.file("frame.mask"),
                                         picture.width, picture.height);
  if (!r.ok) throw std::runtime_error("the worker gave no mask: " + r.error);
  return read_bytes(dir.file("frame.mask"));
}

struct Call {
  std::string status, message;
};

Call call(const std::string& path) {
  Call c;
  std::istringstream in(read_bytes(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("status ", 0) == 0) c.status = line.substr(7);
    if (line.rfind("message ", 0) == 0) c.message = line.substr(8);
  }
  return c;
}

std::map<std::string, std::string> state(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_bytes(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos)
      values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

// Whether `stored`, a mask or selection in GIMP's own format (8 or 16 bits, or a float,
// a value), holds exactly the mask bytes `expected`: byte b as b in 8 bits, b x 257 in
// 16, b / 255 in a float.
::testing::AssertionResult holds(const std::string& stored, const std::string& expected) {
  if (expected.empty() || stored.size() % expected.size() != 0)
    return ::testing::AssertionFailure()
           << stored.size() << " bytes stored for " << expected.size() << " pixels";
  const size_t width = stored.size() / expected.size();
  if (width != 1 && width != 2 && width != 4)
    return ::testing::AssertionFailure() << width << " bytes a value";
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned b = static_cast<unsigned char>(expected[i]);
    bool same = false;
    if (width == 1) {
      same = static_cast<unsigned char>(stored[i]) == b;
    } else if (width == 2) {
      std::uint16_t v;
      std::memcpy(&v, stored.data() + 2 * i, 2);
      same = v == b * 257;
    } else {
      float v;
      std::memcpy(&v, stored.data() + 4 * i, 4);
      same = std::fabs(v * 255 - static_cast<float>(b)) < 0.01f;
    }
    if (!same && wrong++ == 0) first = i;
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << wrong << " of " << expected.size() << " pixels differ, the first at " << first
         << " (expected " << +static_cast<unsigned char>(expected[first]) << ")";
}

constexpr char kNoSubject[] = "No subject found in this layer.";
constexpr char kMaskThere[] =
    "This layer has a layer mask already. Apply or delete it first; run from the menu, "
    "Cut Out Subject offers to replace it.";

class PluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::filesystem::create_directories(dir_->file("in"));
    std::filesystem::create_directories(dir_->file("out"));
    std::filesystem::create_directories(dir_->file("gimp"));
    std::filesystem::create_directories(dir_->file("worker"));

    const char* copies[][2] = {{"chelsea.png", "rgb.png"},
                               {"camera.png", "grey.png"},
                               {"horse.png", "rgba.png"},
                               {"grass.png", "grass.png"}};
    for (const auto& copy : copies) {
      const std::string png = read_bytes(testing_files::photo(copy[0]));
      write_bytes(dir_->file(std::string("in/") + copy[1]), png);
      pictures_[copy[1]] = decode(png);
    }
    const Picture coffee = decode(read_bytes(testing_files::photo("coffee.png")));
    auto [indexed_png, indexed_shown] = indexed(coffee);
    write_bytes(dir_->file("in/indexed.png"), indexed_png);
    pictures_["indexed.png"] = indexed_shown;
    const Picture astronaut = decode(read_bytes(testing_files::photo("astronaut.png")));
    write_bytes(dir_->file("in/rgb16.png"), sixteen_bit(astronaut));
    pictures_["rgb16.png"] = astronaut;

    subject_worker::Options options;
    options.worker_path = SW_WORKER_PATH;
    subject_worker::Client client(options);
    TempDir frames;
    for (const auto& [name, picture] : pictures_)
      masks_[name] = worker_mask(client, frames, picture);

    console_ = new sw_gimp_testing::GimpConsole(dir_->file("gimp"));
    batch_ = console_->run("(sw-plugin-test \"" + dir_->file("in") + "\" \"" +
                           dir_->file("out") + "\")");
  }
  static void TearDownTestSuite() {
    delete console_;
    delete dir_;
  }

  static std::string out(const std::string& name) {
    return read_bytes(dir_->file("out/" + name));
  }

  static TempDir* dir_;
  static sw_gimp_testing::GimpConsole* console_;
  static sw_gimp_testing::Batch batch_;
  static std::map<std::string, Picture> pictures_;
  static std::map<std::string, std::string> masks_;  // the worker's, by picture
};

TempDir* PluginTest::dir_ = nullptr;
sw_gimp_testing::GimpConsole* PluginTest::console_ = nullptr;
sw_gimp_testing::Batch PluginTest::batch_;
std::map<std::string, Picture> PluginTest::pictures_;
std::map<std::string, std::string> PluginTest::masks_;

TEST_F(PluginTest, GimpRanTheScriptCleanly) {
  EXPECT_EQ(batch_.status, 0) << batch_.output;
  EXPECT_EQ(batch_.output.find("batch command experienced an execution error"),
            std::string::npos)
      << batch_.output;
  EXPECT_EQ(batch_.output.find("CRITICAL"), std::string::npos) << batch_.output;
  EXPECT_EQ(batch_.output.find("leaked"), std::string::npos) << batch_.output;
  // What GIMP says when a plug-in leaves its undo group open: its changes would not be
  // one undo step then.
  EXPECT_EQ(batch_.output.find("undo in inconsistent state"), std::string::npos)
      << batch_.output;
}

TEST_F(PluginTest, CutOutAddsTheWorkersMaskAndKeepsThePixels) {
  EXPECT_EQ(call(dir_->file("out/rgb.call")).status, "success");
  auto after = state(dir_->file("out/rgb.state"));
  EXPECT_EQ(after["mask"], "1");
  EXPECT_EQ(after["alpha"], "1");
  EXPECT_EQ(after["undo"], "1") << "the image's undo is left enabled";
  EXPECT_TRUE(holds(out("rgb.mask"), masks_["rgb.png"]));
  // An alpha channel was added, fully opaque, and no pixel changed.
  EXPECT_TRUE(out("rgb.pixels") == pictures_["rgb.png"].rgba);
  const std::string& mask = masks_["rgb.png"];
  EXPECT_GT(
      std::count_if(mask.begin(), mask.end(), [](char v) { return v != 0 && v != -1; }),
      1000)
      << "the mask is graded";
}

TEST_F(PluginTest, EveryKindOfLayer) {
  struct Case {
    const char* name;
    const char* picture;
    const char* format;  // the layer mask's
  };
  const Case cases[] = {
      {"grey-float", "grey.png", "Y float"},  // grey, in 32-bit floating point
      {"indexed", "indexed.png", "Y u8"},
      {"rgb16", "rgb16.png", "Y u16"},
      {"offset", "rgba.png", "Y u8"},  // with alpha (and see LayerOffsetsAreKept)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(dir_->file(std::string("out/") + c.name + ".call")).status, "success");
    auto after = state(dir_->file(std::string("out/") + c.name + ".state"));
    EXPECT_EQ(after["mask"], "1");
    EXPECT_EQ(after["alpha"], "1");
    EXPECT_EQ(after["format"], c.format);
    EXPECT_TRUE(holds(out(std::string(c.name) + ".mask"), masks_[c.picture]));
  }
}

TEST_F(PluginTest, SelectionIsTheSameMask) {
  for (const char* name : {"rgb-select", "rgb16-select"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(dir_->file(std::string("out/") + name + ".call")).status, "success");
    auto after = state(dir_->file(std::string("out/") + name + ".state"));
    EXPECT_EQ(after["selection"], "1");
    EXPECT_EQ(after["undo"], "1") << "the image's undo is left enabled";
  }
  EXPECT_TRUE(holds(out("rgb-select.selection"), masks_["rgb.png"]));
  EXPECT_TRUE(holds(out("rgb16-select.selection"), masks_["rgb16.png"]));
}

TEST_F(PluginTest, LayerOffsetsAreKept) {
  // The 400 x 328 layer lies at (-60, 250) on a 700 x 500 canvas: its columns 60 to 399
  // and rows 0 to 249 are on the canvas; the selection holds nothing elsewhere. Its
  // layer mask covers the whole layer (EveryKindOfLayer).
  const std::string& mask = masks_["rgba.png"];
  std::string expected(700 * 500, '\0');
  for (int y = 250; y < 500; ++y)
    expected.replace(static_cast<size_t>(y) * 700, 340, mask,
                     static_cast<size_t>(y - 250) * 400 + 60, 340);
  EXPECT_EQ(call(dir_->file("out/offset-select.call")).status, "success");
  EXPECT_TRUE(holds(out("offset-select.selection"), expected));
}

TEST_F(PluginTest, NoSubjectAddsNothing) {
  ASSERT_EQ(masks_["grass.png"], std::string(512 * 512, '\0'));
  for (const char* name : {"grass", "grass-select"}) {
    SCOPED_TRACE(name);
    Call c = call(dir_->file(std::string("out/") + name + ".call"));
    EXPECT_EQ(c.status, "execution-error");
    EXPECT_EQ(c.message, kNoSubject);
    auto after = state(dir_->file(std::string("out/") + name + ".state"));
    EXPECT_EQ(after["mask"], "0");
    EXPECT_EQ(after["alpha"], "0");
  }
  EXPECT_TRUE(out("grass-select.selection") == out("grass-before.selection"));
}

TEST_F(PluginTest, ReplacingALayerMaskIsAskedFirst) {
  // The layer had a white layer mask and no alpha; the probe's stand-in answered.
  struct Case {
    const char* name;
    const char* status;
    const char* asked;
    bool replaced;
  };
  const Case cases[] = {
      {"ask-keep", "cancel", "1", false},
      {"ask-script", "execution-error", "0", false},  // answer "replace", never asked
      {"ask-replace", "success", "1", true},
      {"ask-nothing", "success", "0", true},  // no layer mask there before
  };
  const std::string white(masks_["rgb.png"].size(), '\xff');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string("out/") + c.name;
    auto called = state(dir_->file(prefix + ".call"));
    EXPECT_EQ(called["status"], c.status);
    EXPECT_EQ(called["asked"], c.asked);
    auto after = state(dir_->file(prefix + ".state"));
    EXPECT_EQ(after["mask"], "1");
    EXPECT_EQ(after["alpha"], c.replaced ? "1" : "0");
    EXPECT_TRUE(holds(out(std::string(c.name) + ".mask"),
                      c.replaced ? masks_["rgb.png"] : white));
  }
  EXPECT_EQ(call(dir_->file("out/ask-script.call")).message, kMaskThere);
  EXPECT_TRUE(out("ask-keep.pixels") == pictures_["rgb.png"].rgba);
}

TEST_F(PluginTest, RefusalsChangeNothing) {
  // A layer mask already there: a script gets an error, and so does an interactive
  // call with no display to ask on.
  for (const char* name : {"rgb-again", "rgb-again-interactive"}) {
    SCOPED_TRACE(name);
    Call again = call(dir_->file(std::string("out/") + name + ".call"));
    EXPECT_EQ(again.status, "execution-error");
    EXPECT_EQ(again.message, kMaskThere);
  }
  EXPECT_TRUE(holds(out("rgb-again.mask"), masks_["rgb.png"]));

  Call large = call(dir_->file("out/large.call"));
  EXPECT_EQ(large.status, "execution-error");
  EXPECT_EQ(large.message,
            "This layer is too large for subject-worker: 20000 x 14000 pixels, where it "
            "takes at most 268,402,689 (16383 x 16383).");
  auto after = state(dir_->file("out/large.state"));
  EXPECT_EQ(after["mask"], "0");
  EXPECT_EQ(after["alpha"], "0");
}

#ifdef SW_GIMP3
TEST_F(PluginTest, SeveralSelectedLayersEachGetTheirOwnMask) {
  // rgb.png's layer with rgba.png's above it at (300, 100), both selected.
  EXPECT_EQ(call(dir_->file("out/two.call")).status, "success");
  EXPECT_TRUE(holds(out("two.mask"), masks_["rgb.png"]));
  EXPECT_TRUE(holds(out("two-second.mask"), masks_["rgba.png"]));

  // The selection holds both subjects, the higher value where they overlap, on the
  // canvas (rgb.png's size) only.
  const Picture& canvas = pictures_["rgb.png"];
  const Picture& above = pictures_["rgba.png"];
  std::string expected = masks_["rgb.png"];
  const std::string& second = masks_["rgba.png"];
  for (std::uint32_t y = 0; y < above.height && y + 100 < canvas.height; ++y)
    for (std::uint32_t x = 0; x < above.width && x + 300 < canvas.width; ++x) {
      char& value = expected[(y + 100) * canvas.width + x + 300];
      value = static_cast<char>(
          std::max(static_cast<unsigned char>(value),
                   static_cast<unsigned char>(second[y * above.width + x])));
    }
  EXPECT_EQ(call(dir_->file("out/two-select.call")).status, "success");
  EXPECT_TRUE(holds(out("two-select.selection"), expected));
}
#endif

TEST_F(PluginTest, TemporaryFoldersAreGone) {
  // GIMP keeps a folder of its own there; the plug-in's are gone, on every path above.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(console_->tmp()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"gimp"});
}

// The README's route from a build tree: `cmake --install` into a prefix, the prefix
// moved elsewhere, and the plug-in linked into GIMP's folder as docs/gimp.md says. It
// finds the worker of its own install, with nothing on PATH and nothing at the
// configured path. A copy taken out of the install says what it tried and what to do.
TEST(InstalledPluginTest, FindsItsWorkerWhereverTheInstallWent) {
  ASSERT_FALSE(std::filesystem::exists(SW_INSTALLED_WORKER))
      << "a worker is installed at the configured path; this test needs none there";
  TempDir dir;
  const std::string install = "cmake --install '" SW_BUILD_DIR "' --prefix '" +
                              dir.file("installed") + "' >'" + dir.file("install.log") +
                              "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << read_bytes(dir.file("install.log"));
  std::filesystem::rename(dir.file("installed"), dir.file("moved"));
  const std::string plugin =
      dir.file("moved/" SW_GIMP_PLUGIN_DIR "/subject-worker-gimp");
  std::filesystem::create_directories(dir.file("copy"));
  std::filesystem::copy_file(plugin, dir.file("copy/subject-worker-gimp"));
  std::filesystem::create_directories(dir.file("in"));
  write_bytes(dir.file("in/rgb.png"), read_bytes(testing_files::photo("chelsea.png")));

  struct Case {
    const char* name;
    std::string plugin;
    const char* status;
    std::string message;
  } cases[] = {
      {"linked from the moved install", plugin, "success", ""},
      {"copied out of it", dir.file("copy/subject-worker-gimp"), "execution-error",
       "Cannot find subject-worker: it is not beside this plug-in (in " +
           dir.file("copy/") + "), nor at " SW_INSTALLED_WORKER
           ", nor on PATH. A plug-in copied out of its install cannot tell where the "
           "worker is: link it into GIMP's plug-in folder (ln -s) instead of copying "
           "it, or put subject-worker on PATH."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir.file(std::string("gimp-") + c.name[0]);
    const std::string out = dir.file(std::string("out-") + c.name[0]);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(out);
    sw_gimp_testing::GimpConsole console(root, c.plugin);
    const sw_gimp_testing::Batch batch = console.run(
        "(let* ((image (sw-load \"" + dir.file("in") + "\" \"rgb.png\")) "
        "(layer (sw-layer image))) (sw-cut-out \"" + out + "\" \"cut\" image layer))");
    EXPECT_EQ(batch.status, 0) << batch.output;
    const Call got = call(out + "/cut.call");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(state(out + "/cut.state")["mask"], c.message.empty() ? "1" : "0");
  }
}

}  // namespace
