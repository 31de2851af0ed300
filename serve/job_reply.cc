#include "serve/job_reply.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "client/file_descriptor.h"
#include "serve/answers.h"
#include "serve/text.h"

namespace subject_serve {
namespace {

// The HTTP status for a job that failed with `kind`: the client's fault for a frame
// that is too short, a picture that cannot be used for one that is not a picture or
// has no subject, a timeout for a worker that did not answer, and the server's fault
// for the rest.
unsigned error_status(subject_worker::ResultKind kind) {
  switch (kind) {
    case subject_worker::ResultKind::kBadFrame:
      return MHD_HTTP_BAD_REQUEST;
    case subject_worker::ResultKind::kCannotReadInput:
    case subject_worker::ResultKind::kNoSubject:
      return MHD_HTTP_UNPROCESSABLE_CONTENT;
    case subject_worker::ResultKind::kTimedOut:
      return MHD_HTTP_GATEWAY_TIMEOUT;
    default:
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
}

}  // namespace

void reply_error(Request& r, unsigned status, const std::string& message) {
  r.reply_status = status;
  r.reply_body = Answers::error_json(message);
  r.reply_type = "application/json";
}

bool job_succeeded(Request& r, const Job& job) {
  const subject_worker::Result& result = job.result;
  if (job.expired) {
    reply_error(r, MHD_HTTP_GATEWAY_TIMEOUT, "The request waited too long for a worker.");
  } else if (!result.ok) {
    const unsigned status = error_status(result.kind);
    if (result.refused) {
      reply_error(r, status, result.error);  // the worker's own message, as it gives it
    } else {
      reply_error(r, status,
                  result.timed_out() ? "The request took too long; its worker was stopped."
                                     : "The worker stopped during this request; it is "
                                       "started again. Try again.");
    }
  }
  if (job.expired || !result.ok) return false;
  r.reply_headers.emplace_back(kModelHeader, kModel);
  return true;
}

// Served straight from the file, which is unlinked at once: the descriptor keeps it
// until the answer is sent, and nothing is left behind on any path.
void reply_file(Request& r, const std::string& path, const char* type) {
  subject_worker::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    reply_error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                "Could not read the worker's output: " + errno_text(errno));
    return;
  }
  ::unlink(path.c_str());
  r.reply_status = MHD_HTTP_OK;
  r.reply_fd = std::move(fd);
  r.reply_size = static_cast<std::uint64_t>(st.st_size);
  r.reply_type = type;
}

}  // namespace subject_serve
