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

// Both read the RGBA PNG at `cutout` (8 bits a sample, not interlaced: what the worker
// writes) and write a new PNG at `out`, row by row, so that they hold a few rows
// whatever the picture's size. Each returns an empty string, or what went wrong.

// The cut-out's alpha channel as an 8-bit greyscale PNG.
std::string mask_png(const std::string& cutout, const std::string& out);

// The cut-out over `background`, as RGBA, its translucent edge in the subject's own
// colour (picture::RowForeground): it reads the cut-out twice and holds, besides the
// rows, the estimate's planes of at most 512 pixels a side (about 21 MiB).
std::string fill_png(const std::string& cutout, Colour background, const std::string& out);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_PNG_EDIT_H_
