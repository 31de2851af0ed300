#include "jobs/cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/imaging.h"
#include "platform/pixels.h"
#include "testing/caught_error.h"
#include "testing/fake_segmentation.h"
#include "testing/png_checks.h"
#include "testing/test_files.h"

namespace {

using testing_errors::catch_error;
using testing_errors::expect_job_error;
using testing_errors::expect_same_error;
using testing_fake::FakeSegmentation;
using testing_fake::packed_pixels;
using testing_files::read_bytes;
using testing_files::write_bytes;

constexpr char kCannotOpen[] = "Could not open this image.";
constexpr char kNoSubject[] = "No subject found in this photo.";
constexpr char kOldOutput[] = "an older picture that must stay as it is";

// libvips may be started only once in a process.
const platform::Context& ctx() {
  static const platform::Context context = platform::Context::start();
  return context;
}

const platform::Profile& srgb() {
  static const platform::Profile profile = (ctx(), platform::Profile::srgb());
  return profile;
}

// Packed RGBA8 pixels, width x height, as a buffer.
platform::PixelBuffer rgba(int64_t width, int64_t height, const std::string& pixels) {
  return testing_fake::make_buffer(platform::PixelFormat::kRGBA8, width, height,
                                   width * 4, pixels, 0);
}

std::string png_of(const platform::PixelBuffer& picture) {
  platform::Bytes png = ctx().encode_png(picture.view(), srgb());
  return std::string(reinterpret_cast<const char*>(png.data()), png.size());
}

// A 3 x 2 picture, every byte different, alpha opaque or nearly so.
const std::string kPicture = std::string(
    "\x10\x20\x30\xff\x11\x21\x31\xfe\x12\x22\x32\xfd"
    "\x13\x23\x33\xfc\x14\x24\x34\xfb\x15\x25\x35\xfa",
    24);
// Its cut-out: the middle column is the subject (one pixel of it half transparent),
// everything else fully transparent with colour 0.
const std::string kCutout = std::string(
    "\x00\x00\x00\x00\x11\x21\x31\xfe\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x14\x24\x34\x80\x00\x00\x00\x00",
    24);

class CutJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srgb());
    write_bytes(in(), png_of(rgba(3, 2, kPicture)));
  }

  std::string in() const { return dir_.file("photo.png"); }
  std::string out() const { return dir_.file("cutout.png"); }

  std::pair<int64_t, int64_t> cut(const std::string& input, const std::string& output) {
    return jobs::cut(ctx(), srgb(), fake_, input, output);
  }

  testing_files::TempDir dir_;
  FakeSegmentation fake_;
};

TEST_F(CutJobTest, WritesMaskedImageAsPngOfThePicture) {
  fake_.add_observation(2).set_masked_image(rgba(3, 2, kCutout));
  write_bytes(out(), std::string(100000, 'x'));  // longer than the new PNG

  const std::pair<int64_t, int64_t> size = cut(in(), out());

  EXPECT_EQ(size, std::make_pair(int64_t{3}, int64_t{2}));
  // The segmentation saw the decoded picture.
  const testing_fake::Received& got = fake_.received();
  ASSERT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(got.width, 3);
  EXPECT_EQ(got.height, 2);
  EXPECT_EQ(got.format, platform::PixelFormat::kRGBA8);
  ASSERT_GE(got.bytes_per_row, 12);
  std::string seen;
  for (const std::string& row : got.rows) seen += row.substr(0, 12);
  EXPECT_EQ(seen, kPicture);
  // The file is the cut-out's PNG and nothing else, and decodes to the cut-out.
  EXPECT_EQ(read_bytes(out()), png_of(rgba(3, 2, kCutout)));
  platform::PixelBuffer written = ctx().open(out());
  ASSERT_TRUE(written);
  EXPECT_EQ(written.format(), platform::PixelFormat::kRGBA8);
  EXPECT_EQ(written.width(), 3);
  EXPECT_EQ(written.height(), 2);
  EXPECT_EQ(packed_pixels(written.view()), kCutout);
  EXPECT_EQ(fake_.masked_image_calls(), 1);
}

TEST_F(CutJobTest, PhotoWithoutAlphaReachesTheSegmentationAsDecoded) {
  const std::string photo = testing_files::photo("chelsea.png");
  platform::PixelBuffer decoded = ctx().open(photo);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded.format(), platform::PixelFormat::kRGB8);
  const int64_t w = decoded.width(), h = decoded.height();
  // A cut-out of the photo's size: the left half kept, the right half transparent.
  std::string cutout;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* p = decoded.row(y) + 3 * x;
      if (x < w / 2)
        cutout += std::string{static_cast<char>(p[0]), static_cast<char>(p[1]),
                              static_cast<char>(p[2]), '\xff'};
      else
        cutout += std::string(4, '\0');
    }
  }
  fake_.add_observation(1).set_masked_image(rgba(w, h, cutout));

  EXPECT_EQ(cut(photo, out()), std::make_pair(w, h));

  EXPECT_EQ(fake_.received().format, platform::PixelFormat::kRGB8);
  EXPECT_EQ(fake_.received().width, w);
  EXPECT_EQ(fake_.received().height, h);
  std::string seen;
  for (const std::string& row : fake_.received().rows)
    seen += row.substr(0, static_cast<size_t>(w * 3));
  EXPECT_EQ(seen, packed_pixels(decoded.view()));
  // The pixels as another decoder (libspng) reads the file, so that a fault shared by
  // the job and this test's own decoding (a channel swap, a turn) still shows.
  testing_png::Picture independent;
  ASSERT_TRUE(testing_png::decode(photo, 3, &independent));
  EXPECT_TRUE(seen == std::string(independent.pixels.begin(), independent.pixels.end()));
  platform::PixelBuffer written = ctx().open(out());
  ASSERT_TRUE(written);
  EXPECT_EQ(packed_pixels(written.view()), cutout);
  testing_png::Picture written_independently;
  ASSERT_TRUE(testing_png::decode(out(), 4, &written_independently));
  EXPECT_TRUE(std::string(written_independently.pixels.begin(),
                          written_independently.pixels.end()) == cutout);
}

// The input path is a file name and nothing else: libvips would read "[...]" at the
// end of a name as loader options and open the file before it.
TEST_F(CutJobTest, TakesTheInputPathLiterally) {
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  const std::string with_options = in() + "[page=0]";
  expect_job_error(catch_error([&] { cut(with_options, out()); }), 1, kCannotOpen);
  EXPECT_EQ(fake_.run_calls(), 0);

  const std::string odd_name = dir_.file("odd.png[shrink=2]");
  write_bytes(odd_name, read_bytes(in()));
  EXPECT_EQ(cut(odd_name, out()), std::make_pair(int64_t{3}, int64_t{2}));
}

TEST_F(CutJobTest, OutputMayBeTheInput) {
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));

  EXPECT_EQ(cut(in(), in()), std::make_pair(int64_t{3}, int64_t{2}));

  EXPECT_EQ(read_bytes(in()), png_of(rgba(3, 2, kCutout)));
}

// --- inputs that give no picture ---------------------------------------------------

struct UnopenableCase {
  const char* name;
  const char* file_name;
  enum { kMissing, kFolder, kContents, kTruncatedPng } kind;
  std::string contents;  // for kContents
};

void PrintTo(const UnopenableCase& c, std::ostream* out) { *out << c.name; }

class CutUnopenableTest : public CutJobTest,
                          public testing::WithParamInterface<UnopenableCase> {};

TEST_P(CutUnopenableTest, RefusesBeforeSegmenting) {
  const UnopenableCase& c = GetParam();
  const std::string input = dir_.file(c.file_name);
  if (c.kind == UnopenableCase::kFolder) std::filesystem::create_directory(input);
  if (c.kind == UnopenableCase::kContents) write_bytes(input, c.contents);
  if (c.kind == UnopenableCase::kTruncatedPng) {
    const std::string png = png_of(rgba(3, 2, kPicture));
    write_bytes(input, png.substr(0, png.size() / 2));
  }
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { cut(input, out()); });

  expect_job_error(caught, 1, kCannotOpen);
  EXPECT_EQ(fake_.run_calls(), 0);
  EXPECT_EQ(read_bytes(out()), kOldOutput);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CutUnopenableTest,
    testing::Values(
        UnopenableCase{"missing", "missing.png", UnopenableCase::kMissing, ""},
        UnopenableCase{"folder", "folder.jpg", UnopenableCase::kFolder, ""},
        UnopenableCase{"text_named_jpg", "notes.jpg", UnopenableCase::kContents,
                       "this is not a picture\n"},
        UnopenableCase{"empty_file", "empty.png", UnopenableCase::kContents, ""},
        // Pictures in formats outside the photo loaders.
        UnopenableCase{
            "svg", "drawing.svg", UnopenableCase::kContents,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3\" height=\"2\">"
            "<rect width=\"3\" height=\"2\" fill=\"red\"/></svg>\n"},
        UnopenableCase{"ppm", "plain.ppm", UnopenableCase::kContents,
                       "P3\n3 2\n255\n1 2 3 4 5 6 7 8 9\n1 2 3 4 5 6 7 8 9\n"},
        UnopenableCase{"truncated_png", "cut-short.png", UnopenableCase::kTruncatedPng,
                       ""}),
    [](const testing::TestParamInfo<UnopenableCase>& info) { return info.param.name; });

// --- no subject
// -------------------------------------------------------------------------

struct NoSubjectCase {
  const char* name;
  std::vector<int64_t> instances;  // one entry per observation, first first
};

void PrintTo(const NoSubjectCase& c, std::ostream* out) { *out << c.name; }

class CutNoSubjectTest : public CutJobTest,
                         public testing::WithParamInterface<NoSubjectCase> {};

TEST_P(CutNoSubjectTest, RefusesAndLeavesOutputAlone) {
  for (int64_t count : GetParam().instances)
    fake_.add_observation(count).set_masked_image(rgba(3, 2, kCutout));
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { cut(in(), out()); });

  expect_job_error(caught, 2, kNoSubject);
  EXPECT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(fake_.masked_image_calls(), 0);
  EXPECT_EQ(read_bytes(out()), kOldOutput);
}

INSTANTIATE_TEST_SUITE_P(
    NoSubject, CutNoSubjectTest,
    testing::Values(NoSubjectCase{"no_observations", {}},
                    NoSubjectCase{"no_instances", {0}},
                    NoSubjectCase{"only_a_later_observation_has_instances", {0, 1}}),
    [](const testing::TestParamInfo<NoSubjectCase>& info) { return info.param.name; });

// --- errors
// -----------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  bool run_fails;
  platform::Error expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class CutFailureTest : public CutJobTest,
                       public testing::WithParamInterface<FailureCase> {};

TEST_P(CutFailureTest, PassesPlatformErrorOnAndLeavesOutputAlone) {
  const FailureCase& c = GetParam();
  if (c.run_fails) fake_.fail_run();
  fake_.add_observation(1).fail_masked_image();
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { cut(in(), out()); });

  expect_same_error(caught, c.expected);
  EXPECT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(read_bytes(out()), kOldOutput);
}

TEST_P(CutFailureTest, LeavesMissingOutputMissing) {
  const FailureCase& c = GetParam();
  if (c.run_fails) fake_.fail_run();
  fake_.add_observation(1).fail_masked_image();

  auto caught = catch_error([&] { cut(in(), out()); });

  expect_same_error(caught, c.expected);
  EXPECT_FALSE(testing_files::exists(out()));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CutFailureTest,
    testing::Values(FailureCase{"run", true, testing_fake::run_error()},
                    FailureCase{"masked_image", false,
                                testing_fake::masked_image_error()}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(CutJobTest, OutputFolderMissingSegmentsThenPassesWriteErrorOn) {
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  const std::string folder = dir_.file("no-such-folder");

  auto caught = catch_error([&] { cut(in(), folder + "/cutout.png"); });

  EXPECT_TRUE(caught.thrown && !caught.job_error) << caught;
  EXPECT_EQ(caught.domain, "posix") << caught;
  EXPECT_EQ(caught.code, ENOENT) << caught;
  EXPECT_EQ(fake_.run_calls(), 1);
  EXPECT_EQ(fake_.masked_image_calls(), 1);
  EXPECT_FALSE(testing_files::exists(folder));
}

// --- JPEG files cut short, and JPEGs with harmless warnings --------------------------

// The offset of the first marker of `type` in a JPEG's header, or npos.
size_t marker_at(const std::string& jpeg, unsigned char type) {
  size_t at = 2;  // past SOI
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xff) {
    if (static_cast<unsigned char>(jpeg[at + 1]) == type) return at;
    at += 2 + (static_cast<unsigned char>(jpeg[at + 2]) << 8 |
               static_cast<unsigned char>(jpeg[at + 3]));
  }
  return std::string::npos;
}

const std::string kEndMarker = "\xff\xd9";

struct JpegCase {
  const char* name;
  std::string (*make)(const std::string& photo);  // from the baseline test photo
  bool opens;
};

void PrintTo(const JpegCase& c, std::ostream* out) { *out << c.name; }

class CutJpegTest : public CutJobTest, public testing::WithParamInterface<JpegCase> {};

TEST_P(CutJpegTest, OpensWholeFilesAndRefusesCutOnes) {
  const JpegCase& c = GetParam();
  const std::string photo = read_bytes(testing_files::photo("rocket.jpg"));
  ASSERT_NE(marker_at(photo, 0xda), std::string::npos);
  const std::string input = dir_.file("photo.jpg");
  write_bytes(input, c.make(photo));
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  write_bytes(out(), kOldOutput);

  auto caught = catch_error([&] { cut(input, out()); });

  if (c.opens) {
    EXPECT_FALSE(caught.thrown) << caught;
    EXPECT_EQ(fake_.run_calls(), 1);
  } else {
    expect_job_error(caught, 1, kCannotOpen);
    EXPECT_EQ(fake_.run_calls(), 0);
    EXPECT_EQ(read_bytes(out()), kOldOutput);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jpegs, CutJpegTest,
    testing::Values(
        JpegCase{"whole", [](const std::string& p) { return p; }, true},
        // Bytes that cameras leave before a marker: libjpeg warns and goes on.
        JpegCase{"extraneous_bytes_before_a_marker",
                 [](const std::string& p) {
                   const size_t second = 2 + 2 +
                                         (static_cast<unsigned char>(p[4]) << 8 |
                                          static_cast<unsigned char>(p[5]));
                   return p.substr(0, second) + std::string(3, '\0') + p.substr(second);
                 },
                 true},
        // A scan header with a spectral end other than 63 in a baseline file.
        JpegCase{"odd_scan_parameters",
                 [](const std::string& p) {
                   std::string q = p;
                   const size_t sos = marker_at(p, 0xda);
                   const size_t components = static_cast<unsigned char>(p[sos + 4]);
                   q[sos + 5 + 2 * components + 1] = 0x3e;
                   return q;
                 },
                 true},
        JpegCase{"bytes_after_the_end_marker",
                 [](const std::string& p) { return p + std::string(100, '\0'); }, true},
        JpegCase{"cut_in_the_header",
                 [](const std::string& p) { return p.substr(0, marker_at(p, 0xda)); },
                 false},
        JpegCase{"cut_at_half",
                 [](const std::string& p) { return p.substr(0, p.size() / 2); }, false},
        JpegCase{
            "cut_at_a_third_then_end_marker",
            [](const std::string& p) { return p.substr(0, p.size() / 3) + kEndMarker; },
            false},
        JpegCase{"cut_at_nine_tenths_then_end_marker",
                 [](const std::string& p) {
                   return p.substr(0, p.size() * 9 / 10) + kEndMarker;
                 },
                 false},
        JpegCase{
            "last_hundred_bytes_of_the_scan_missing",
            [](const std::string& p) { return p.substr(0, p.size() - 102) + kEndMarker; },
            false}),
    [](const testing::TestParamInfo<JpegCase>& info) { return info.param.name; });

// --- where the cut-out goes ---------------------------------------------------------

TEST_F(CutJobTest, LinkAtTheOutputStaysAndItsTargetReceivesTheCutout) {
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  std::filesystem::create_directory(dir_.file("real"));
  write_bytes(dir_.file("real/old.png"), kOldOutput);
  std::filesystem::create_symlink("real/old.png", out());
  // A link whose target is not there yet, through a second link.
  std::filesystem::create_symlink("real/new.png", dir_.file("dangling"));
  std::filesystem::create_symlink("dangling", dir_.file("chain.png"));

  cut(in(), out());
  cut(in(), dir_.file("chain.png"));

  const std::string expected = png_of(rgba(3, 2, kCutout));
  EXPECT_TRUE(std::filesystem::is_symlink(out()));
  EXPECT_EQ(read_bytes(dir_.file("real/old.png")), expected);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("chain.png")));
  EXPECT_EQ(read_bytes(dir_.file("real/new.png")), expected);
  // Nothing else was left behind in either folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    names.push_back(entry.path().lexically_relative(dir_.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"chain.png", "cutout.png", "dangling", "photo.png",
                                      "real", "real/new.png", "real/old.png"}));
}

TEST_F(CutJobTest, ReplacedOutputKeepsItsPermissions) {
  fake_.add_observation(1).set_masked_image(rgba(3, 2, kCutout));
  write_bytes(out(), kOldOutput);
  std::filesystem::permissions(out(), std::filesystem::perms(0640));

  cut(in(), out());

  EXPECT_EQ(std::filesystem::status(out()).permissions(), std::filesystem::perms(0640));
}

}  // namespace
