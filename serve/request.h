// One HTTP request as subject-serve carries it, from its request line to its
// completion: where it goes, what has been read of it, its upload, its job and the
// answer being prepared. libmicrohttpd holds it as the connection's con_cls.

#ifndef SUBJECT_WORKER_SERVE_REQUEST_H_
#define SUBJECT_WORKER_SERVE_REQUEST_H_

#include <microhttpd.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/file_descriptor.h"
#include "serve/pool.h"

namespace subject_serve {

using Clock = std::chrono::steady_clock;

class Handler;
class Upload;

// Where a request goes, by its path; each has its line in the metrics.
enum class Route { kPage, kCut, kMask, kRemove, kHealth, kMetrics, kOther };
inline constexpr const char* kRouteLabels[] = {"/",        "/v1/cut", "/v1/mask",
                                               "/api/remove", "/healthz", "/metrics",
                                               "other"};
inline constexpr size_t kRoutes = sizeof kRouteLabels / sizeof kRouteLabels[0];

// What one route's handler keeps for a request of its own: each handler derives its
// private struct from this, and the Request owns it.
struct RouteData {
  virtual ~RouteData() = default;
};

// Owns its upload folder, its open files and its post processor, and lets them go when
// it ends. Touched by the server's HTTP thread, and by one worker thread while the
// connection is suspended (see Upload::submit).
struct Request {
  Upload* upload = nullptr;  // set while its body is read (the post processor's way back)
  MHD_Connection* connection = nullptr;
  Clock::time_point start = Clock::now();
  std::string target;  // the request target as logged: printable, cut short
  std::string address;
  std::string method;
  Route route = Route::kOther;
  Handler* handler = nullptr;  // null for a path nothing serves
  std::unique_ptr<RouteData> data;  // the handler's own
  bool started = false;  // the handler has seen the headers
  bool counted = false;  // counted among the requests in flight
  bool body_read = false;  // the handler has seen the end of the body
  std::int64_t content_length = -1;  // -1: not given (chunked, or no body)
  bool chunked = false;
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
  bool close_now = false;  // its body cannot be read safely: answer at once, then close
  std::uint64_t discarded = 0;   // body bytes read past an error
  unsigned status = 0;   // 0 until answered
  std::uint64_t bytes_in = 0, bytes_out = 0;

  // The upload: a folder of its own in the private folder, removed with the request.
  std::string folder;
  subject_worker::FileDescriptor fd;
  std::uint64_t file_bytes = 0;
  Clock::time_point body_start;
  MHD_PostProcessor* post = nullptr;
  bool multipart = false;
  bool got_file = false;
  std::map<std::string, std::string> fields;
  // An error found before or while the body arrives, answered when it has.
  unsigned error_status = 0;
  std::string error;
  std::string error_header, error_value;

  // The job, and the answer its worker thread prepares before resuming the connection.
  std::shared_ptr<Job> job;
  bool reply_ready = false;
  unsigned reply_status = 0;
  std::string reply_body;
  std::string reply_type;
  subject_worker::FileDescriptor reply_fd;  // handed to the response that sends it
  std::uint64_t reply_size = 0;
  std::string retry_after;
  std::vector<std::pair<std::string, std::string>> reply_headers;  // more, in order

  ~Request() {
    if (post != nullptr) MHD_destroy_post_processor(post);
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
};

// A query argument of `r`, or null.
inline const char* query(const Request& r, const char* key) {
  return MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, key);
}

// A field of `r`'s form, or else of its query; empty if neither has it.
inline std::string field(const Request& r, const char* key) {
  auto it = r.fields.find(key);
  if (it != r.fields.end()) return it->second;
  const char* value = query(r, key);
  return value != nullptr ? value : "";
}

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_REQUEST_H_
