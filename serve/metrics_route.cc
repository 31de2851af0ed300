// "/metrics": the counters in Prometheus' text format.

#include <microhttpd.h>

#include <memory>

#include "serve/answers.h"
#include "serve/connections.h"
#include "serve/handler.h"
#include "serve/metrics.h"
#include "serve/pool.h"
#include "serve/routes.h"

namespace subject_serve {
namespace {

class MetricsHandler : public Handler {
 public:
  MetricsHandler(Answers& answers, Metrics& metrics, const Pool& pool,
                 const Connections& connections)
      : answers_(answers), metrics_(metrics), pool_(pool), connections_(connections) {}

  MHD_Result begin(Request& r) override {
    if (!reads(r)) return answers_.not_allowed(r, "GET, HEAD");
    return answers_.text(r, MHD_HTTP_OK, metrics_.text(pool_, connections_.open()),
                         "text/plain; version=0.0.4; charset=utf-8");
  }

 private:
  Answers& answers_;
  Metrics& metrics_;
  const Pool& pool_;
  const Connections& connections_;
};

}  // namespace

void register_metrics(Routes& routes, Answers& answers, Metrics& metrics,
                      const Pool& pool, const Connections& connections) {
  routes.mount("/metrics", Route::kMetrics,
               routes.own(std::make_unique<MetricsHandler>(answers, metrics, pool,
                                                           connections)));
}

}  // namespace subject_serve
