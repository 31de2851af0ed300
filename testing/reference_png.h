#ifndef SUBJECT_WORKER_TESTING_REFERENCE_PNG_H_
#define SUBJECT_WORKER_TESTING_REFERENCE_PNG_H_

#include "platform/bytes.h"
#include "platform/imaging.h"
#include "platform/pixels.h"

namespace testing_png {

// `rgba` through libvips's PNG saver (libpng and zlib at `level`, "up" filter), tagged
// with `profile`: the reference that tests and benchmarks hold the worker's own PNG
// writer against. Throws platform::Error (domain "vips").
// REQUIRES: rgba.format is kRGBA8, packed rows, width and height positive; libvips
// started (platform::Context::start()).
platform::Bytes encode_png_libvips(platform::ConstPixelView rgba,
                                   const platform::Profile& profile, int level);

}  // namespace testing_png

#endif  // SUBJECT_WORKER_TESTING_REFERENCE_PNG_H_
