#ifndef SUBJECT_WORKER_PLATFORM_IMAGING_H_
#define SUBJECT_WORKER_PLATFORM_IMAGING_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bytes.h"
#include "platform/pixels.h"

namespace platform {

// A colour profile (ICC) held in memory.
class Profile {
 public:
  // The sRGB profile built into libvips. Returns a profile that tests false when it
  // cannot be loaded.
  static Profile srgb();

  explicit operator bool() const { return static_cast<bool>(blob_); }

  // The profile's bytes, alive as long as the profile; null and 0 when it is empty.
  const uint8_t* data() const;
  size_t size() const;

 private:
  std::shared_ptr<void> blob_;  // a VipsBlob
};

// The process-wide imaging context: libvips, started once, with its operation cache
// off (a file replaced at the same path always gives the new picture) and every
// message of libvips and GLib kept away from stdout and stderr.
class Context {
 public:
  // Starts libvips. Call once, before any other imaging call.
  static Context start();

  // Decodes the picture at `path`, taken literally (no loader options are read from
  // the name): the stored orientation applied, an embedded colour profile converted
  // to sRGB, 8 bits per channel, packed rows of RGB8, or RGBA8 when the file has an
  // alpha channel. Opens JPEG, PNG, WebP, GIF, TIFF and HEIF/AVIF files. Returns an
  // empty buffer when the file gives no picture: missing, not a regular file, not one
  // of those formats, beyond the limits of platform/limits.h by its header (refused
  // before any pixel is decoded), with data cut short (also a JPEG whose scan stops
  // early before an end marker), or failing anywhere while it is decoded.
  PixelBuffer open(const std::string& path) const;

  // The number of pixels that open() would decode at `path`, read from the header
  // alone; 0 when no header can be read there.
  int64_t pixels(const std::string& path) const;

  // Encodes `rgba` as a PNG, RGBA with 8 bits per channel, tagged with `profile`
  // (write_png at kPngLevel). Throws Error (domain "png") when encoding fails.
  // REQUIRES: rgba.format is kRGBA8, width and height positive.
  Bytes encode_png(ConstPixelView rgba, const Profile& profile) const;

 private:
  Context() = default;
};

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_IMAGING_H_
