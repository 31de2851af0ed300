// "/healthz": 200 when a worker is ready, else 503.

#include <microhttpd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "serve/answers.h"
#include "serve/handler.h"
#include "serve/pool.h"
#include "serve/routes.h"

namespace subject_serve {
namespace {

class HealthHandler : public Handler {
 public:
  HealthHandler(Answers& answers, const Pool& pool) : answers_(answers), pool_(pool) {}

  MHD_Result begin(Request& r) override {
    if (!reads(r)) return answers_.not_allowed(r, "GET, HEAD");
    const unsigned ready = pool_.ready();
    nlohmann::json body{{"workers", pool_.workers()}, {"workers_ready", ready}};
    body["status"] = ready > 0 ? "ready" : "starting";
    return answers_.text(r, ready > 0 ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                         body.dump() + "\n", "application/json");
  }

 private:
  Answers& answers_;
  const Pool& pool_;
};

}  // namespace

void register_health(Routes& routes, Answers& answers, const Pool& pool) {
  routes.mount("/healthz", Route::kHealth,
               routes.own(std::make_unique<HealthHandler>(answers, pool)), true);
}

}  // namespace subject_serve
