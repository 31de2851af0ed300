#ifndef SUBJECT_WORKER_TESTING_PNG_CHECKS_H_
#define SUBJECT_WORKER_TESTING_PNG_CHECKS_H_

// Outputs read back with an independent decoder (libspng): cut-outs held against the
// photo they came from, masks against the cut-out's alpha.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_png {

// An 8-bit picture: `channels` bytes a pixel (1 grey, 3 RGB, 4 RGBA), packed rows.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  int colour_type = -1;  // as the file states it: 0 grey, 2 RGB, 6 RGBA...
  std::vector<uint8_t> pixels;
};

// Decodes the PNG at `path` to `channels` channels (1, 3 or 4). Fails on anything
// that is not a whole, valid PNG of bit depth 8.
::testing::AssertionResult decode(const std::string& path, int channels, Picture* out);

// The alpha channel of an RGBA picture.
std::vector<uint8_t> alpha_of(const Picture& rgba);

// The photo's pixels as the BGRA frame a host would send for it.
std::vector<uint8_t> bgra_frame_of(const std::string& photo);

// Whether `cutout` is an RGBA PNG of the photo's size whose colours are the photo's
// exactly where alpha is not 0, and 0 where it is, with at least 1 % of its pixels
// kept (alpha >= 128) and 10 % cleared.
::testing::AssertionResult is_cutout_of(const std::string& cutout,
                                        const std::string& photo);

// For chelsea.png (451 x 300), whose subject the model finds the same way on every
// machine: a rectangle well inside the cat is opaque in 99 % of its pixels and one far
// from it is 0 throughout. `mask` is one byte a pixel.
::testing::AssertionResult is_chelsea_mask(const std::vector<uint8_t>& mask);

}  // namespace testing_png

#endif  // SUBJECT_WORKER_TESTING_PNG_CHECKS_H_
