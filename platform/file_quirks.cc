#include "platform/file_quirks.h"

#include <lcms2.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {
namespace {

// libheif reads the file through this, by position, so that nothing is mapped or
// copied and a file that shrinks meanwhile is a read error, not a crash.
struct HeifInput {
  const InputFile* file;
  int64_t position = 0;
};

int64_t heif_position(void* input) { return static_cast<HeifInput*>(input)->position; }

int heif_read(void* data, size_t size, void* input) {
  auto* in = static_cast<HeifInput*>(input);
  try {
    in->file->read_at(in->position, data, size);
  } catch (const Error&) {
    return 1;
  }
  in->position += static_cast<int64_t>(size);
  return 0;
}

int heif_seek(int64_t position, void* input) {
  auto* in = static_cast<HeifInput*>(input);
  if (position < 0 || position > in->file->size()) return 1;
  in->position = position;
  return 0;
}

heif_reader_grow_status heif_wait(int64_t size, void* input) {
  return size <= static_cast<HeifInput*>(input)->file->size()
             ? heif_reader_grow_status_size_reached
             : heif_reader_grow_status_size_beyond_eof;
}

// A PNG's chunks are walked only this far; real files have a few hundred at most.
constexpr int kMaxPngChunks = 1 << 20;
// An eXIf chunk larger than this is not read.
constexpr uint32_t kMaxExifBytes = 1 << 20;

uint32_t big_endian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The orientation in a raw EXIF block (a TIFF header and its directories), or 0.
int exif_orientation(const std::string& tiff) {
  // libexif takes the block as a JPEG's APP1 carries it, after "Exif\0\0".
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  ExifData* exif = exif_data_new_from_data(
      reinterpret_cast<const unsigned char*>(app1.data()), app1.size());
  if (exif == nullptr) return 0;
  int orientation = 0;
  ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
  if (entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1)
    orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
  exif_data_unref(exif);
  return orientation >= 1 && orientation <= 8 ? orientation : 0;
}

}  // namespace

bool heif_premultiplied(const InputFile& file) {
  HeifInput input{&file};
  heif_reader reader{};
  reader.reader_api_version = 1;
  reader.get_position = heif_position;
  reader.read = heif_read;
  reader.seek = heif_seek;
  reader.wait_for_file_size = heif_wait;
  heif_context* context = heif_context_alloc();
  if (context == nullptr) return false;
  bool premultiplied = false;
  heif_image_handle* handle = nullptr;
  if (heif_context_read_from_reader(context, &reader, &input, nullptr).code ==
          heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    premultiplied = heif_image_handle_has_alpha_channel(handle) != 0 &&
                    heif_image_handle_is_premultiplied_alpha(handle) != 0;
    heif_image_handle_release(handle);
  }
  heif_context_free(context);
  return premultiplied;
}

int png_late_orientation(const InputFile& file) {
  try {
    bool after_data = false;
    int64_t at = 8;  // after the signature
    for (int chunk = 0; chunk < kMaxPngChunks && at + 12 <= file.size(); ++chunk) {
      uint8_t head[8];
      file.read_at(at, head, sizeof head);
      const uint32_t length = big_endian(head);
      const std::string type(reinterpret_cast<const char*>(head + 4), 4);
      if (type == "IDAT") {
        after_data = true;
      } else if (type == "IEND") {
        return 0;
      } else if (type == "eXIf" && after_data) {
        if (length > kMaxExifBytes || at + 12 + int64_t{length} > file.size()) return 0;
        std::string tiff(length, '\0');
        file.read_at(at + 8, tiff.data(), length);
        return exif_orientation(tiff);
      }
      at += 12 + int64_t{length};
    }
  } catch (const Error&) {
  }
  return 0;
}

int input_profile_intent(const void* profile, size_t size) {
  cmsHPROFILE p = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(size));
  if (p == nullptr) return -1;
  int intent = -1;
  for (int candidate : {INTENT_RELATIVE_COLORIMETRIC, INTENT_PERCEPTUAL,
                        INTENT_SATURATION, INTENT_ABSOLUTE_COLORIMETRIC}) {
    if (cmsIsIntentSupported(p, static_cast<cmsUInt32Number>(candidate),
                             LCMS_USED_AS_INPUT)) {
      intent = candidate;
      break;
    }
  }
  cmsCloseProfile(p);
  return intent;
}

}  // namespace platform
