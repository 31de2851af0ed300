/*
 * Runs one picture through open, segmentation, masking and PNG encoding, holding as few buffers at
 * once as it can. Each refusal is thrown before the output is touched.
 */
#include "jobs/cut.h"

#include "jobs/job_error.h"
#include "platform/file_io.h"
#include "platform/imaging.h"
#include "platform/segmentation.h"

namespace jobs {

std::pair<int64_t, int64_t> cut(const platform::Context& ctx,
                                const platform::Profile& srgb,
                                platform::Segmentation& segmentation,
                                const std::string& input, const std::string& output) {
  platform::PixelBuffer picture = ctx.open(input);
  if (!picture) throw JobError(JobCode::kCannotOpen);

  // Declared outside the block so that it outlives the segmentation results, which are destroyed
  // before encoding starts.
  platform::PixelBuffer cutout;
  {
    auto results = segmentation.run(picture.view());
    if (results.empty() || results.front()->instance_count() == 0)
      throw JobError(JobCode::kNoSubject);
    cutout = results.front()->masked_image();
  }
  picture = {};  // the cut-out holds all that is needed; lower the peak for encoding

  platform::Bytes png = ctx.encode_png(cutout.view(), srgb);
  platform::replace_file(output, png.data(), png.size());
  return {cutout.width(), cutout.height()};
}

}  // namespace jobs
