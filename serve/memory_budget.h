// What one request may cost in memory, judged before a worker decodes anything: a
// picture by its header (read with libvips, no pixel decoded), a frame by the size
// its request gives.

#ifndef SUBJECT_WORKER_SERVE_MEMORY_BUDGET_H_
#define SUBJECT_WORKER_SERVE_MEMORY_BUDGET_H_

#include <cstdint>
#include <string>

namespace subject_serve {

// Starts libvips for reading headers; once, before any request. False if it fails.
bool start_header_reader(const char* program);

struct PictureHeader {
  std::int64_t width = 0, height = 0;
  int bands = 0;
  int sample_bytes = 0;
};

// The header of the picture at `path`, without decoding it; false when libvips reads
// none (the worker then says what it makes of the file).
bool read_header(const std::string& path, PictureHeader& header);

// A worker's peak, in bytes, for a picture or frame of that header: the model's run and
// what stays loaded, plus, for each pixel, the decoded picture twice (decoded and
// converted) and the mask and cut-out's alpha beside them. Measured peaks lie below it
// (bench/serve_memory.py; figures in docs/serve.md).
std::uint64_t worker_peak(const PictureHeader& header);

// Empty when `header` fits in `budget` bytes, or else the message that refuses it.
std::string over_budget(const PictureHeader& header, std::uint64_t budget);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_MEMORY_BUDGET_H_
