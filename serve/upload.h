// The body of a request that carries a picture or a frame: stored in a folder of its
// own inside the service's private folder (a multipart form's "file" field, or the
// body itself), counted against the limit, kept to its deadline; then the job it
// becomes, handed to the pool while its connection is suspended.

#ifndef SUBJECT_WORKER_SERVE_UPLOAD_H_
#define SUBJECT_WORKER_SERVE_UPLOAD_H_

#include <microhttpd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "serve/pool.h"
#include "serve/request.h"

namespace subject_serve {

class Answers;
class Connections;
struct Options;

class Upload {
 public:
  // All of them outlive the Upload; `folder` is the service's private folder.
  Upload(const Options& options, Answers& answers, Connections& connections, Pool& pool,
         std::string folder)
      : options_(options),
        answers_(answers),
        connections_(connections),
        pool_(pool),
        folder_(std::move(folder)) {}

  // Whether the length `r` announces is over the limit.
  bool too_long(const Request& r) const;
  // Starts reading `r`'s body into a file of its own; `form`: a multipart form's
  // "file" field is taken when the body is one.
  MHD_Result open(Request& r, bool form);
  // A piece of the body.
  MHD_Result receive(Request& r, const char* data, size_t size);
  // The end of the body: answers the error found on the way, or hands `r` to its
  // handler's body_done.
  MHD_Result finish(Request& r);
  // Where the body of `r` is.
  static std::string input(const Request& r) { return r.folder + "/in"; }

  // Queues `job` (its input and output in `r`'s folder) and suspends `r`; `reply` is
  // then called on the worker's thread to prepare the answer, after which `r` is
  // resumed and not touched there again. A full queue is answered with 503.
  MHD_Result submit(Request& r, std::shared_ptr<Job> job,
                    std::function<void(Request&, Job&)> reply);

 private:
  // libmicrohttpd's post processor callback; `cls` is the Request.
  static MHD_Result form_field(void* cls, MHD_ValueKind, const char* key, const char*,
                               const char*, const char*, const char* data,
                               uint64_t offset, size_t size);

  const Options& options_;
  Answers& answers_;
  Connections& connections_;
  Pool& pool_;
  const std::string folder_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_UPLOAD_H_
