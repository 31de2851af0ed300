#ifndef SUBJECT_WORKER_JOBS_QUANTIZE_H_
#define SUBJECT_WORKER_JOBS_QUANTIZE_H_

#include <cstdint>

namespace jobs {

// Turns a float soft mask into mask bytes. Byte (x, y) of `out`, at y x w + x, gets
// platform::mask_byte() of mask pixel (x, y), the float at y x mask_bytes_per_row +
// 4 x x from `mask`, for x below min(w, mask_width) and y below min(h, mask_height);
// no other byte is read or written and nothing is resampled.
// REQUIRES: w, h, mask_width, mask_height >= 0; out holds w x h bytes; mask holds
// mask_height rows of mask_bytes_per_row bytes with mask_width floats each.
void quantize(uint8_t* out, int64_t w, int64_t h, int64_t mask_width, int64_t mask_height,
              int64_t mask_bytes_per_row, const void* mask);

}  // namespace jobs

#endif  // SUBJECT_WORKER_JOBS_QUANTIZE_H_
