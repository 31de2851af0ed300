#include <microhttpd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "serve/server_state.h"

namespace subject_serve {

MHD_Result Server::State::send(Request& r, unsigned status, MHD_Response* response,
                               std::uint64_t size) {
  if (response == nullptr) return MHD_NO;
  if (r.route != Route::kPage)
    MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // An answer given before the body has been read closes the connection: the rest
  // of the body is not read, and the client stops sending when it sees the close.
  if (draining.load() || (!r.body_read && (r.content_length > 0 || r.chunked)))
    MHD_add_response_header(response, "Connection", "close");
  MHD_Result queued = MHD_queue_response(r.connection, status, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    r.status = status;
    r.bytes_out = size;
  }
  unwatch(r.connection);
  return queued;
}

MHD_Response* Server::State::buffer_response(const std::string& body, const char* type) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response != nullptr) MHD_add_response_header(response, "Content-Type", type);
  return response;
}

MHD_Result Server::State::send_text(Request& r, unsigned status, const std::string& body,
                                    const char* type) {
  return send(r, status, buffer_response(body, type), body.size());
}

std::string Server::State::error_json(const std::string& message) {
  return nlohmann::json{{"error", message}}.dump() + "\n";
}

// Errors found before a request's body has been read are answered after it, the
// body read and dropped on the way, so that clients that send the whole body before
// they read an answer (most do) see the answer. A client that asked to wait for
// "100 Continue" is answered at once, as is one whose body is too large to drop.
MHD_Result Server::State::send_error(Request& r, unsigned status,
                                     const std::string& message, const char* header,
                                     const std::string& value) {
  const bool body_pending = !r.body_read && (r.content_length > 0 || r.chunked);
  const std::uint64_t droppable =
      kDiscardAllowance + (status == MHD_HTTP_CONTENT_TOO_LARGE ? options.max_body : 0);
  if (body_pending && !r.expect_continue &&
      (r.chunked || static_cast<std::uint64_t>(r.content_length) <= droppable)) {
    fail(r, status, message);
    if (header != nullptr) {
      r.error_header = header;
      r.error_value = value;
    }
    r.body_start = Clock::now();
    watch(r.connection, r.body_start + options.body_timeout);
    return MHD_YES;
  }
  const std::string body = error_json(message);
  MHD_Response* response = buffer_response(body, "application/json");
  if (response != nullptr && header != nullptr)
    MHD_add_response_header(response, header, value.c_str());
  return send(r, status, response, body.size());
}

MHD_Result Server::State::not_allowed(Request& r, const char* allow) {
  return send_error(r, MHD_HTTP_METHOD_NOT_ALLOWED,
                    r.method + " is not allowed here; use " + allow + ".", "Allow",
                    allow);
}

MHD_Result Server::State::send_asset(Request& r, const PageAsset& asset) {
  MHD_Response* response = MHD_create_response_from_buffer(
      asset.size, const_cast<unsigned char*>(asset.data), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", asset.content_type);
  MHD_add_response_header(response, "Cache-Control", "no-cache");
  // Everything the page uses comes from here; pictures are shown from blob: URLs.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; img-src 'self' blob: data:; "
                          "connect-src 'self'; object-src 'none'; base-uri 'none'; "
                          "frame-ancestors 'none'");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  return send(r, MHD_HTTP_OK, response, asset.size);
}

MHD_Result Server::State::send_health(Request& r) {
  const unsigned ready = pool->ready();
  nlohmann::json body{{"workers", pool->workers()}, {"workers_ready", ready}};
  body["status"] = ready > 0 ? "ready" : "starting";
  return send_text(r, ready > 0 ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                   body.dump() + "\n", "application/json");
}

MHD_Result Server::State::answer(Request& r) {
  r.reply_ready = false;
  if (r.reply_fd >= 0) {
    MHD_Response* response = MHD_create_response_from_fd(r.reply_size, r.reply_fd);
    if (response == nullptr) return MHD_NO;
    r.reply_fd = -1;  // the response closes it
    MHD_add_response_header(response, "Content-Type", r.reply_type.c_str());
    return send(r, r.reply_status, response, r.reply_size);
  }
  MHD_Response* response = buffer_response(r.reply_body, r.reply_type.c_str());
  if (response != nullptr && !r.retry_after.empty())
    MHD_add_response_header(response, "Retry-After", r.retry_after.c_str());
  const std::uint64_t size = r.reply_body.size();
  std::string().swap(r.reply_body);
  return send(r, r.reply_status, response, size);
}

std::string Server::State::too_large_text() const {
  return "The upload is larger than this service takes (" +
         std::to_string(options.max_body) + " bytes).";
}
MHD_Result Server::State::too_large(Request& r) {
  return send_error(r, MHD_HTTP_CONTENT_TOO_LARGE, too_large_text());
}

}  // namespace subject_serve
