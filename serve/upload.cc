#include "serve/upload.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "serve/answers.h"
#include "serve/connections.h"
#include "serve/handler.h"
#include "serve/options.h"
#include "serve/text.h"

namespace subject_serve {
namespace {

constexpr size_t kPostBuffer = 64 << 10;  // the multipart parser's working buffer
constexpr size_t kMaxFields = 32;         // form fields other than "file"
constexpr size_t kMaxFieldBytes = 1 << 10;

// Appends to the upload's file; a write error becomes the request's error.
void store(Request& r, const char* data, size_t size) {
  if (r.error_status != 0) return;
  r.file_bytes += size;
  while (size > 0) {
    const ssize_t n = ::write(r.fd.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Answers::fail(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                    "Could not store the upload: " + errno_text(n < 0 ? errno : ENOSPC));
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

bool Upload::too_long(const Request& r) const {
  return r.content_length > 0 &&
         static_cast<std::uint64_t>(r.content_length) > options_.max_body;
}

MHD_Result Upload::open(Request& r, bool form) {
  r.folder = folder_ + "/" + std::to_string(next_id_.fetch_add(1));
  if (::mkdir(r.folder.c_str(), 0700) != 0) {
    const int error = errno;
    r.folder.clear();
    return answers_.error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                          "Could not store the upload: " + errno_text(error));
  }
  r.fd.reset(::open(input(r).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!r.fd)
    return answers_.error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                          "Could not store the upload: " + errno_text(errno));
  r.upload = this;
  const char* type =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Content-Type");
  if (type != nullptr && form && strncasecmp(type, "multipart/form-data", 19) == 0) {
    r.multipart = true;
    r.post = MHD_create_post_processor(r.connection, kPostBuffer, &Upload::form_field, &r);
    if (r.post == nullptr)
      return answers_.error(r, MHD_HTTP_BAD_REQUEST,
                            "The multipart form could not be read (no boundary?).");
  }
  r.body_start = Clock::now();
  connections_.watch(r.connection, r.body_start + options_.body_timeout);
  return MHD_YES;
}

MHD_Result Upload::form_field(void* cls, MHD_ValueKind, const char* key, const char*,
                              const char*, const char*, const char* data,
                              uint64_t offset, size_t size) {
  Request& r = *static_cast<Request*>(cls);
  if (key == nullptr) return MHD_YES;
  if (std::strcmp(key, "file") == 0) {
    if (r.got_file && offset == 0) {
      Answers::fail(r, MHD_HTTP_BAD_REQUEST, "Send one file a request.");
      return MHD_YES;
    }
    r.got_file = true;
    store(r, data, size);
    return MHD_YES;
  }
  auto it = r.fields.find(key);
  if (it == r.fields.end()) {
    if (r.fields.size() >= kMaxFields) return MHD_YES;
    it = r.fields.emplace(key, std::string()).first;
  }
  if (it->second.size() + size <= kMaxFieldBytes) it->second.append(data, size);
  return MHD_YES;
}

MHD_Result Upload::receive(Request& r, const char* data, size_t size) {
  r.bytes_in += size;
  // libmicrohttpd 0.9.75 cannot answer in the middle of a body, so a body that grows
  // past the limit is read on, unstored, and answered at its end. A length announced
  // was judged droppable when the error was found (Answers::error); a body without
  // one has its connection closed without an answer past a further allowance.
  if (r.bytes_in > options_.max_body)
    Answers::fail(r, MHD_HTTP_CONTENT_TOO_LARGE, answers_.too_large_text());
  if (r.error_status != 0) {
    r.discarded += size;
    if (r.content_length < 0 && r.discarded > kDiscardAllowance) return MHD_NO;
  } else {
    if (r.multipart) {
      if (MHD_post_process(r.post, data, size) != MHD_YES)
        Answers::fail(r, MHD_HTTP_BAD_REQUEST, "The multipart form could not be read.");
    } else {
      store(r, data, size);
    }
  }
  // A body must keep coming at the minimum rate once its first period is over.
  const auto allowance = std::chrono::milliseconds(
      r.bytes_in * 1000 / std::max<std::uint64_t>(options_.min_body_rate, 1));
  connections_.watch(r.connection, r.body_start + options_.body_timeout + allowance);
  return MHD_YES;
}

MHD_Result Upload::finish(Request& r) {
  r.body_read = true;
  connections_.unwatch(r.connection);
  if (r.post != nullptr) {
    // Hands over what it still holds; a form cut off before its closing boundary may
    // have handed over only part of its file.
    const bool whole = MHD_destroy_post_processor(r.post) == MHD_YES;
    r.post = nullptr;
    if (!whole)
      Answers::fail(r, MHD_HTTP_BAD_REQUEST,
                    "The multipart form ends before its closing boundary.");
    if (r.error_status == 0 && !r.got_file)
      Answers::fail(r, MHD_HTTP_BAD_REQUEST, "The form has no field named \"file\".");
  }
  r.fd.reset();
  if (r.error_status != 0)
    return answers_.error(r, r.error_status, r.error,
                          r.error_header.empty() ? nullptr : r.error_header.c_str(),
                          r.error_value);
  if (r.handler == nullptr) return MHD_NO;
  return r.handler->body_done(r);
}

MHD_Result Upload::submit(Request& r, std::shared_ptr<Job> job,
                          std::function<void(Request&, Job&)> reply) {
  job->deadline = Clock::now() + options_.request_timeout;
  Request* request = &r;
  job->then = [this, request, reply = std::move(reply)](Job& done) {
    connections_.release(request->connection);
    reply(*request, done);
    request->job.reset();
    request->reply_ready = true;
    MHD_resume_connection(request->connection);
  };

  // Suspended before the job can finish, so that its resume cannot come first.
  MHD_suspend_connection(r.connection);
  r.job = job;
  // A client that leaves frees its worker.
  Pool* pool = &pool_;
  std::weak_ptr<Job> weak = job;
  connections_.hold(r.connection, [pool, weak] {
    if (auto gone = weak.lock()) pool->cancel(*gone);
  });
  if (!pool_.submit(job)) {
    connections_.release(r.connection);
    r.job.reset();
    r.reply_status = MHD_HTTP_SERVICE_UNAVAILABLE;
    r.reply_body = Answers::error_json("The service is busy; try again shortly.");
    r.reply_type = "application/json";
    const unsigned waiting = pool_.queued() / std::max(1u, pool_.workers());
    r.retry_after = std::to_string(1 + waiting);
    r.reply_ready = true;
    MHD_resume_connection(r.connection);
  }
  return MHD_YES;
}

}  // namespace subject_serve
