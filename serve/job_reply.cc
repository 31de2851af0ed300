#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "serve/png_edit.h"
#include "serve/server_state.h"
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

// On the worker's thread: turns the job's outcome into the answer, then resumes the
// connection, after which the Request is not touched here again.
void Server::State::finish_job(Request& r, Job& job) {
  const subject_worker::Result& result = job.result;
  auto set_error = [&](unsigned status, const std::string& message) {
    r.reply_status = status;
    r.reply_body = error_json(message);
    r.reply_type = "application/json";
  };
  if (job.expired) {
    set_error(MHD_HTTP_GATEWAY_TIMEOUT, "The request waited too long for a worker.");
  } else if (!result.ok) {
    const unsigned status = error_status(result.kind);
    if (result.refused) {
      set_error(status, result.error);  // the worker's own message, as it gives it
    } else {
      set_error(status, result.timed_out()
                            ? "The request took too long; its worker was stopped."
                            : "The worker stopped during this request; it is started "
                              "again. Try again.");
    }
  } else if (r.want_mask_png || r.fill) {
    std::string cutout, png, error;
    if (!read_file(job.output, cutout, error))
      error = "Could not read the cut-out: " + error;
    else
      error = r.want_mask_png ? mask_png(cutout, png) : fill_png(cutout, r.background, png);
    if (error.empty()) {
      r.reply_status = MHD_HTTP_OK;
      r.reply_body = std::move(png);
      r.reply_type = "image/png";
    } else {
      set_error(MHD_HTTP_INTERNAL_SERVER_ERROR, error);
    }
  } else {
    // Served straight from the file, which is unlinked at once: the descriptor keeps
    // it until the answer is sent, and nothing is left behind on any path.
    const int fd = ::open(job.output.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      set_error(MHD_HTTP_INTERNAL_SERVER_ERROR,
                "Could not read the worker's output: " + errno_text(errno));
      if (fd >= 0) ::close(fd);
    } else {
      ::unlink(job.output.c_str());
      r.reply_status = MHD_HTTP_OK;
      r.reply_fd = fd;
      r.reply_size = static_cast<std::uint64_t>(st.st_size);
      r.reply_type = job.kind == Job::Kind::kMask ? "application/octet-stream"
                                                  : "image/png";
    }
  }
  r.job.reset();
  r.reply_ready = true;
  MHD_resume_connection(r.connection);
}

bool Server::State::read_file(const std::string& path, std::string& bytes,
                              std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      ::close(fd);
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace subject_serve
