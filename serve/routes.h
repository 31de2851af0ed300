// Each route's register function: it makes the route's handler, with what it needs
// from the server, and mounts it at its paths. One file each.

#ifndef SUBJECT_WORKER_SERVE_ROUTES_H_
#define SUBJECT_WORKER_SERVE_ROUTES_H_

namespace subject_serve {

class Answers;
class Connections;
class Metrics;
class Pool;
class Routes;
class Upload;
struct Options;

// Everything below outlives `routes`.

// page_route.cc: "/" and the page's files, "/api" (the API in short) and
// "/openapi.json", open to all.
void register_page(Routes& routes, Answers& answers);
// health_route.cc: "/healthz", open to all.
void register_health(Routes& routes, Answers& answers, const Pool& pool);
// metrics_route.cc: "/metrics".
void register_metrics(Routes& routes, Answers& answers, Metrics& metrics,
                      const Pool& pool, const Connections& connections);
// cut_route.cc: "/v1/cut", and "/api/remove" with the fields of the well-known
// background remover's server.
void register_cut(Routes& routes, Answers& answers, Upload& upload,
                  const Options& options);
// mask_route.cc: "/v1/mask", a raw frame's mask.
void register_mask(Routes& routes, Answers& answers, Upload& upload,
                   const Options& options);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_ROUTES_H_
