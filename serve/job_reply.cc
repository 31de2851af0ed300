#include "serve/job_reply.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "serve/answers.h"
#include "serve/text.h"

namespace subject_serve {

void reply_error(Request& r, unsigned status, const std::string& message) {
  r.reply_status = status;
  r.reply_body = Answers::error_json(message);
  r.reply_type = "application/json";
}

bool job_succeeded(Request& r, const Job& job) {
  const subject_worker::Result& result = job.result;
  if (job.expired) {
    reply_error(r, MHD_HTTP_GATEWAY_TIMEOUT, "The request waited too long for a worker.");
  } else if (!result.ok && result.refused) {
    // The worker's own messages, as it gives them.
    const bool bad_frame = result.error == "Bad video frame.";
    const bool unreadable = result.error == "Could not open this image." ||
                            result.no_subject();
    reply_error(r,
                bad_frame    ? MHD_HTTP_BAD_REQUEST
                : unreadable ? MHD_HTTP_UNPROCESSABLE_CONTENT
                             : MHD_HTTP_INTERNAL_SERVER_ERROR,
                result.error);
  } else if (!result.ok) {
    const bool timed_out = result.error.find("did not answer within") != std::string::npos;
    reply_error(r, timed_out ? MHD_HTTP_GATEWAY_TIMEOUT : MHD_HTTP_INTERNAL_SERVER_ERROR,
                timed_out ? "The request took too long; its worker was stopped."
                          : "The worker stopped during this request; it is started "
                            "again. Try again.");
  }
  if (job.expired || !result.ok) return false;
  r.reply_headers.emplace_back(kModelHeader, kModel);
  return true;
}

// Served straight from the file, which is unlinked at once: the descriptor keeps it
// until the answer is sent, and nothing is left behind on any path.
void reply_file(Request& r, const std::string& path, const char* type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    reply_error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                "Could not read the worker's output: " + errno_text(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  ::unlink(path.c_str());
  r.reply_status = MHD_HTTP_OK;
  r.reply_fd = fd;
  r.reply_size = static_cast<std::uint64_t>(st.st_size);
  r.reply_type = type;
}

}  // namespace subject_serve
