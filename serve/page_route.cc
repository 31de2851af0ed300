// "/" and the page's files, built into the program.

#include <microhttpd.h>

#include <memory>

#include "serve/answers.h"
#include "serve/handler.h"
#include "serve/page_assets.h"
#include "serve/routes.h"

namespace subject_serve {
namespace {

class PageHandler : public Handler {
 public:
  PageHandler(Answers& answers, const PageAsset& asset) : answers_(answers), asset_(asset) {}

  MHD_Result begin(Request& r) override {
    if (!reads(r)) return answers_.not_allowed(r, "GET, HEAD");
    MHD_Response* response = MHD_create_response_from_buffer(
        asset_.size, const_cast<unsigned char*>(asset_.data), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", asset_.content_type);
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    // Everything the page uses comes from here; pictures are shown from blob: URLs.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob: data:; "
                            "connect-src 'self'; object-src 'none'; base-uri 'none'; "
                            "frame-ancestors 'none'");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    return answers_.send(r, MHD_HTTP_OK, response, asset_.size);
  }

 private:
  Answers& answers_;
  const PageAsset& asset_;
};

}  // namespace

void register_page(Routes& routes, Answers& answers) {
  for (const PageAsset& asset : page_assets())
    routes.mount(asset.path, Route::kPage,
                 routes.own(std::make_unique<PageHandler>(answers, asset)), true);
}

}  // namespace subject_serve
