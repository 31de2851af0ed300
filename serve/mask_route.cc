// "/v1/mask?w=W&h=H": a raw BGRA frame in, its mask (one byte a pixel) out.

#include <microhttpd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "serve/answers.h"
#include "serve/handler.h"
#include "serve/job_reply.h"
#include "serve/memory_budget.h"
#include "serve/options.h"
#include "serve/routes.h"
#include "serve/upload.h"

namespace subject_serve {
namespace {

struct MaskRequest : RouteData {
  std::int64_t width = 0, height = 0;
  std::uint64_t frame_bytes() const {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  }
};

void reply(Request& r, Job& job) {
  if (job_succeeded(r, job)) reply_file(r, job.output, "application/octet-stream");
}

class MaskHandler : public Handler {
 public:
  MaskHandler(Answers& answers, Upload& upload, const Options& options)
      : answers_(answers), upload_(upload), options_(options) {}

  MHD_Result begin(Request& r) override {
    if (r.method != "POST") return answers_.not_allowed(r, "POST");
    if (upload_.too_long(r)) return answers_.too_large(r);
    auto frame = std::make_unique<MaskRequest>();
    auto dimension = [&](const char* key, std::int64_t& value) {
      const char* text = query(r, key);
      if (text == nullptr || *text < '1' || *text > '9') return false;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text, &end, 10);
      if (errno != 0 || *end != '\0' || v > 1 << 20) return false;
      value = v;
      return true;
    };
    if (!dimension("w", frame->width) || !dimension("h", frame->height))
      return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                            "Give the frame's size as ?w=WIDTH&h=HEIGHT (whole numbers "
                            "from 1).");
    if (frame->frame_bytes() > options_.max_body) return answers_.too_large(r);
    const std::string why =
        over_budget(PictureHeader{frame->width, frame->height, 4, 1}, options_.memory_budget);
    if (!why.empty()) return answers_.error(r, MHD_HTTP_CONTENT_TOO_LARGE, why);
    r.data = std::move(frame);
    return upload_.open(r, false);
  }

  MHD_Result body_done(Request& r) override {
    const auto& frame = static_cast<const MaskRequest&>(*r.data);
    if (r.file_bytes != frame.frame_bytes())
      return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                            "The frame has " + std::to_string(r.file_bytes) + " bytes; " +
                                std::to_string(frame.width) + " x " +
                                std::to_string(frame.height) + " BGRA needs " +
                                std::to_string(frame.frame_bytes()) + ".");
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kMask;
    job->input = Upload::input(r);
    job->output = r.folder + "/out.mask";
    job->width = frame.width;
    job->height = frame.height;
    return upload_.submit(r, std::move(job), reply);
  }

 private:
  Answers& answers_;
  Upload& upload_;
  const Options& options_;
};

}  // namespace

void register_mask(Routes& routes, Answers& answers, Upload& upload,
                   const Options& options) {
  routes.mount("/v1/mask", Route::kMask,
               routes.own(std::make_unique<MaskHandler>(answers, upload, options)));
}

}  // namespace subject_serve
