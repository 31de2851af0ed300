// The daemon, the shared pool and the dispatch: libmicrohttpd's callbacks, the checks
// every request passes before its route's handler (draining, header count, token),
// requests in flight, and the access log. The routes are in *_route.cc.

#include "serve/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/file_descriptor.h"
#include "client/host_files.h"
#include "serve/answers.h"
#include "serve/connections.h"
#include "serve/handler.h"
#include "serve/metrics.h"
#include "serve/pool.h"
#include "serve/request.h"
#include "serve/request_checks.h"
#include "serve/routes.h"
#include "serve/text.h"
#include "serve/upload.h"

namespace subject_serve {

namespace fs = std::filesystem;

// Threads: libmicrohttpd calls every handler on its one polling thread; the reaper
// thread (Connections) shuts down connections past their deadline; a pool thread
// prepares a job's answer while the request's connection is suspended.
struct Server::State {
  Options options;
  std::string token;
  subject_worker::PrivateFolder folder;  // the private folder
  std::unique_ptr<Pool> pool;
  MHD_Daemon* daemon = nullptr;
  int port = 0;

  std::atomic<bool> draining{false};
  std::mutex flight_mutex;
  std::condition_variable flight_done;
  unsigned in_flight = 0;

  Connections connections;
  Metrics metrics;
  Answers answers{options, connections, draining};
  std::unique_ptr<Upload> upload;
  Routes routes;

  // drain() waits until no request is in flight.
  void flight_begin(Request& r);
  void flight_end(Request& r);  // once for a counted request; after that nothing

  // libmicrohttpd's access handler for `r`: its headers, then each piece of its body,
  // then the end of the body, then (after a resume) its answer.
  MHD_Result handle(Request& r, const char* method, const char* data, size_t* size);
  // The headers: the checks every route shares, then the route's handler.
  MHD_Result begin(Request& r, const char* method);
  // Logs `r`, counts it and deletes it.
  void completed(Request* r, MHD_RequestTerminationCode code);

  // libmicrohttpd's callbacks; `cls` is the State.
  static void* on_request_line(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result on_request(void* cls, MHD_Connection*, const char*,
                               const char* method, const char*, const char* upload,
                               size_t* size, void** con_cls);
  static void on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                           MHD_RequestTerminationCode code);
  static void on_connection(void* cls, MHD_Connection* connection, void**,
                            MHD_ConnectionNotificationCode code);
  static void on_log(void*, const char* format, va_list args);
};

namespace {

std::string client_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = "?";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text,
              sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
              sizeof text);
  return text;
}

// Every value of the header `name` in `r`, in order.
std::vector<std::string> header_values(const Request& r, const char* name) {
  struct Search {
    const char* name;
    std::vector<std::string> values;
  } search{name, {}};
  MHD_get_connection_values(
      r.connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* s = static_cast<Search*>(cls);
        if (key != nullptr && strcasecmp(key, s->name) == 0)
          s->values.emplace_back(value != nullptr ? value : "");
        return MHD_YES;
      },
      &search);
  return search.values;
}

// How the body of `r` comes, from its headers. Returns 0, or the status that refuses
// a request whose body could be read in two ways (a proxy in front may read it the
// other way, and take what follows for another request): `r` is then closed after
// the answer, with `why` set.
unsigned read_framing(Request& r, std::string& why) {
  const std::vector<std::string> lengths = header_values(r, "Content-Length");
  for (const std::string& length : lengths) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
    const std::int64_t value = errno == 0 && *end == '\0' && n < (1ull << 62)
                                   ? static_cast<std::int64_t>(n) : std::int64_t{1} << 62;
    if (r.content_length >= 0 && value != r.content_length) {
      r.close_now = true;
      why = "The request has two different Content-Length headers.";
      return MHD_HTTP_BAD_REQUEST;
    }
    r.content_length = value;
  }
  const std::vector<std::string> encodings = header_values(r, "Transfer-Encoding");
  if (!encodings.empty()) {
    r.close_now = true;
    if (encodings.size() > 1 || strcasecmp(encodings[0].c_str(), "chunked") != 0) {
      why = "Only the chunked transfer coding is understood here.";
      return MHD_HTTP_NOT_IMPLEMENTED;
    }
    if (!lengths.empty()) {
      why = "The request has both Content-Length and Transfer-Encoding.";
      return MHD_HTTP_BAD_REQUEST;
    }
    r.close_now = false;
    r.chunked = true;
  }
  const char* expect =
      MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Expect");
  r.expect_continue = expect != nullptr && strcasecmp(expect, "100-continue") == 0;
  return 0;
}

// The credentials of "Authorization: Bearer ..." (the scheme in any case), or empty.
std::string bearer_token(const char* auth) {
  if (auth == nullptr || strncasecmp(auth, "Bearer ", 7) != 0) return {};
  const char* token = auth + 7;
  while (*token == ' ') ++token;
  return token;
}

}  // namespace

// --- requests in flight --------------------------------------------------------------
void Server::State::flight_begin(Request& r) {
  std::lock_guard<std::mutex> lock(flight_mutex);
  ++in_flight;
  r.counted = true;
}
void Server::State::flight_end(Request& r) {
  if (!r.counted) return;
  r.counted = false;
  std::lock_guard<std::mutex> lock(flight_mutex);
  if (--in_flight == 0) flight_done.notify_all();
}

// --- the dispatch ----------------------------------------------------------------------
MHD_Result Server::State::handle(Request& r, const char* method, const char* data,
                                 size_t* size) {
  if (!r.started) {
    r.started = true;
    return begin(r, method);
  }
  if (*size > 0) {
    const size_t taken = *size;
    *size = 0;
    return upload->receive(r, data, taken);
  }
  if (r.reply_ready) return answers.prepared(r);
  return upload->finish(r);
}

MHD_Result Server::State::begin(Request& r, const char* method) {
  r.method = method;
  r.address = client_address(r.connection);
  // The path, without the query.
  const std::string path = r.target.substr(0, r.target.find('?'));
  const Routes::Mount* mount = routes.find(path);
  if (mount != nullptr) {
    r.route = mount->route;
    r.handler = mount->handler;
  }
  std::string why;
  if (const unsigned status = read_framing(r, why)) return answers.error(r, status, why);

  if (draining.load())
    return answers.error(r, MHD_HTTP_SERVICE_UNAVAILABLE, "The service is shutting down.",
                         "Retry-After", "1");
  flight_begin(r);

  const int headers = MHD_get_connection_values(r.connection, MHD_HEADER_KIND, nullptr,
                                                nullptr);
  if (headers > static_cast<int>(options.max_headers))
    return answers.error(r, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                         "Too many header fields (at most " +
                             std::to_string(options.max_headers) + ").");

  const char* host = MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Host");
  if (!host_allowed(host, options.allowed_hosts))
    return answers.error(r, MHD_HTTP_MISDIRECTED_REQUEST,
                         "This service does not answer to the name " +
                             printable(host, 100) + " (see --allow-host).");
  if (!reads(r) &&
      cross_site(MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND,
                                             "Sec-Fetch-Site"),
                 MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Origin"),
                 host))
    return answers.error(r, MHD_HTTP_FORBIDDEN,
                         "Requests from other sites' pages are refused.");

  // The page and the health check are open to all; the rest needs the token.
  if (!token.empty() && (mount == nullptr || !mount->open)) {
    const char* auth =
        MHD_lookup_connection_value(r.connection, MHD_HEADER_KIND, "Authorization");
    if (!same_secret(bearer_token(auth), token))
      return answers.error(r, MHD_HTTP_UNAUTHORIZED,
                           auth == nullptr ? "This service needs a token: Authorization: "
                                             "Bearer TOKEN."
                                           : "The token is not right.",
                           "WWW-Authenticate", "Bearer");
  }

  if (r.handler == nullptr)
    return answers.error(r, MHD_HTTP_NOT_FOUND, "There is nothing at " + path + ".");
  return r.handler->begin(r);
}

// --- completion, log, metrics ----------------------------------------------------------
void Server::State::completed(Request* r, MHD_RequestTerminationCode code) {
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
  metrics.record(r->route, r->status, seconds);
  flight_end(*r);
  delete r;
}

// --- libmicrohttpd's callbacks -------------------------------------------------------
void* Server::State::on_request_line(void* cls, const char* uri,
                                     MHD_Connection* connection) {
  auto* r = new Request;
  r->connection = connection;
  r->target = printable(uri);
  static_cast<State*>(cls)->connections.request_began(connection);
  return r;
}

MHD_Result Server::State::on_request(void* cls, MHD_Connection*, const char*,
                                     const char* method, const char*, const char* upload,
                                     size_t* size, void** con_cls) {
  auto* state = static_cast<State*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  if (r == nullptr) return MHD_NO;
  return state->handle(*r, method, upload, size);
}

void Server::State::on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                                 MHD_RequestTerminationCode code) {
  auto* state = static_cast<State*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  *con_cls = nullptr;
  // The next request on a kept-alive connection has the header time to arrive.
  state->connections.request_ended(connection);
  state->connections.watch(connection, Clock::now() + state->options.header_timeout);
  if (r != nullptr) state->completed(r, code);
}

void Server::State::on_connection(void* cls, MHD_Connection* connection, void**,
                                  MHD_ConnectionNotificationCode code) {
  auto* state = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED)
    state->connections.opened(connection, Clock::now() + state->options.header_timeout);
  else
    state->connections.closed(connection);
}

void Server::State::on_log(void*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  std::fprintf(stderr, "subject-serve: http: %s\n", text);
}

Server::Server(Options options, std::string token) : state_(new State) {
  state_->options = std::move(options);
  state_->token = std::move(token);
}

Server::~Server() {
  State& s = *state_;
  if (s.daemon != nullptr) MHD_stop_daemon(s.daemon);
  s.pool.reset();
  s.folder.remove();
}

std::string Server::start() {
  State& s = *state_;
  std::string parent = s.options.temp_parent;
  if (parent.empty()) parent = subject_worker::temporary_root();
  std::error_code error;
  parent = fs::absolute(parent, error).string();
  if (const int made = s.folder.make(parent, "subject-serve."); made != 0)
    return "cannot make a private folder in " + parent + ": " + errno_text(made);

  subject_worker::Options worker;
  worker.worker_path = s.options.worker_path;
  worker.request_timeout = s.options.request_timeout;
  s.pool = std::make_unique<Pool>(s.options.workers, s.options.queue, worker);
  s.upload = std::make_unique<Upload>(s.options, s.answers, s.connections, *s.pool,
                                      s.folder.path());
  register_page(s.routes, s.answers);
  register_health(s.routes, s.answers, *s.pool);
  register_metrics(s.routes, s.answers, s.metrics, *s.pool, s.connections);
  register_cut(s.routes, s.answers, *s.upload, s.options);
  register_mask(s.routes, s.answers, *s.upload, s.options);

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
  s.connections.start(s.options.max_connections);
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &State::on_request, &s,
      MHD_OPTION_EXTERNAL_LOGGER, &State::on_log, &s,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_CONNECTION_LIMIT, s.connections.daemon_limit(),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(s.options.max_client_connections),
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
  // The listening socket is ours once quiesced: closed at once, so no client is taken.
  subject_worker::FileDescriptor listener(MHD_quiesce_daemon(s.daemon));
  listener.reset();
  std::unique_lock<std::mutex> lock(s.flight_mutex);
  s.flight_done.wait(lock, [&] { return s.in_flight == 0; });
}

}  // namespace subject_serve
