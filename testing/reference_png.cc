#include "testing/reference_png.h"

#include <vips/vips.h>

#include <memory>
#include <string>

#include "platform/error.h"

namespace testing_png {
namespace {

std::string take_vips_error() {
  char* text = vips_error_buffer_copy();
  std::string message = text != nullptr ? text : "libvips failed";
  g_free(text);
  return message;
}

}  // namespace

platform::Bytes encode_png_libvips(platform::ConstPixelView rgba,
                                   const platform::Profile& profile, int level) {
  vips_error_clear();
  size_t bytes = static_cast<size_t>(rgba.bytes_per_row * rgba.height);
  std::unique_ptr<VipsImage, void (*)(VipsImage*)> image(
      vips_image_new_from_memory(rgba.data, bytes, static_cast<int>(rgba.width),
                                 static_cast<int>(rgba.height), 4, VIPS_FORMAT_UCHAR),
      [](VipsImage* i) { g_object_unref(i); });
  if (!image) throw platform::Error("vips", 1, take_vips_error());
  image->Type = VIPS_INTERPRETATION_sRGB;
  if (profile) {
    vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, profile.data(),
                             profile.size());
  }
  void* png = nullptr;
  size_t size = 0;
  if (vips_pngsave_buffer(image.get(), &png, &size, "compression", level, "filter",
                          VIPS_FOREIGN_PNG_FILTER_UP, nullptr) != 0)
    throw platform::Error("vips", 1, take_vips_error());
  return platform::Bytes(png, size, g_free);
}

}  // namespace testing_png
