#include "serve/answers.h"

#include <microhttpd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "serve/connections.h"
#include "serve/options.h"

namespace subject_serve {

MHD_Result Answers::send(Request& r, unsigned status, MHD_Response* response,
                         std::uint64_t size) {
  if (response == nullptr) return MHD_NO;
  if (r.route != Route::kPage)
    MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // An answer given before the body has been read closes the connection: the rest
  // of the body is not read, and the client stops sending when it sees the close.
  // So does a 413: the client is not to send that body again on this connection.
  if (draining_.load() || r.close_now || status == MHD_HTTP_CONTENT_TOO_LARGE ||
      (!r.body_read && (r.content_length > 0 || r.chunked)))
    MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(r.connection, status, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    r.status = status;
    r.bytes_out = size;
  }
  connections_.unwatch(r.connection);
  return queued;
}

MHD_Response* Answers::buffer_response(const std::string& body, const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) MHD_add_response_header(response, "Content-Type", type);
  return response;
}

MHD_Result Answers::text(Request& r, unsigned status, const std::string& body,
                         const char* type) {
  return send(r, status, buffer_response(body, type), body.size());
}

std::string Answers::error_json(const std::string& message) {
  return nlohmann::json{{"error", message}}.dump() + "\n";
}

void Answers::fail(Request& r, unsigned status, std::string message) {
  if (r.error_status != 0) return;
  r.error_status = status;
  r.error = std::move(message);
}

// Errors found before a request's body has been read are answered after it, the
// body read and dropped on the way, so that clients that send the whole body before
// they read an answer (most do) see the answer. A client that asked to wait for
// "100 Continue" is answered at once, as is one whose body is too large to drop or
// cannot be read safely.
MHD_Result Answers::error(Request& r, unsigned status, const std::string& message,
                          const char* header, const std::string& value) {
  const bool body_pending =
      !r.body_read && !r.close_now && (r.content_length > 0 || r.chunked);
  const std::uint64_t droppable =
      kDiscardAllowance + (status == MHD_HTTP_CONTENT_TOO_LARGE ? options_.max_body : 0);
  if (body_pending && !r.expect_continue &&
      (r.chunked || static_cast<std::uint64_t>(r.content_length) <= droppable)) {
    fail(r, status, message);
    if (header != nullptr) {
      r.error_header = header;
      r.error_value = value;
    }
    r.body_start = Clock::now();
    connections_.watch(r.connection, r.body_start + options_.body_timeout);
    return MHD_YES;
  }
  const std::string body = error_json(message);
  MHD_Response* response = buffer_response(body, "application/json");
  if (response != nullptr && header != nullptr)
    MHD_add_response_header(response, header, value.c_str());
  return send(r, status, response, body.size());
}

MHD_Result Answers::not_allowed(Request& r, const char* allow) {
  return error(r, MHD_HTTP_METHOD_NOT_ALLOWED,
               r.method + " is not allowed here; use " + allow + ".", "Allow", allow);
}

std::string Answers::too_large_text() const {
  return "The upload is larger than this service takes (" +
         std::to_string(options_.max_body) + " bytes).";
}

MHD_Result Answers::too_large(Request& r) {
  return error(r, MHD_HTTP_CONTENT_TOO_LARGE, too_large_text());
}

MHD_Result Answers::prepared(Request& r) {
  r.reply_ready = false;
  if (r.reply_fd) {
    MHD_Response* response = MHD_create_response_from_fd(r.reply_size, r.reply_fd.get());
    if (response == nullptr) return MHD_NO;
    r.reply_fd.release();  // the response closes it
    MHD_add_response_header(response, "Content-Type", r.reply_type.c_str());
    for (const auto& [name, value] : r.reply_headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    return send(r, r.reply_status, response, r.reply_size);
  }
  MHD_Response* response = buffer_response(r.reply_body, r.reply_type.c_str());
  if (response != nullptr && !r.retry_after.empty())
    MHD_add_response_header(response, "Retry-After", r.retry_after.c_str());
  if (response != nullptr)
    for (const auto& [name, value] : r.reply_headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
  const std::uint64_t size = r.reply_body.size();
  std::string().swap(r.reply_body);
  return send(r, r.reply_status, response, size);
}

}  // namespace subject_serve
