#ifndef SUBJECT_WORKER_TOOLS_MASK_OUTPUT_H_
#define SUBJECT_WORKER_TOOLS_MASK_OUTPUT_H_

// subject-cut's --mask output for photos: the cut-out's alpha as a greyscale PNG.

#include <string>

namespace subject_cut {

// Starts libvips for write_mask_png(). Call once, from main, before any thread starts.
// Returns false when libvips cannot start.
bool start_imaging(const char* argv0);

// Writes the alpha channel of the cut-out PNG at `cutout` as an 8-bit greyscale PNG at
// `output`, which is replaced only when the new file is complete. Returns an empty
// string, or what went wrong.
std::string write_mask_png(const std::string& cutout, const std::string& output);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_MASK_OUTPUT_H_
