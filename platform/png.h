#ifndef SUBJECT_WORKER_PLATFORM_PNG_H_
#define SUBJECT_WORKER_PLATFORM_PNG_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/pixels.h"

namespace platform {

// The deflate level the worker writes its PNGs at: measured on 12 MP cut-outs
// (studies/png_encoders.cc), the fastest level whose files stay within 15 % of zlib's
// level 6.
constexpr int kPngLevel = 1;

// Encodes `rgba` as a PNG: colour type 6 (RGBA), 8 bits per channel, not interlaced,
// every row with the "up" filter, the pixels in one zlib stream compressed by
// libdeflate at `level` (0..12). When `icc` is not empty, an iCCP chunk named
// `icc_name` carries it. Throws Error (domain "png") when memory is short or the
// picture is too large for a PNG.
// REQUIRES: rgba.format is kRGBA8, width and height positive.
Bytes write_png(ConstPixelView rgba, const uint8_t* icc, size_t icc_size,
                const std::string& icc_name, int level = kPngLevel);

}  // namespace platform

#endif  // SUBJECT_WORKER_PLATFORM_PNG_H_
