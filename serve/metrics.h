// subject-serve's counters, and the /metrics page made of them (Prometheus' text
// format): requests by route and status, their durations as histograms, and the
// gauges of the worker pool and the connections.

#ifndef SUBJECT_WORKER_SERVE_METRICS_H_
#define SUBJECT_WORKER_SERVE_METRICS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "serve/pool.h"
#include "serve/request.h"

namespace subject_serve {

// Thread-safe: requests end on the HTTP thread while /metrics may be read.
class Metrics {
 public:
  // Counts one request that ended: its route, its status (0: the connection ended
  // before an answer) and the seconds from its request line to its end.
  void record(Route route, unsigned status, double seconds);

  // The page: every count so far, then the gauges read from `pool` and `connections`
  // (the connections open now).
  std::string text(const Pool& pool, unsigned connections);

 private:
  static constexpr double kLatencyBuckets[] = {0.05, 0.1, 0.25, 0.5, 1,
                                               2.5,  5,   10,   30,  60};
  static constexpr size_t kBuckets = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];

  std::mutex mutex_;
  std::map<std::pair<size_t, unsigned>, std::uint64_t> requests_;  // (route, status)
  std::array<std::array<std::uint64_t, kBuckets + 1>, kRoutes> buckets_{};
  std::array<double, kRoutes> seconds_{};
  std::array<std::uint64_t, kRoutes> count_{};
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_METRICS_H_
