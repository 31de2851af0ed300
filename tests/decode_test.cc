// Pictures whose files are easy to read wrongly: each is made here, in memory, with
// the libraries that write such files, then opened as the cut-out job opens it.

#include <gtest/gtest.h>
#include <lcms2.h>
#include <libheif/heif.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vips/vips8>

#include "platform/imaging.h"
#include "testing/test_files.h"

namespace {

using platform::PixelBuffer;
using platform::PixelFormat;
using testing_files::TempDir;
using testing_files::write_bytes;
using vips::VImage;

using Rgba = std::array<int, 4>;  // alpha -1: the picture has no alpha

std::string bytes_of(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// A 64 x 48 HEIF picture (HEVC or AV1) of one colour, stored with premultiplied
// alpha and marked so.
std::string premultiplied_heif(heif_compression_format format, Rgba straight) {
  const int w = 64, h = 48;
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* p = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = p + y * stride + 4 * x;
      for (int c = 0; c < 3; ++c)
        q[c] = static_cast<uint8_t>((straight[c] * straight[3] + 127) / 255);
      q[3] = static_cast<uint8_t>(straight[3]);
    }
  heif_image_set_premultiplied_alpha(image, 1);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_context_get_encoder_for_format(context, format, &encoder);
  EXPECT_NE(encoder, nullptr);
  heif_encoder_set_lossy_quality(encoder, 100);
  heif_context_encode_image(context, image, encoder, nullptr, nullptr);
  heif_encoder_release(encoder);
  heif_image_release(image);
  std::string file;
  heif_writer writer = {1, [](heif_context*, const void* data, size_t size, void* out) {
                          static_cast<std::string*>(out)->append(
                              static_cast<const char*>(data), size);
                          return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                        }};
  heif_context_write(context, &writer, &file);
  heif_context_free(context);
  return file;
}

// A CMYK -> Lab profile with only the perceptual table (A2B0): no colorimetric one.
std::string perceptual_only_cmyk_profile() {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
  // A 2-point grid: every corner of the CMYK cube gets a Lab colour of its own, far
  // from what a generic press profile would give.
  cmsUInt16Number table[16 * 3];
  for (int i = 0; i < 16; ++i) {
    const int k = i & 1, y = (i >> 1) & 1, m = (i >> 2) & 1, c = (i >> 3) & 1;
    const double lab[3] = {70.0 - 30.0 * k - 10.0 * c, -40.0 + 60.0 * m, 30.0 - 50.0 * y};
    cmsCIELab value = {lab[0], lab[1], lab[2]};
    cmsFloat2LabEncoded(&table[3 * i], &value);
  }
  // A table of type lutAtoB: curves, grid, curves (here identity curves).
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table));
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(profile, cmsSigAToB0Tag, lut);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* text = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(text, "en", "US", "perceptual only");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, text);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::string bytes(size, '\0');
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsMLUfree(text);
  cmsPipelineFree(lut);
  cmsCloseProfile(profile);
  return bytes;
}

// The sRGB colour that `profile` gives CMYK `ink` with its perceptual table.
Rgba cmyk_to_srgb(const std::string& profile, const std::array<uint8_t, 4>& ink) {
  cmsHPROFILE in = cmsOpenProfileFromMem(profile.data(), profile.size());
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8,
                                       INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
  uint8_t rgb[3] = {0, 0, 0};
  cmsDoTransform(t, ink.data(), rgb, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return {rgb[0], rgb[1], rgb[2], -1};
}

// A 40 x 32 CMYK JPEG of one ink, with `profile` embedded.
std::string cmyk_jpeg(const std::string& profile, const std::array<uint8_t, 4>& ink) {
  VImage image =
      VImage::black(40, 32, VImage::option()->set("bands", 4))
          .new_from_image(
              {double(ink[0]), double(ink[1]), double(ink[2]), double(ink[3])})
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  image.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(profile.data()),
            profile.size());
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(".jpg", &buffer, &size, VImage::option()->set("Q", 100));
  std::string file = bytes_of(buffer, size);
  g_free(buffer);
  return file;
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<char>(n >> shift));
  chunk += type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    chunk.push_back(static_cast<char>(crc >> shift));
  return chunk;
}

// A 40 x 20 PNG, red on the left and blue on the right, whose eXIf chunk (EXIF
// orientation 6: turn 90 degrees clockwise) comes after the image data, as some
// writers put it.
std::string png_with_late_exif() {
  VImage image =
      VImage::black(40, 20, VImage::option()->set("bands", 3))
          .new_from_image({255, 0, 0})
          .insert(VImage::black(20, 20).new_from_image({0, 0, 255}), 20, 0)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
          .cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(".png", &buffer, &size);
  std::string png = bytes_of(buffer, size);
  g_free(buffer);
  // Big-endian TIFF header, one IFD entry: Orientation (0x0112), SHORT, 1, value 6.
  const std::string exif(
      "MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const size_t iend = png.size() - 12;
  EXPECT_EQ(png.substr(iend + 4, 4), "IEND");
  return png.substr(0, iend) + png_chunk("eXIf", exif) + png.substr(iend);
}

// A 32 x 24 16-bit RGBA PNG of one colour, with or without an sRGB profile.
std::string png16_rgba(const std::array<int, 4>& value16, bool profile) {
  VImage image =
      VImage::black(32, 24, VImage::option()->set("bands", 4))
          .cast(VIPS_FORMAT_USHORT)
          .new_from_image({double(value16[0]), double(value16[1]), double(value16[2]),
                           double(value16[3])})
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  VipsBlob* srgb = nullptr;
  EXPECT_EQ(vips_profile_load("srgb", &srgb, nullptr), 0);
  size_t length = 0;
  const void* data = vips_blob_get(srgb, &length);
  if (profile) image.set(VIPS_META_ICC_NAME, nullptr, const_cast<void*>(data), length);
  void* buffer = nullptr;
  size_t size = 0;
  image.write_to_buffer(".png", &buffer, &size, VImage::option()->set("bitdepth", 16));
  std::string png = bytes_of(buffer, size);
  g_free(buffer);
  vips_area_unref(VIPS_AREA(srgb));
  return png;
}

class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctx_ = new platform::Context(platform::Context::start());
  }
  static platform::Context* ctx_;
  TempDir dir_;
};

platform::Context* DecodeTest::ctx_;

TEST_F(DecodeTest, TrickyFilesOpenAsTheyLook) {
  const std::array<uint8_t, 4> ink = {0, 255, 0, 0};  // magenta only
  const std::string cmyk_profile = perceptual_only_cmyk_profile();
  ASSERT_FALSE(cmyk_profile.empty());
  struct Probe {
    int64_t x, y;
    Rgba expected;
  };
  const struct {
    const char* name;
    std::function<std::string()> make;
    int64_t width, height;
    std::vector<Probe> probes;
    int tolerance;
  } cases[] = {
      // Colours come back straight, not darkened by the stored alpha.
      {"premultiplied.heic",
       [] {
         return premultiplied_heif(heif_compression_HEVC, {200, 100, 50, 128});
       },
       64,
       48,
       {{32, 24, {200, 100, 50, 128}}},
       8},
      {"premultiplied.avif",
       [] {
         return premultiplied_heif(heif_compression_AV1, {200, 100, 50, 128});
       },
       64,
       48,
       {{32, 24, {200, 100, 50, 128}}},
       8},
      // The profile's perceptual table is used, not a generic CMYK profile.
      {"perceptual-only-cmyk.jpg",
       [&] { return cmyk_jpeg(cmyk_profile, ink); },
       40,
       32,
       {{20, 16, cmyk_to_srgb(cmyk_profile, ink)}},
       3},
      // Turned upright: the red left half is now the top half.
      {"late-exif.png",
       png_with_late_exif,
       20,
       40,
       {{10, 5, {255, 0, 0, -1}}, {10, 35, {0, 0, 255, -1}}},
       0},
      // 16-bit alpha scaled to 8 bits, not clipped to 255.
      {"rgba16-profile.png",
       [] {
         return png16_rgba({32896, 16448, 8224, 32896}, true);
       },
       32,
       24,
       {{16, 12, {128, 64, 32, 128}}},
       1},
      {"rgba16.png",
       [] {
         return png16_rgba({32896, 16448, 8224, 32896}, false);
       },
       32,
       24,
       {{16, 12, {128, 64, 32, 128}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    write_bytes(path, c.make());
    PixelBuffer picture = ctx_->open(path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture.width(), c.width);
    EXPECT_EQ(picture.height(), c.height);
    for (const Probe& probe : c.probes) {
      const bool alpha = probe.expected[3] >= 0;
      ASSERT_EQ(picture.format(), alpha ? PixelFormat::kRGBA8 : PixelFormat::kRGB8);
      const uint8_t* p = picture.row(probe.y) + (alpha ? 4 : 3) * probe.x;
      for (int ch = 0; ch < (alpha ? 4 : 3); ++ch)
        EXPECT_NEAR(p[ch], probe.expected[ch], c.tolerance)
            << "channel " << ch << " at " << probe.x << "," << probe.y;
    }
  }
}

}  // namespace
