#ifndef SUBJECT_WORKER_PLATFORM_FILE_QUIRKS_H_
#define SUBJECT_WORKER_PLATFORM_FILE_QUIRKS_H_

#include <cstddef>

#include "platform/file_io.h"

namespace platform {

// What libvips 8.14 does not tell about a picture file, read from the file itself
// with the libraries made for each part. Each answers "nothing to do" when the file
// cannot be read or makes no sense; none throws.

// Whether the primary image of a HEIF/AVIF file stores its colours premultiplied by
// its alpha (libvips hands such colours on as they are, darkened).
bool heif_premultiplied(const InputFile& file);

// The EXIF orientation (1..8) of a PNG file's eXIf chunk when that chunk comes after
// the image data, where libvips does not look; 0 when there is none.
int png_late_orientation(const InputFile& file);

// Converting from an ICC profile: the rendering intent to use (0 perceptual,
// 1 relative colorimetric, 2 saturation, 3 absolute colorimetric, as both libvips
// and LittleCMS number them). Relative colorimetric when the profile has it, as
// libvips does by default; otherwise the first intent the profile has, in the order
// perceptual, saturation, absolute. libvips would replace a profile that lacks its
// intent with a generic one for the colour space. -1 when the profile can serve none.
int input_profile_intent(const void* profile, size_t size);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_FILE_QUIRKS_H_
