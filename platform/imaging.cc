#include "platform/imaging.h"

#include <vips/vips.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/file_quirks.h"
#include "platform/limits.h"
#include "platform/png.h"

namespace platform {
namespace {

// Owns one reference to a GObject (VipsImage, VipsSource, ...).
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  void reset() {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = nullptr;
  }
  T* get() const { return object_; }
  T** out() {
    reset();
    return &object_;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

using Image = Ref<VipsImage>;

// libjpeg takes a scan whose data stops early but is followed by a marker (a cut
// file that still ends in an end-of-image marker) for a mere warning and fills the
// rest of the picture with grey. Its message, "premature end of data segment" (or
// "Premature end of JPEG file"), is the only sign of it that reaches us; the harmless
// warnings of real camera files (extraneous bytes, odd scan parameters) say
// otherwise. Set from any thread that logs, read and cleared by open().
std::atomic<bool> g_data_cut_short{false};

void note_message(const char* message) {
  if (message != nullptr && std::strstr(message, "remature end") != nullptr)
    g_data_cut_short.store(true);
}

void drop_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  note_message(message);
}

GLogWriterOutput drop_structured_log(GLogLevelFlags, const GLogField* fields, gsize count,
                                     gpointer) {
  for (gsize i = 0; i < count; ++i)
    if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      note_message(static_cast<const char*>(fields[i].value));
  return G_LOG_WRITER_HANDLED;
}

// Whether the picture's header stays within the limits (platform/limits.h), so that
// nothing absurd is ever decoded or allocated.
bool within_limits(VipsImage* image) {
  const int64_t width = vips_image_get_width(image);
  const int64_t height = vips_image_get_height(image);
  const int bands = vips_image_get_bands(image);
  const auto sample =
      static_cast<int64_t>(vips_format_sizeof(vips_image_get_format(image)));
  return width > 0 && height > 0 && width * height <= kMaxPixels && bands > 0 &&
         bands <= kMaxBands && sample > 0 && sample <= kMaxSampleBytes &&
         !vips_band_format_iscomplex(vips_image_get_format(image));
}

// Replaces `image` with the result of `step`, which fills its out-parameter and
// returns 0 on success.
template <typename Step>
bool apply(Image& image, Step step) {
  Image next;
  if (step(image.get(), next.out()) != 0) return false;
  image = std::move(next);
  return true;
}

bool loaded_by(VipsImage* image, const char* loader) {
  const char* name = nullptr;
  return vips_image_get_string(image, VIPS_META_LOADER, &name) == 0 && name != nullptr &&
         std::strncmp(name, loader, std::strlen(loader)) == 0;
}

// Undoes what libvips 8.14 leaves undone in some files: colours stored premultiplied
// by alpha in HEIF/AVIF, and an orientation given after a PNG's image data.
bool repair(Image& image, const InputFile& file) {
  if (loaded_by(image.get(), "heifload") && vips_image_hasalpha(image.get()) != 0 &&
      heif_premultiplied(file)) {
    const VipsBandFormat format = vips_image_get_format(image.get());
    const double max_alpha = format == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    if (!apply(image,
               [&](VipsImage* in, VipsImage** out) {
                 return vips_unpremultiply(in, out, "max_alpha", max_alpha, nullptr);
               }) ||
        !apply(image, [&](VipsImage* in, VipsImage** out) {
          return vips_cast(in, out, format, nullptr);
        }))
      return false;
  }
  if (loaded_by(image.get(), "pngload") &&
      vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) == 0) {
    if (int orientation = png_late_orientation(file); orientation != 0) {
      if (!apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_copy(in, out, nullptr);
          }))
        return false;
      vips_image_set_int(image.get(), VIPS_META_ORIENTATION, orientation);
    }
  }
  return true;
}

// Converts the colour bands from the embedded ICC profile to 8-bit sRGB, as libvips
// does, with the intent the profile has (see input_profile_intent). Alpha stays out
// of the transform and is only brought to 8 bits, so that 16-bit alpha is scaled,
// not clipped. Returns false, with the picture as it was, when the profile cannot
// serve: the colours are then taken as they are.
bool apply_profile(Image& image) {
  const void* icc = nullptr;
  size_t icc_size = 0;
  if (vips_image_get_blob(image.get(), VIPS_META_ICC_NAME, &icc, &icc_size) != 0)
    return false;
  const int intent = input_profile_intent(icc, icc_size);
  if (intent < 0) return false;
  const int bands = vips_image_get_bands(image.get());
  const bool alpha = vips_image_hasalpha(image.get()) != 0 && bands > 1;
  Image colour, transparency;
  if (alpha) {
    if (vips_extract_band(image.get(), colour.out(), 0, "n", bands - 1, nullptr) != 0 ||
        vips_extract_band(image.get(), transparency.out(), bands - 1, nullptr) != 0)
      return false;
  } else {
    g_object_ref(image.get());
    colour = Image(image.get());
  }
  if (!apply(colour, [&](VipsImage* in, VipsImage** out) {
        return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "intent",
                                  static_cast<VipsIntent>(intent), "depth", 8, nullptr);
      }))
    return false;
  if (alpha) {
    if (vips_image_get_format(transparency.get()) == VIPS_FORMAT_USHORT &&
        !apply(transparency, [](VipsImage* in, VipsImage** out) {
          return vips_linear1(in, out, 255.0 / 65535.0, 0.5, nullptr);
        }))
      return false;
    if (vips_image_get_format(transparency.get()) != VIPS_FORMAT_UCHAR &&
        !apply(transparency, [](VipsImage* in, VipsImage** out) {
          return vips_cast_uchar(in, out, nullptr);
        }))
      return false;
    Image joined;
    if (vips_bandjoin2(colour.get(), transparency.get(), joined.out(), nullptr) != 0)
      return false;
    colour = std::move(joined);
  }
  image = std::move(colour);
  return true;
}

// Brings a decoded picture to upright 8-bit sRGB with 3 bands, or 4 with alpha.
bool normalise(Image& image, const InputFile& file) {
  if (!repair(image, file)) return false;
  // The picture is read in one pass from top to bottom: a loader left to random
  // access decodes all of it into memory of its own first, which costs a copy and
  // faults in as much memory again as the picture holds (12 MP: 36 MB more at the
  // peak, and 30-40 % of the decode time). Only a picture stored turned is needed
  // whole before it can be set upright.
  if (vips_image_get_orientation(image.get()) > 1) {
    Image whole(vips_image_copy_memory(image.get()));
    if (!whole) return false;
    image = std::move(whole);
  }
  if (!apply(image, [](VipsImage* in, VipsImage** out) {
        return vips_autorot(in, out, nullptr);
      }))
    return false;
  // A profile that cannot serve is not worth refusing the picture for: carry on with
  // the colours as they are.
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0 &&
      !apply_profile(image))
    vips_error_clear();
  if (!apply(image, [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
      }))
    return false;
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR &&
      !apply(image, [](VipsImage* in, VipsImage** out) {
        return vips_cast_uchar(in, out, nullptr);
      }))
    return false;
  int bands = vips_image_get_bands(image.get());
  bool alpha = vips_image_hasalpha(image.get()) != 0 && bands > 3;
  if (bands == 3 || (bands == 4 && alpha)) return true;
  if (bands < 3) return false;
  // More bands than colour and alpha: keep the colour and the last (alpha) band.
  Image colour;
  if (vips_extract_band(image.get(), colour.out(), 0, "n", 3, nullptr) != 0) return false;
  if (!alpha) {
    image = std::move(colour);
    return true;
  }
  Image last;
  if (vips_extract_band(image.get(), last.out(), bands - 1, nullptr) != 0) return false;
  Image joined;
  if (vips_bandjoin2(colour.get(), last.get(), joined.out(), nullptr) != 0) return false;
  image = std::move(joined);
  return true;
}

// Copies the rows that libvips has just computed into the picture, in order.
int copy_rows(VipsRegion* region, VipsRect* area, void* target) {
  auto* picture = static_cast<PixelBuffer*>(target);
  const size_t bytes = static_cast<size_t>(picture->bytes_per_row());
  for (int y = area->top; y < area->top + area->height; ++y)
    std::memcpy(picture->row(y), VIPS_REGION_ADDR(region, area->left, y), bytes);
  return 0;
}

}  // namespace

Profile Profile::srgb() {
  Profile profile;
  VipsBlob* blob = nullptr;
  if (vips_profile_load("srgb", &blob, nullptr) == 0 && blob != nullptr) {
    profile.blob_.reset(blob,
                        [](void* b) { vips_area_unref(static_cast<VipsArea*>(b)); });
  } else {
    vips_error_clear();
  }
  return profile;
}

const uint8_t* Profile::data() const {
  return blob_ ? static_cast<const uint8_t*>(static_cast<VipsArea*>(blob_.get())->data)
               : nullptr;
}

size_t Profile::size() const {
  return blob_ ? static_cast<VipsArea*>(blob_.get())->length : 0;
}

Context Context::start() {
  // GLib allows the writer to be set once, before anything is logged.
  g_log_set_writer_func(drop_structured_log, nullptr, nullptr);
  g_log_set_default_handler(drop_log, nullptr);
  VIPS_INIT("subject-worker");
  // Only the common photo formats, whose loaders libvips counts as fit for untrusted
  // input; the rest (SVG, PDF, raw, FITS, ...) could read other files or hang on odd
  // input.
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* loader :
       {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadWebp",
        "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadHeif"})
    vips_operation_block_set(loader, FALSE);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  return Context();
}

PixelBuffer Context::open(const std::string& path) const {
  vips_error_clear();
  g_data_cut_short.store(false);
  try {
    InputFile file(path);
    // An empty file holds no picture, and libvips 8.14 aborts the process on one (an
    // assertion in its source reader) instead of reporting an error.
    if (file.size() == 0) return {};
    PixelBuffer picture;
    {
      Ref<VipsSource> source(vips_source_new_from_descriptor(file.fd()));
      if (!source) return {};
      // Only the header has been read here. Read in one pass, top to bottom,
      // straight into our buffer (see normalise).
      Image image(vips_image_new_from_source(source.get(), "", "access",
                                             VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                             VIPS_FAIL_ON_ERROR, nullptr));
      if (!image || !within_limits(image.get()) || !normalise(image, file)) {
        vips_error_clear();
        return {};
      }
      const int bands = vips_image_get_bands(image.get());
      picture = PixelBuffer::create(vips_image_get_width(image.get()),
                                    vips_image_get_height(image.get()),
                                    bands == 4 ? PixelFormat::kRGBA8 : PixelFormat::kRGB8,
                                    PixelBuffer::Rows::kPacked);
      if (!picture) return {};
      if (vips_sink_disc(image.get(), copy_rows, &picture) != 0) {
        vips_error_clear();
        return {};
      }
    }
    // The decoder has been closed: any warning of its last scan has been seen.
    if (g_data_cut_short.exchange(false)) return {};
    return picture;
  } catch (const Error&) {
    return {};
  }
}

int64_t Context::pixels(const std::string& path) const {
  vips_error_clear();
  try {
    InputFile file(path);
    if (file.size() == 0) return 0;
    Ref<VipsSource> source(vips_source_new_from_descriptor(file.fd()));
    if (!source) return 0;
    Image image(vips_image_new_from_source(source.get(), "", "access",
                                           VIPS_ACCESS_SEQUENTIAL, nullptr));
    vips_error_clear();
    if (!image) return 0;
    return static_cast<int64_t>(vips_image_get_width(image.get())) *
           vips_image_get_height(image.get());
  } catch (const Error&) {
    return 0;
  }
}

Bytes Context::encode_png(ConstPixelView rgba, const Profile& profile) const {
  return write_png(rgba, profile.data(), profile.size(), "icc");
}

}  // namespace platform
