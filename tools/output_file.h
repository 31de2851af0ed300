#ifndef SUBJECT_WORKER_TOOLS_OUTPUT_FILE_H_
#define SUBJECT_WORKER_TOOLS_OUTPUT_FILE_H_

// subject-cut's outputs for photos beyond the worker's own cut-out PNG: another format,
// a background colour, the mask alone, a harder or softer mask. The worker writes its
// cut-out to a temporary file; this turns it into the output.

#include <cstdint>
#include <string>

#include "tools/cut_plan.h"
#include "client/mask_refine.h"

namespace subject_cut {

struct Look {
  Format format = Format::kPng;
  bool mask = false;             // the mask alone, greyscale
  std::int32_t background = -1;  // 0xRRGGBB, or -1 for transparency
  subject_worker::MaskRefinement refine;

  // Whether the worker's cut-out PNG is the output as it is.
  bool is_workers_own() const {
    return format == Format::kPng && !mask && background < 0 && refine.empty();
  }
};

// Starts libvips for write_output(). Call once, from main, before any thread starts.
// Returns false when libvips cannot start.
bool start_imaging(const char* argv0);

// Writes the cut-out PNG at `cutout` to `path` as `look` asks: PNG (RGBA, RGB over a
// background, grey for a mask), lossless WebP (with alpha unless over a background),
// or JPEG (quality 92, over the background). Where the refined alpha is 0 the colour
// bytes are 0. `path` is written as given (the caller stages it). Returns an empty
// string, or what went wrong.
std::string write_output(const std::string& cutout, const std::string& path,
                         const Look& look);

// "#rrggbb", "#rgb", "rrggbb" or a name (white, black, grey/gray, red, green, blue,
// yellow, magenta, cyan) as 0xRRGGBB; throws UsageError.
std::int32_t parse_colour(const std::string& text);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_OUTPUT_FILE_H_
