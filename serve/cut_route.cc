// "/v1/cut" and "/api/remove": a picture in, its cut-out (or its mask as a grey PNG, or
// the cut-out over a colour) out.

#include <fcntl.h>
#include <microhttpd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/file_descriptor.h"
#include "serve/answers.h"
#include "serve/handler.h"
#include "serve/job_reply.h"
#include "serve/memory_budget.h"
#include "serve/options.h"
#include "serve/png_edit.h"
#include "serve/routes.h"
#include "serve/text.h"
#include "serve/upload.h"

namespace subject_serve {
namespace {

// The names the well-known background remover gives its models, as its clients send
// them in "model": each is served by our one model, which is the first of them.
const std::vector<std::string>& model_names() {
  static const std::vector<std::string> names = {
      "u2netp",          "u2net",          "u2net_human_seg",   "u2net_cloth_seg",
      "silueta",         "isnet-general-use", "isnet-anime",    "sam",
      "birefnet-general", "birefnet-general-lite", "birefnet-portrait", "birefnet-dis",
      "birefnet-hrsod",  "birefnet-cod",   "birefnet-massive",  "bria-rmbg"};
  return names;
}

// Whether `name` is one of model_names(), "-" and "_" taken as the same (its clients
// write both).
bool known_model(const std::string& name) {
  auto same = [](char a, char b) {
    return a == b || ((a == '-' || a == '_') && (b == '-' || b == '_'));
  };
  for (const std::string& known : model_names())
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(), same))
      return true;
  return false;
}

std::string unknown_model_text(const std::string& name) {
  std::string text = "Unknown model \"" + name.substr(0, 64) + "\": model may be ";
  for (size_t i = 0; i < model_names().size(); ++i)
    text += (i == 0 ? "" : ", ") + model_names()[i];
  return text + " (all are served by " + kModel + "), or left out.";
}

// What the answer is made of, besides the worker's cut-out.
struct CutRequest : RouteData {
  bool mask_png = false;  // the mask as a grey PNG
  bool fill = false;      // the cut-out over `background`
  Colour background;
};

// The cut-out as the worker wrote it, or changed as `want` asks.
void reply(Request& r, Job& job) {
  if (!job_succeeded(r, job)) return;
  const auto& want = static_cast<const CutRequest&>(*r.data);
  if (!want.mask_png && !want.fill) {
    reply_file(r, job.output, "image/png");
    return;
  }
  const std::string edited = r.folder + "/edited.png";
  const std::string error = want.mask_png ? mask_png(job.output, edited)
                                          : fill_png(job.output, want.background, edited);
  if (!error.empty()) {
    reply_error(r, MHD_HTTP_INTERNAL_SERVER_ERROR, error);
    return;
  }
  reply_file(r, edited, "image/png");
}

class CutHandler : public Handler {
 public:
  // `remove`: the /api/remove flavour, which takes "om" and refuses a GET with a URL.
  CutHandler(Answers& answers, Upload& upload, const Options& options, bool remove)
      : answers_(answers), upload_(upload), options_(options), remove_(remove) {}

  MHD_Result begin(Request& r) override {
    if (remove_ && reads(r))
      return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                            "This service does not fetch URLs: send the picture with "
                            "POST, as the form field \"file\".");
    if (r.method != "POST") return answers_.not_allowed(r, "POST");
    if (upload_.too_long(r)) return answers_.too_large(r);
    auto want = std::make_unique<CutRequest>();
    const char* format = query(r, "format");
    if (format != nullptr) {
      if (std::strcmp(format, "mask") == 0)
        want->mask_png = true;
      else if (std::strcmp(format, "png") != 0)
        return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                              "Unknown format: use format=png or format=mask.");
    }
    r.data = std::move(want);
    return upload_.open(r, true);
  }

  MHD_Result body_done(Request& r) override {
    auto& want = static_cast<CutRequest&>(*r.data);
    if (r.file_bytes == 0)
      return answers_.error(r, MHD_HTTP_BAD_REQUEST, "The request has no picture in it.");
    const std::string input = Upload::input(r);
    unsigned char head[16] = {0};
    subject_worker::FileDescriptor fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = fd ? ::read(fd.get(), head, sizeof head) : -1;
    fd.reset();
    if (n < 0 || !is_picture(head, static_cast<size_t>(n)))
      return answers_.error(r, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                            "This is not a picture this service opens (JPEG, PNG, WebP, "
                            "GIF, TIFF, HEIC or AVIF).");
    // Refused from its header what would not fit: its worker never decodes it.
    PictureHeader header;
    if (read_header(input, header)) {
      const std::string why = over_budget(header, options_.memory_budget);
      if (!why.empty()) return answers_.error(r, MHD_HTTP_CONTENT_TOO_LARGE, why);
    }
    const std::string model = field(r, "model");
    if (remove_ && !model.empty() && !known_model(model))
      return answers_.error(r, MHD_HTTP_BAD_REQUEST, unknown_model_text(model));
    if (remove_ && flag_on(field(r, "om"))) want.mask_png = true;
    const std::string bgc = field(r, "bgc");
    if (!bgc.empty() && !want.mask_png) {
      if (!parse_colour(bgc, want.background))
        return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                              "bgc is a colour as R,G,B or R,G,B,A (0-255 each).");
      want.fill = true;
    }
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::kCut;
    job->input = input;
    job->output = r.folder + "/out.png";
    return upload_.submit(r, std::move(job), reply);
  }

 private:
  Answers& answers_;
  Upload& upload_;
  const Options& options_;
  const bool remove_;
};

}  // namespace

void register_cut(Routes& routes, Answers& answers, Upload& upload,
                  const Options& options) {
  routes.mount("/v1/cut", Route::kCut,
               routes.own(std::make_unique<CutHandler>(answers, upload, options, false)));
  routes.mount("/api/remove", Route::kRemove,
               routes.own(std::make_unique<CutHandler>(answers, upload, options, true)));
}

}  // namespace subject_serve
