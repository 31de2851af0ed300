// How every route answers: the headers each answer carries, errors as JSON (at once, or
// after a body still to come), and the answer a job prepared. Called on the HTTP
// thread only.

#ifndef SUBJECT_WORKER_SERVE_ANSWERS_H_
#define SUBJECT_WORKER_SERVE_ANSWERS_H_

#include <microhttpd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "serve/request.h"

namespace subject_serve {

class Connections;
struct Options;

// Errors found before a request's body has been read are answered after it up to this
// many bytes of it, read and dropped (see Answers::error).
constexpr std::uint64_t kDiscardAllowance = 16 << 20;

class Answers {
 public:
  // All three outlive the Answers. `draining`: the service is stopping.
  Answers(const Options& options, Connections& connections,
          const std::atomic<bool>& draining)
      : options_(options), connections_(connections), draining_(draining) {}

  // Queues `response` (taking it; null gives MHD_NO) with the headers every answer
  // carries; `size` is what the log shows as sent.
  MHD_Result send(Request& r, unsigned status, MHD_Response* response,
                  std::uint64_t size);
  // A copy of `body` with its Content-Type; null when out of memory.
  static MHD_Response* buffer_response(const std::string& body, const char* type);
  MHD_Result text(Request& r, unsigned status, const std::string& body,
                  const char* type);
  // {"error": message} and a line feed.
  static std::string error_json(const std::string& message);
  // Answers `status` with error_json(message), and `header` if given: at once, or
  // after the body when it is still to come (see answers.cc for when).
  MHD_Result error(Request& r, unsigned status, const std::string& message,
                   const char* header = nullptr, const std::string& value = {});
  // Keeps the first error found for `r`, answered once the body has been read.
  static void fail(Request& r, unsigned status, std::string message);
  MHD_Result not_allowed(Request& r, const char* allow);
  std::string too_large_text() const;
  MHD_Result too_large(Request& r);
  // The answer a job prepared in `r`.
  MHD_Result prepared(Request& r);

 private:
  const Options& options_;
  Connections& connections_;
  const std::atomic<bool>& draining_;
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_ANSWERS_H_
