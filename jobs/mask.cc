#include "jobs/mask.h"

#include <cstdlib>
#include <memory>

#include "jobs/job_error.h"
#include "jobs/quantize.h"
#include "platform/file_io.h"
#include "platform/pixels.h"
#include "platform/segmentation.h"

namespace jobs {

void mask(platform::Segmentation& segmentation, const std::string& input,
          const std::string& output, int64_t w, int64_t h) {
  platform::InputFile file(input);

  int64_t pixels = 0;
  int64_t required = 0;
  if (__builtin_mul_overflow(w, h, &pixels) || __builtin_mul_overflow(pixels, 4, &required) ||
      file.size() < required)
    throw JobError(JobCode::kBadFrame);

  platform::PixelBuffer frame = platform::PixelBuffer::create(w, h, platform::PixelFormat::kBGRA8);
  if (!frame) throw JobError(JobCode::kOutOfMemory);
  file.read_rows(0, frame.data(), frame.bytes_per_row(), w * 4, h);

  auto results = segmentation.run(frame.view());

  std::unique_ptr<uint8_t, void (*)(void*)> out(
      static_cast<uint8_t*>(std::calloc(static_cast<size_t>(pixels), 1)), std::free);
  if (!out) throw JobError(JobCode::kOutOfMemory);
  if (!results.empty() && results.front()->instance_count() > 0) {
    platform::PixelBuffer soft = results.front()->scaled_mask();
    quantize(out.get(), w, h, soft.width(), soft.height(), soft.bytes_per_row(), soft.data());
  }
  platform::write_file(output, out.get(), static_cast<size_t>(pixels));
}

}  // namespace jobs
