// Changes to a cut-out PNG that the worker does not make: its mask alone, or its
// background filled with a colour.

#ifndef SUBJECT_WORKER_SERVE_PNG_EDIT_H_
#define SUBJECT_WORKER_SERVE_PNG_EDIT_H_

#include <cstdint>
#include <string>

namespace subject_serve {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Reads "R,G,B" or "R,G,B,A" (each 0-255) into `colour`; false if it is not that.
bool parse_colour(const std::string& text, Colour& colour);

// The alpha channel of the RGBA PNG `cutout` as an 8-bit greyscale PNG, into `png`.
// Returns an empty string, or what went wrong.
std::string mask_png(const std::string& cutout, std::string& png);

// `cutout` (an RGBA PNG) over `background`, into `png` (RGBA). Returns an empty string,
// or what went wrong.
std::string fill_png(const std::string& cutout, Colour background, std::string& png);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_PNG_EDIT_H_
