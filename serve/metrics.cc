#include "serve/metrics.h"

#include <cstdio>

namespace subject_serve {

void Metrics::record(Route route_kind, unsigned status, double seconds) {
  const size_t route = static_cast<size_t>(route_kind);
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[{route, status}];
  size_t bucket = 0;
  while (bucket < kBuckets && seconds > kLatencyBuckets[bucket]) ++bucket;
  ++buckets_[route][bucket];
  seconds_[route] += seconds;
  ++count_[route];
}

std::string Metrics::text(const Pool& pool, unsigned connections) {
  std::string out;
  char line[256];
  std::lock_guard<std::mutex> lock(mutex_);
  out += "# HELP subject_serve_requests_total Requests answered, by route and status "
         "(status 0: the connection ended first).\n"
         "# TYPE subject_serve_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    std::snprintf(line, sizeof line,
                  "subject_serve_requests_total{route=\"%s\",status=\"%u\"} %llu\n",
                  kRouteLabels[key.first], key.second,
                  static_cast<unsigned long long>(count));
    out += line;
  }
  out += "# HELP subject_serve_request_duration_seconds Time from request line to "
         "answer sent.\n# TYPE subject_serve_request_duration_seconds histogram\n";
  for (size_t route = 0; route < kRoutes; ++route) {
    if (count_[route] == 0) continue;
    std::uint64_t cumulative = 0;
    for (size_t b = 0; b <= kBuckets; ++b) {
      cumulative += buckets_[route][b];
      char le[16];
      if (b < kBuckets)
        std::snprintf(le, sizeof le, "%g", kLatencyBuckets[b]);
      else
        std::snprintf(le, sizeof le, "+Inf");
      std::snprintf(line, sizeof line,
                    "subject_serve_request_duration_seconds_bucket{route=\"%s\","
                    "le=\"%s\"} %llu\n",
                    kRouteLabels[route], le, static_cast<unsigned long long>(cumulative));
      out += line;
    }
    std::snprintf(line, sizeof line,
                  "subject_serve_request_duration_seconds_sum{route=\"%s\"} %.6f\n"
                  "subject_serve_request_duration_seconds_count{route=\"%s\"} %llu\n",
                  kRouteLabels[route], seconds_[route], kRouteLabels[route],
                  static_cast<unsigned long long>(count_[route]));
    out += line;
  }
  std::snprintf(
      line, sizeof line,
      "# TYPE subject_serve_queue_length gauge\nsubject_serve_queue_length %u\n"
      "# TYPE subject_serve_queue_limit gauge\nsubject_serve_queue_limit %u\n"
      "# TYPE subject_serve_workers gauge\nsubject_serve_workers %u\n",
      pool.queued(), pool.queue_limit(), pool.workers());
  out += line;
  std::snprintf(
      line, sizeof line,
      "# TYPE subject_serve_workers_busy gauge\nsubject_serve_workers_busy %u\n"
      "# TYPE subject_serve_workers_ready gauge\nsubject_serve_workers_ready %u\n"
      "# TYPE subject_serve_worker_restarts_total counter\n"
      "subject_serve_worker_restarts_total %llu\n",
      pool.busy(), pool.ready(), static_cast<unsigned long long>(pool.restarts()));
  out += line;
  std::snprintf(line, sizeof line,
                "# TYPE subject_serve_connections gauge\nsubject_serve_connections %u\n",
                connections);
  out += line;
  return out;
}

}  // namespace subject_serve
