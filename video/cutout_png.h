#ifndef SUBJECT_WORKER_VIDEO_CUTOUT_PNG_H_
#define SUBJECT_WORKER_VIDEO_CUTOUT_PNG_H_


#include <cstdint>
#include <string>

#include "video/frame.h"

namespace video {

// Encodes one cut-out PNG: the frame's colours where the mask is above 0, alpha = mask,
// and colour 0 where alpha is 0. Throws Error when the file cannot be written.
void write_cutout_png(const std::string& path, const Frame& frame, const uint8_t* mask);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_CUTOUT_PNG_H_
