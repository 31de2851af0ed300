#include <fcntl.h>
#include <microhttpd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "serve/png_edit.h"
#include "serve/server_state.h"
#include "serve/text.h"

namespace subject_serve {

MHD_Result Server::State::begin_upload(Request& r) {
  if (r.content_length > 0 &&
      static_cast<std::uint64_t>(r.content_length) > options.max_body)
    return too_large(r);
  if (r.route == Route::kMask) {
    auto dimension = [&](const char* key, std::int64_t& value) {
      const char* text = query(r, key);
      if (text == nullptr || *text < '1' || *text > '9') return false;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text, &end, 10);
      if (errno != 0 || *end != '\0' || v > 1 << 20) return false;
      value = v;
      return true;
    };
    if (!dimension("w", r.width) || !dimension("h", r.height))
      return send_error(r, MHD_HTTP_BAD_REQUEST,
                        "Give the frame's size as ?w=WIDTH&h=HEIGHT (whole numbers "
                        "from 1).");
    const std::uint64_t frame = static_cast<std::uint64_t>(r.width) *
                                static_cast<std::uint64_t>(r.height) * 4;
    if (frame > options.max_body) return too_large(r);
  } else {
    const char* format = query(r, "format");
    if (format != nullptr) {
      if (std::strcmp(format, "mask") == 0)
        r.want_mask_png = true;
      else if (std::strcmp(format, "png") != 0)
        return send_error(r, MHD_HTTP_BAD_REQUEST,
                          "Unknown format: use format=png or format=mask.");
    }
  }
  r.folder = folder + "/" + std::to_string(next_id.fetch_add(1));
  if (::mkdir(r.folder.c_str(), 0700) != 0) {
    const int error = errno;
    r.folder.clear();
    return send_error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                      "Could not store the upload: " + errno_text(error));
  }
  r.fd = ::open((r.folder + "/in").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                0600);
  if (r.fd < 0)
    return send_error(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
                      "Could not store the upload: " + errno_text(errno));
  const char* type =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Content-Type");
  if (type != nullptr && r.route != Route::kMask &&
      strncasecmp(type, "multipart/form-data", 19) == 0) {
    r.multipart = true;
    r.post = MHD_create_post_processor(r.connection, kPostBuffer, &State::form_field, &r);
    if (r.post == nullptr)
      return send_error(r, MHD_HTTP_BAD_REQUEST,
                        "The multipart form could not be read (no boundary?).");
  }
  r.body_start = Clock::now();
  watch(r.connection, r.body_start + options.body_timeout);
  return MHD_YES;
}

void Server::State::fail(Request& r, unsigned status, std::string message) {
  if (r.error_status != 0) return;
  r.error_status = status;
  r.error = std::move(message);
}

bool Server::State::store(Request& r, const char* data, size_t size) {
  if (r.error_status != 0) return true;
  r.file_bytes += size;
  while (size > 0) {
    const ssize_t n = ::write(r.fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(r, MHD_HTTP_INTERNAL_SERVER_ERROR,
           "Could not store the upload: " + errno_text(n < 0 ? errno : ENOSPC));
      return true;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

MHD_Result Server::State::form_field(void* cls, MHD_ValueKind, const char* key,
                                     const char*, const char*, const char*,
                                     const char* data, uint64_t offset, size_t size) {
  Request& r = *static_cast<Request*>(cls);
  if (key == nullptr) return MHD_YES;
  if (std::strcmp(key, "file") == 0) {
    if (r.got_file && offset == 0) {
      static_cast<State*>(r.owner)->fail(r, MHD_HTTP_BAD_REQUEST,
                                         "Send one file a request.");
      return MHD_YES;
    }
    r.got_file = true;
    return static_cast<State*>(r.owner)->store(r, data, size) ? MHD_YES : MHD_NO;
  }
  auto it = r.fields.find(key);
  if (it == r.fields.end()) {
    if (r.fields.size() >= kMaxFields) return MHD_YES;
    it = r.fields.emplace(key, std::string()).first;
  }
  if (it->second.size() + size <= kMaxFieldBytes) it->second.append(data, size);
  return MHD_YES;
}

MHD_Result Server::State::receive(Request& r, const char* data, size_t size) {
  r.bytes_in += size;
  // libmicrohttpd 0.9.75 cannot answer in the middle of a body, so a body that grows
  // past the limit without having said its length is read on, unstored, and answered
  // at its end; past a further allowance the connection is closed without an answer.
  if (r.bytes_in > options.max_body) fail(r, MHD_HTTP_CONTENT_TOO_LARGE, too_large_text());
  if (r.error_status != 0) {
    r.discarded += size;
    if (r.discarded > kDiscardAllowance) return MHD_NO;
  } else {
    if (r.multipart) {
      if (MHD_post_process(r.post, data, size) != MHD_YES)
        fail(r, MHD_HTTP_BAD_REQUEST, "The multipart form could not be read.");
    } else {
      store(r, data, size);
    }
  }
  // A body must keep coming at the minimum rate once its first period is over.
  const auto allowance = std::chrono::milliseconds(
      r.bytes_in * 1000 / std::max<std::uint64_t>(options.min_body_rate, 1));
  watch(r.connection, r.body_start + options.body_timeout + allowance);
  return MHD_YES;
}

MHD_Result Server::State::finish_body(Request& r) {
  r.body_read = true;
  unwatch(r.connection);
  if (r.post != nullptr) {
    MHD_destroy_post_processor(r.post);  // hands over what it still holds
    r.post = nullptr;
    if (r.error_status == 0 && !r.got_file)
      fail(r, MHD_HTTP_BAD_REQUEST, "The form has no field named \"file\".");
  }
  if (r.fd >= 0) {
    ::close(r.fd);
    r.fd = -1;
  }
  if (r.error_status != 0)
    return send_error(r, r.error_status, r.error,
                      r.error_header.empty() ? nullptr : r.error_header.c_str(),
                      r.error_value);

  // Fields of the form, or else of the query.
  auto field = [&](const char* key) -> std::string {
    auto it = r.fields.find(key);
    if (it != r.fields.end()) return it->second;
    const char* value = query(r, key);
    return value != nullptr ? value : "";
  };
  const std::string input = r.folder + "/in";
  auto job = std::make_shared<Job>();
  job->input = input;
  if (r.route == Route::kMask) {
    const std::uint64_t frame = static_cast<std::uint64_t>(r.width) *
                                static_cast<std::uint64_t>(r.height) * 4;
    if (r.file_bytes != frame)
      return send_error(r, MHD_HTTP_BAD_REQUEST,
                        "The frame has " + std::to_string(r.file_bytes) +
                            " bytes; " + std::to_string(r.width) + " x " +
                            std::to_string(r.height) + " BGRA needs " +
                            std::to_string(frame) + ".");
    job->kind = Job::Kind::kMask;
    job->output = r.folder + "/out.mask";
    job->width = r.width;
    job->height = r.height;
  } else {
    if (r.file_bytes == 0)
      return send_error(r, MHD_HTTP_BAD_REQUEST, "The request has no picture in it.");
    unsigned char head[16] = {0};
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : -1;
    if (fd >= 0) ::close(fd);
    if (n < 0 || !is_picture(head, static_cast<size_t>(n)))
      return send_error(r, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                        "This is not a picture this service opens (JPEG, PNG, WebP, "
                        "GIF, TIFF, HEIC or AVIF).");
    if (r.route == Route::kRemove && flag_on(field("om"))) r.want_mask_png = true;
    const std::string bgc = field("bgc");
    if (!bgc.empty() && !r.want_mask_png) {
      if (!parse_colour(bgc, r.background))
        return send_error(r, MHD_HTTP_BAD_REQUEST,
                          "bgc is a colour as R,G,B or R,G,B,A (0-255 each).");
      r.fill = true;
    }
    job->kind = Job::Kind::kCut;
    job->output = r.folder + "/out.png";
  }
  job->deadline = Clock::now() + options.request_timeout;
  Request* request = &r;
  job->then = [this, request](Job& done) { finish_job(*request, done); };

  // Suspended before the job can finish, so that its resume cannot come first.
  MHD_suspend_connection(r.connection);
  r.job = job;
  if (!pool->submit(job)) {
    r.job.reset();
    r.reply_status = MHD_HTTP_SERVICE_UNAVAILABLE;
    r.reply_body = error_json("The service is busy; try again shortly.");
    r.reply_type = "application/json";
    const unsigned waiting = pool->queued() / std::max(1u, pool->workers());
    r.retry_after = std::to_string(1 + waiting);
    r.reply_ready = true;
    MHD_resume_connection(r.connection);
  }
  return MHD_YES;
}

}  // namespace subject_serve
