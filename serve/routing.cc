#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serve/page_assets.h"
#include "serve/server_state.h"
#include "serve/text.h"

namespace subject_serve {

MHD_Result Server::State::handle(Request& r, const char* method, const char* upload,
                                 size_t* size) {
  if (!r.started) {
    r.started = true;
    return begin(r, method);
  }
  if (*size > 0) {
    const size_t taken = *size;
    *size = 0;
    return receive(r, upload, taken);
  }
  if (r.reply_ready) return answer(r);
  return finish_body(r);
}

MHD_Result Server::State::begin(Request& r, const char* method) {
  r.method = method;
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(r.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    char text[INET6_ADDRSTRLEN] = "?";
    const sockaddr* sa = info->client_addr;
    if (sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
                sizeof text);
    else if (sa->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                sizeof text);
    r.address = text;
  }
  // The path, without the query.
  const std::string path = r.target.substr(0, r.target.find('?'));
  const PageAsset* asset = nullptr;
  for (const PageAsset& a : page_assets())
    if (path == a.path) asset = &a;
  if (asset != nullptr) r.route = Route::kPage;
  else if (path == "/v1/cut") r.route = Route::kCut;
  else if (path == "/v1/mask") r.route = Route::kMask;
  else if (path == "/api/remove") r.route = Route::kRemove;
  else if (path == "/healthz") r.route = Route::kHealth;
  else if (path == "/metrics") r.route = Route::kMetrics;

  const char* length =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Content-Length");
  if (length != nullptr) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length, &end, 10);
    r.content_length = errno == 0 && *end == '\0' && n < (1ull << 62)
                           ? static_cast<std::int64_t>(n) : std::int64_t{1} << 62;
  }
  const char* encoding =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Transfer-Encoding");
  r.chunked = encoding != nullptr && strcasecmp(encoding, "identity") != 0;
  const char* expect =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Expect");
  r.expect_continue = expect != nullptr && strcasecmp(expect, "100-continue") == 0;

  if (draining.load())
    return send_error(r, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is shutting down.",
                      "Retry-After", "1");
  flight_begin(r);

  const int headers = MHD_get_connection_values(r.connection, MHD_HEADER_KIND, nullptr,
                                                nullptr);
  if (headers > static_cast<int>(options.max_headers))
    return send_error(r, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                      "Too many header fields (at most " +
                          std::to_string(options.max_headers) + ").");

  const bool get = r.method == "GET" || r.method == "HEAD";
  const bool post = r.method == "POST";
  // The page and the health check are open to all; the rest needs the token.
  if (!token.empty() && r.route != Route::kPage && r.route != Route::kHealth) {
    const char* auth =
        MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Authorization");
    const std::string given = auth != nullptr && std::strncmp(auth, "Bearer ", 7) == 0
                                  ? std::string(auth + 7)
                                  : std::string();
    if (!same_secret(given, token))
      return send_error(r, MHD_HTTP_UNAUTHORIZED,
                        auth == nullptr ? "This service needs a token: Authorization: "
                                          "Bearer TOKEN."
                                        : "The token is not right.",
                        "WWW-Authenticate", "Bearer");
  }

  switch (r.route) {
    case Route::kPage:
      if (!get) return not_allowed(r, "GET, HEAD");
      return send_asset(r, *asset);
    case Route::kHealth:
      if (!get) return not_allowed(r, "GET, HEAD");
      return send_health(r);
    case Route::kMetrics:
      if (!get) return not_allowed(r, "GET, HEAD");
      return send_text(r, MHD_HTTP_OK, metrics.text(*pool, connections.load()),
                       "text/plain; version=0.0.4; charset=utf-8");
    case Route::kRemove:
      if (get)
        return send_error(r, MHD_HTTP_BAD_REQUEST,
                          "This service does not fetch URLs: send the picture with "
                          "POST, as the form field \"file\".");
      if (!post) return not_allowed(r, "POST");
      return begin_upload(r);
    case Route::kCut:
    case Route::kMask:
      if (!post) return not_allowed(r, "POST");
      return begin_upload(r);
    case Route::kOther:
      break;
  }
  return send_error(r, MHD_HTTP_NOT_FOUND, "There is nothing at " + path + ".");
}

const char* Server::State::query(Request& r, const char* key) {
  return MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, key);
}

}  // namespace subject_serve
