#include "serve/memory_budget.h"

#include <vips/vips.h>

#include <cstdint>
#include <string>

namespace subject_serve {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
// The model's run and what stays loaded: 12 MP and 48 MP JPEGs peak at 283 and 478 MiB,
// about 220 MiB plus 5.4 bytes a pixel.
constexpr std::uint64_t kWorkerBase = 224 * kMiB;
// Beside the two decoded copies, bytes a pixel for the mask, the cut-out's alpha and
// the resampling between them.
constexpr std::uint64_t kPerPixelBeside = 4;

void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

}  // namespace

bool start_header_reader(const char* program) {
  if (VIPS_INIT(program) != 0) return false;
  // Headers only: no pixels are kept, and libvips's warnings would land in the log.
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), drop_log,
                    nullptr);
  return true;
}

bool read_header(const std::string& path, PictureHeader& header) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access",
                                              VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return false;
  }
  header.width = vips_image_get_width(image);
  header.height = vips_image_get_height(image);
  header.bands = vips_image_get_bands(image);
  header.sample_bytes = static_cast<int>(vips_format_sizeof(vips_image_get_format(image)));
  g_object_unref(image);
  return true;
}

std::uint64_t worker_peak(const PictureHeader& header) {
  const auto pixels = static_cast<std::uint64_t>(header.width) *
                      static_cast<std::uint64_t>(header.height);
  const auto decoded = static_cast<std::uint64_t>(header.bands) *
                       static_cast<std::uint64_t>(header.sample_bytes);
  return kWorkerBase + pixels * (2 * decoded + kPerPixelBeside);
}

std::string over_budget(const PictureHeader& header, std::uint64_t budget) {
  const std::uint64_t peak = worker_peak(header);
  if (peak <= budget) return {};
  return "The picture is " + std::to_string(header.width) + " x " +
         std::to_string(header.height) + ": it would take about " +
         std::to_string((peak + kMiB - 1) / kMiB) + " MiB, more than the " +
         std::to_string(budget / kMiB) + " MiB this service gives a request.";
}

}  // namespace subject_serve
