#ifndef SUBJECT_WORKER_JOBS_CUT_H_
#define SUBJECT_WORKER_JOBS_CUT_H_

#include <cstdint>
#include <string>
#include <utility>

namespace platform {
class Context;
class Profile;
class Segmentation;
}  // namespace platform

namespace jobs {

// Cuts the subject of the picture at `input` out into a PNG at `output`: the whole
// upright picture, RGBA, sRGB, everything but the subject transparent. Returns the
// written picture's width and height.
// Throws JobError kCannotOpen when the input gives no picture, kNoSubject when the
// segmentation finds none, or the platform's Error from segmentation, encoding or the
// write. `output` is replaced only once the PNG is complete (replace_file), and left
// as it was on any failure.
std::pair<int64_t, int64_t> cut(const platform::Context& ctx,
                                const platform::Profile& srgb,
                                platform::Segmentation& segmentation,
                                const std::string& input, const std::string& output);

}  // namespace jobs

#endif  // SUBJECT_WORKER_JOBS_CUT_H_
