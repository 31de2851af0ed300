#include "serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "serve/page_assets.h"
#include "serve/png_edit.h"
#include "serve/pool.h"

namespace subject_serve {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kPostBuffer = 64 << 10;   // the multipart parser's working buffer
constexpr size_t kMaxFields = 32;          // form fields other than "file"
constexpr size_t kMaxFieldBytes = 1 << 10;
constexpr std::uint64_t kDiscardAllowance = 16 << 20;  // see receive()
constexpr double kLatencyBuckets[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
constexpr size_t kBuckets = sizeof kLatencyBuckets / sizeof kLatencyBuckets[0];

enum class Route { kPage, kCut, kMask, kRemove, kHealth, kMetrics, kOther };
const char* const kRouteLabels[] = {"/", "/v1/cut", "/v1/mask", "/api/remove",
                                    "/healthz", "/metrics", "other"};
constexpr size_t kRoutes = sizeof kRouteLabels / sizeof kRouteLabels[0];

std::string errno_text(int error) { return std::strerror(error); }

// What a log line shows of a client's text: printable ASCII, cut short.
std::string printable(const char* text, size_t limit = 200) {
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < limit; ++p)
    out += (*p >= 0x21 && *p <= 0x7e) ? *p : '?';
  return out;
}

// Whether the first bytes of a file are those of a format the worker opens.
bool is_picture(const unsigned char* b, size_t n) {
  auto starts = [&](const char* magic, size_t length, size_t at = 0) {
    return n >= at + length && std::memcmp(b + at, magic, length) == 0;
  };
  if (starts("\xff\xd8\xff", 3) || starts("\x89PNG\r\n\x1a\n", 8) ||
      starts("GIF87a", 6) || starts("GIF89a", 6) ||
      (starts("RIFF", 4) && starts("WEBP", 4, 8)) || starts("II*\0", 4) ||
      starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return true;
  if (starts("ftyp", 4, 4)) {
    static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                          "heis", "mif1", "msf1", "avif", "avis"};
    for (const char* brand : kBrands)
      if (starts(brand, 4, 8)) return true;
  }
  return false;
}

// Compares without stopping at the first difference, so the time taken tells nothing
// of how much of a guess was right.
bool same_secret(const std::string& given, const std::string& expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const size_t n = expected.size();
  for (size_t i = 0; i < n; ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0 && n > 0;
}

bool flag_on(const std::string& value) {
  std::string v;
  for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
  return text;
}

// One request, from its request line to its completion (libmicrohttpd's con_cls).
struct Request {
  void* owner = nullptr;  // the server's state
  MHD_Connection* connection = nullptr;
  Clock::time_point start = Clock::now();
  std::string target;  // the request target as logged: printable, cut short
  std::string address;
  std::string method;
  Route route = Route::kOther;
  bool started = false;  // the handler has seen the headers
  bool counted = false;  // counted among the requests in flight
  bool body_read = false;  // the handler has seen the end of the body
  std::int64_t content_length = -1;  // -1: not given (chunked, or no body)
  bool chunked = false;
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
  std::uint64_t discarded = 0;   // body bytes read past an error
  unsigned status = 0;   // 0 until answered
  std::uint64_t bytes_in = 0, bytes_out = 0;

  // The upload: a folder of its own in the private folder, removed with the request.
  std::string folder;
  int fd = -1;
  std::uint64_t file_bytes = 0;
  Clock::time_point body_start;
  MHD_PostProcessor* post = nullptr;
  bool multipart = false;
  bool got_file = false;
  std::map<std::string, std::string> fields;
  // An error found before or while the body arrives, answered when it has.
  unsigned error_status = 0;
  std::string error;
  std::string error_header, error_value;

  // Parameters of the job.
  bool want_mask_png = false;
  bool fill = false;
  Colour background;
  std::int64_t width = 0, height = 0;

  // The job, and the answer its worker thread prepares before resuming the connection.
  std::shared_ptr<Job> job;
  bool reply_ready = false;
  unsigned reply_status = 0;
  std::string reply_body;
  std::string reply_type;
  int reply_fd = -1;
  std::uint64_t reply_size = 0;
  std::string retry_after;

  ~Request() {
    if (post != nullptr) MHD_destroy_post_processor(post);
    if (fd >= 0) ::close(fd);
    if (reply_fd >= 0) ::close(reply_fd);
    if (!folder.empty()) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
};

// A connection's deadline for the bytes it owes: the headers, or the body.
struct Watch {
  int fd = -1;
  bool armed = false;
  Clock::time_point deadline;
};

struct Metrics {
  std::mutex mutex;
  std::map<std::pair<size_t, unsigned>, std::uint64_t> requests;  // (route, status)
  std::array<std::array<std::uint64_t, kBuckets + 1>, kRoutes> buckets{};
  std::array<double, kRoutes> seconds{};
  std::array<std::uint64_t, kRoutes> count{};
};

}  // namespace

struct Server::State {
  Options options;
  std::string token;
  std::string folder;  // the private folder
  std::atomic<std::uint64_t> next_id{0};
  std::unique_ptr<Pool> pool;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  std::atomic<bool> draining{false};
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  unsigned in_flight = 0;

  std::mutex watch_mutex;
  std::map<MHD_Connection*, Watch> watches;
  std::condition_variable reaper_wake;
  bool reaper_stop = false;
  std::thread reaper;
  std::atomic<unsigned> connections{0};

  Metrics metrics;

  // --- connection deadlines -------------------------------------------------------------
  void watch(MHD_Connection* c, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    auto it = watches.find(c);
    if (it == watches.end()) return;
    it->second.armed = true;
    it->second.deadline = deadline;
  }
  void unwatch(MHD_Connection* c) {
    std::lock_guard<std::mutex> lock(watch_mutex);
    auto it = watches.find(c);
    if (it != watches.end()) it->second.armed = false;
  }
  // A client past its deadline loses its connection: shutting the socket down makes
  // libmicrohttpd's loop see it closed and clean it up. The entry goes before the
  // library closes the descriptor (its closing notice comes first), so a descriptor
  // number taken again by another connection is never shut by mistake.
  void reap() {
    std::unique_lock<std::mutex> lock(watch_mutex);
    while (!reaper_stop) {
      reaper_wake.wait_for(lock, std::chrono::milliseconds(100));
      const Clock::time_point now = Clock::now();
      for (auto& [connection, w] : watches) {
        if (w.armed && now > w.deadline) {
          w.armed = false;
          ::shutdown(w.fd, SHUT_RDWR);
        }
      }
    }
  }

  // --- requests in flight --------------------------------------------------------------
  void flight_begin(Request& r) {
    std::lock_guard<std::mutex> lock(flight_mutex);
    ++in_flight;
    r.counted = true;
  }
  void flight_end(Request& r) {
    if (!r.counted) return;
    r.counted = false;
    std::lock_guard<std::mutex> lock(flight_mutex);
    if (--in_flight == 0) flight_done.notify_all();
  }

  // --- answers -------------------------------------------------------------------------
  MHD_Result send(Request& r, unsigned status, MHD_Response* response,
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

  MHD_Response* buffer_response(const std::string& body, const char* type) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) MHD_add_response_header(response, "Content-Type", type);
    return response;
  }

  MHD_Result send_text(Request& r, unsigned status, const std::string& body,
                       const char* type) {
    return send(r, status, buffer_response(body, type), body.size());
  }

  static std::string error_json(const std::string& message) {
    return nlohmann::json{{"error", message}}.dump() + "\n";
  }

  // Errors found before a request's body has been read are answered after it, the
  // body read and dropped on the way, so that clients that send the whole body before
  // they read an answer (most do) see the answer. A client that asked to wait for
  // "100 Continue" is answered at once, as is one whose body is too large to drop.
  MHD_Result send_error(Request& r, unsigned status, const std::string& message,
                        const char* header = nullptr, const std::string& value = {}) {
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

  // --- the handler ---------------------------------------------------------------------
  MHD_Result handle(Request& r, const char* method, const char* upload, size_t* size) {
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

  MHD_Result begin(Request& r, const char* method) {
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
        return send_text(r, MHD_HTTP_OK, metrics_text(),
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

  MHD_Result not_allowed(Request& r, const char* allow) {
    return send_error(r, MHD_HTTP_METHOD_NOT_ALLOWED,
                      r.method + " is not allowed here; use " + allow + ".", "Allow",
                      allow);
  }

  MHD_Result send_asset(Request& r, const PageAsset& asset) {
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

  MHD_Result send_health(Request& r) {
    const unsigned ready = pool->ready();
    nlohmann::json body{{"workers", pool->workers()}, {"workers_ready", ready}};
    body["status"] = ready > 0 ? "ready" : "starting";
    return send_text(r, ready > 0 ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE,
                     body.dump() + "\n", "application/json");
  }

  const char* query(Request& r, const char* key) {
    return MHD_lookup_connection_value(r.connection, MHD_GET_ARGUMENT_KIND, key);
  }

  MHD_Result begin_upload(Request& r) {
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

  std::string too_large_text() const {
    return "The upload is larger than this service takes (" +
           std::to_string(options.max_body) + " bytes).";
  }
  MHD_Result too_large(Request& r) {
    return send_error(r, MHD_HTTP_CONTENT_TOO_LARGE, too_large_text());
  }

  void fail(Request& r, unsigned status, std::string message) {
    if (r.error_status != 0) return;
    r.error_status = status;
    r.error = std::move(message);
  }

  bool store(Request& r, const char* data, size_t size) {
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

  static MHD_Result form_field(void* cls, MHD_ValueKind, const char* key, const char*,
                               const char*, const char*, const char* data,
                               uint64_t offset, size_t size) {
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

  MHD_Result receive(Request& r, const char* data, size_t size) {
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

  MHD_Result finish_body(Request& r) {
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

  // On the worker's thread: turns the job's outcome into the answer, then resumes the
  // connection, after which the Request is not touched here again.
  void finish_job(Request& r, Job& job) {
    const subject_worker::Result& result = job.result;
    auto set_error = [&](unsigned status, const std::string& message) {
      r.reply_status = status;
      r.reply_body = error_json(message);
      r.reply_type = "application/json";
    };
    if (job.expired) {
      set_error(MHD_HTTP_GATEWAY_TIMEOUT, "The request waited too long for a worker.");
    } else if (!result.ok && result.refused) {
      // The worker's own messages, as it gives them.
      const bool bad_frame = result.error == "Bad video frame.";
      const bool unreadable = result.error == "Could not open this image." ||
                              result.no_subject();
      set_error(bad_frame ? MHD_HTTP_BAD_REQUEST
                          : unreadable ? MHD_HTTP_UNPROCESSABLE_CONTENT
                                       : MHD_HTTP_INTERNAL_SERVER_ERROR,
                result.error);
    } else if (!result.ok) {
      const bool timed_out = result.error.find("did not answer within") != std::string::npos;
      set_error(timed_out ? MHD_HTTP_GATEWAY_TIMEOUT : MHD_HTTP_INTERNAL_SERVER_ERROR,
                timed_out ? "The request took too long; its worker was stopped."
                          : "The worker stopped during this request; it is started "
                            "again. Try again.");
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

  static bool read_file(const std::string& path, std::string& bytes, std::string& error) {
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

  MHD_Result answer(Request& r) {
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

  // --- completion, log, metrics --------------------------------------------------------
  void completed(Request* r, MHD_RequestTerminationCode code) {
    const double seconds =
        std::chrono::duration<double>(Clock::now() - r->start).count();
    static const char* const kEnds[] = {"",        "error",   "timeout",
                                        "shutdown", "read-error", "client-abort"};
    const char* end = code < sizeof kEnds / sizeof kEnds[0] ? kEnds[code] : "closed";
    const std::string status = r->status != 0 ? std::to_string(r->status) : "-";
    std::fprintf(stderr, "%s %s \"%s %s\" %s in=%llu out=%llu %.3fs%s%s\n",
                 utc_now().c_str(), r->address.empty() ? "-" : r->address.c_str(),
                 r->method.empty() ? "-" : printable(r->method.c_str(), 16).c_str(),
                 r->target.c_str(), status.c_str(),
                 static_cast<unsigned long long>(r->bytes_in),
                 static_cast<unsigned long long>(r->bytes_out), seconds,
                 code == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " ", end);
    {
      const size_t route = static_cast<size_t>(r->route);
      std::lock_guard<std::mutex> lock(metrics.mutex);
      ++metrics.requests[{route, r->status}];
      size_t bucket = 0;
      while (bucket < kBuckets && seconds > kLatencyBuckets[bucket]) ++bucket;
      ++metrics.buckets[route][bucket];
      metrics.seconds[route] += seconds;
      ++metrics.count[route];
    }
    flight_end(*r);
    delete r;
  }

  std::string metrics_text() {
    std::string out;
    char line[256];
    std::lock_guard<std::mutex> lock(metrics.mutex);
    out += "# HELP subject_serve_requests_total Requests answered, by route and status "
           "(status 0: the connection ended first).\n"
           "# TYPE subject_serve_requests_total counter\n";
    for (const auto& [key, count] : metrics.requests) {
      std::snprintf(line, sizeof line,
                    "subject_serve_requests_total{route=\"%s\",status=\"%u\"} %llu\n",
                    kRouteLabels[key.first], key.second,
                    static_cast<unsigned long long>(count));
      out += line;
    }
    out += "# HELP subject_serve_request_duration_seconds Time from request line to "
           "answer sent.\n# TYPE subject_serve_request_duration_seconds histogram\n";
    for (size_t route = 0; route < kRoutes; ++route) {
      if (metrics.count[route] == 0) continue;
      std::uint64_t cumulative = 0;
      for (size_t b = 0; b <= kBuckets; ++b) {
        cumulative += metrics.buckets[route][b];
        char le[16];
        if (b < kBuckets)
          std::snprintf(le, sizeof le, "%g", kLatencyBuckets[b]);
        else
          std::snprintf(le, sizeof le, "+Inf");
        std::snprintf(line, sizeof line,
                      "subject_serve_request_duration_seconds_bucket{route=\"%s\","
                      "le=\"%s\"} %llu\n",
                      kRouteLabels[route], le, static_cast<unsigned long long>(cumulative));
        out += line;
      }
      std::snprintf(line, sizeof line,
                    "subject_serve_request_duration_seconds_sum{route=\"%s\"} %.6f\n"
                    "subject_serve_request_duration_seconds_count{route=\"%s\"} %llu\n",
                    kRouteLabels[route], metrics.seconds[route], kRouteLabels[route],
                    static_cast<unsigned long long>(metrics.count[route]));
      out += line;
    }
    std::snprintf(
        line, sizeof line,
        "# TYPE subject_serve_queue_length gauge\nsubject_serve_queue_length %u\n"
        "# TYPE subject_serve_queue_limit gauge\nsubject_serve_queue_limit %u\n"
        "# TYPE subject_serve_workers gauge\nsubject_serve_workers %u\n",
        pool->queued(), pool->queue_limit(), pool->workers());
    out += line;
    std::snprintf(
        line, sizeof line,
        "# TYPE subject_serve_workers_busy gauge\nsubject_serve_workers_busy %u\n"
        "# TYPE subject_serve_workers_ready gauge\nsubject_serve_workers_ready %u\n"
        "# TYPE subject_serve_worker_restarts_total counter\n"
        "subject_serve_worker_restarts_total %llu\n",
        pool->busy(), pool->ready(), static_cast<unsigned long long>(pool->restarts()));
    out += line;
    std::snprintf(line, sizeof line,
                  "# TYPE subject_serve_connections gauge\nsubject_serve_connections %u\n",
                  connections.load());
    out += line;
    return out;
  }

  // --- libmicrohttpd's callbacks -------------------------------------------------------
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection) {
    auto* r = new Request;
    r->connection = connection;
    r->target = printable(uri);
    (void)cls;
    return r;
  }

  static MHD_Result on_request(void* cls, MHD_Connection*, const char*,
                               const char* method, const char*, const char* upload,
                               size_t* size, void** con_cls) {
    auto* state = static_cast<State*>(cls);
    auto* r = static_cast<Request*>(*con_cls);
    if (r == nullptr) return MHD_NO;
    r->owner = state;
    return state->handle(*r, method, upload, size);
  }

  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode code) {
    auto* state = static_cast<State*>(cls);
    auto* r = static_cast<Request*>(*con_cls);
    *con_cls = nullptr;
    // The next request on a kept-alive connection has the header time to arrive.
    state->watch(connection, Clock::now() + state->options.header_timeout);
    if (r != nullptr) state->completed(r, code);
  }

  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(cls);
    std::lock_guard<std::mutex> lock(state->watch_mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      Watch w;
      w.fd = info != nullptr ? info->connect_fd : -1;
      w.armed = w.fd >= 0;
      w.deadline = Clock::now() + state->options.header_timeout;
      state->watches[connection] = w;
      state->connections.fetch_add(1);
    } else {
      state->watches.erase(connection);
      state->connections.fetch_sub(1);
    }
  }

  static void on_log(void*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    std::fprintf(stderr, "subject-serve: http: %s\n", text);
  }
};

Server::Server(Options options, std::string token) : state_(new State) {
  state_->options = std::move(options);
  state_->token = std::move(token);
}

Server::~Server() {
  State& s = *state_;
  if (s.daemon != nullptr) MHD_stop_daemon(s.daemon);
  if (s.reaper.joinable()) {
    {
      std::lock_guard<std::mutex> lock(s.watch_mutex);
      s.reaper_stop = true;
    }
    s.reaper_wake.notify_all();
    s.reaper.join();
  }
  s.pool.reset();
  if (!s.folder.empty()) {
    std::error_code ignored;
    fs::remove_all(s.folder, ignored);
  }
}

std::string Server::start() {
  State& s = *state_;
  std::string parent = s.options.temp_parent;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::error_code error;
  parent = fs::absolute(parent, error).string();
  std::string pattern = parent + "/subject-serve.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return "cannot make a private folder in " + parent + ": " + errno_text(errno);
  s.folder = pattern;

  subject_worker::Options worker;
  worker.worker_path = s.options.worker_path;
  worker.request_timeout = s.options.request_timeout;
  s.pool = std::make_unique<Pool>(s.options.workers, s.options.queue, worker);

  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                   MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, s.options.host.c_str(),
                &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(s.options.port));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_pton(AF_INET6, s.options.host.c_str(), &in6->sin6_addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(s.options.port));
    flags |= MHD_USE_IPv6;
  }
  s.reaper = std::thread([&s] { s.reap(); });
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &State::on_request, &s,
      MHD_OPTION_EXTERNAL_LOGGER, &State::on_log, &s,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.options.max_connections),
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>((s.options.idle_timeout.count() + 999) / 1000),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(s.options.max_header_bytes),
      MHD_OPTION_URI_LOG_CALLBACK, &State::on_request_line, &s,
      MHD_OPTION_NOTIFY_COMPLETED, &State::on_completed, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &State::on_connection, &s,
      MHD_OPTION_END);
  if (s.daemon == nullptr)
    return "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  s.port = info != nullptr ? info->port : s.options.port;
  return {};
}

int Server::port() const { return state_->port; }

void Server::drain() {
  State& s = *state_;
  s.draining.store(true);
  if (s.daemon == nullptr) return;
  const MHD_socket listener = MHD_quiesce_daemon(s.daemon);
  if (listener != MHD_INVALID_SOCKET) ::close(listener);
  std::unique_lock<std::mutex> lock(s.flight_mutex);
  s.flight_done.wait(lock, [&] { return s.in_flight == 0; });
}

}  // namespace subject_serve
