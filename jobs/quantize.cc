#include "jobs/quantize.h"

#include <cfloat>
#include <cstring>

#include "platform/pixels.h"

// Single-precision steps must not be carried out at a wider precision.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must be evaluated as float");

namespace jobs {

void quantize(uint8_t* out, int64_t w, int64_t h, int64_t mask_width, int64_t mask_height,
              int64_t mask_bytes_per_row, const void* mask) {
  const int64_t rows = h < mask_height ? h : mask_height;
  const int64_t columns = w < mask_width ? w : mask_width;
  const auto* row = static_cast<const uint8_t*>(mask);
  for (int64_t y = 0; y < rows; ++y, row += mask_bytes_per_row, out += w) {
    for (int64_t x = 0; x < columns; ++x) {
      float s;
      std::memcpy(&s, row + 4 * x, sizeof s);  // rows need not be float-aligned
      out[x] = platform::mask_byte(s);
    }
  }
}

}  // namespace jobs
