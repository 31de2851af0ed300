#ifndef SUBJECT_WORKER_JOBS_MASK_H_
#define SUBJECT_WORKER_JOBS_MASK_H_

#include <cstdint>
#include <string>

namespace platform {
class Segmentation;
}  // namespace platform

namespace jobs {

// Turns the raw BGRA frame of w x h pixels at `input` into a raw mask of w x h bytes
// at `output` (0 background .. 255 subject; all 0 when no subject is found).
// Throws JobError kBadFrame when the file is shorter than w x h x 4 bytes or that
// size does not fit in 64 bits, kOutOfMemory when no frame buffer can be made (w or h
// not positive, or more than platform::kMaxPixels pixels), or the platform's Error from
// reading, segmentation or the write. `output` is touched only by the final write, which
// writes it in place (a failed write can leave it cut short).
void mask(platform::Segmentation& segmentation, const std::string& input,
          const std::string& output, int64_t w, int64_t h);

}  // namespace jobs

#endif  // SUBJECT_WORKER_JOBS_MASK_H_
