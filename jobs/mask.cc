/*
 * Checks a raw frame's size, loads it into a pixel buffer, segments it and writes the quantized
 * mask. The size checks come before any buffer is created, so impossible dimensions are refused
 * early.
 */
#include "jobs/mask.h"

#include "jobs/job_error.h"
#include "jobs/quantize.h"
#include "platform/file_io.h"
#include "platform/limits.h"
#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace jobs {

void mask(platform::Segmentation& segmentation, const std::string& input,
          const std::string& output, int64_t w, int64_t h) {
  platform::InputFile file(input);

  int64_t pixels = 0;
  int64_t required = 0;
  // The order matters: the file size is compared only once both products are known to fit. A 2 x 3
  // frame needs 24 bytes; a longer file is accepted.
  if (__builtin_mul_overflow(w, h, &pixels) ||
      __builtin_mul_overflow(pixels, 4, &required) || file.size() < required)
    throw JobError(JobCode::kBadFrame);

  if (pixels > platform::kMaxPixels) throw JobError(JobCode::kOutOfMemory);
  platform::PixelBuffer frame =
      platform::PixelBuffer::create(w, h, platform::PixelFormat::kBGRA8);
  if (!frame) throw JobError(JobCode::kOutOfMemory);
  file.read_rows(0, frame.data(), frame.bytes_per_row(), w * 4, h);

  auto results = segmentation.run(frame.view());

  // Packed rows let quantize step by w and the write take the pixels as one run.
  platform::PixelBuffer out = platform::PixelBuffer::create(
      w, h, platform::PixelFormat::kGrey8, platform::PixelBuffer::Rows::kPacked);
  if (!out) throw JobError(JobCode::kOutOfMemory);
  if (!results.empty() && results.front()->instance_count() > 0) {
    platform::PixelBuffer soft = results.front()->scaled_mask();
    quantize(out.data(), w, h, soft.width(), soft.height(), soft.bytes_per_row(),
             soft.data());
  }
  platform::write_file(output, out.data(), static_cast<size_t>(pixels));
}

}  // namespace jobs
