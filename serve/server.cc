#include "serve/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "serve/server_state.h"
#include "serve/text.h"

namespace subject_serve {

namespace fs = std::filesystem;

// --- connection deadlines --------------------------------------------------------------
void Server::State::watch(MHD_Connection* c, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  auto it = watches.find(c);
  if (it == watches.end()) return;
  it->second.armed = true;
  it->second.deadline = deadline;
}
void Server::State::unwatch(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  auto it = watches.find(c);
  if (it != watches.end()) it->second.armed = false;
}
// A client past its deadline loses its connection: shutting the socket down makes
// libmicrohttpd's loop see it closed and clean it up. The entry goes before the
// library closes the descriptor (its closing notice comes first), so a descriptor
// number taken again by another connection is never shut by mistake.
void Server::State::reap() {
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
  (void)cls;
  return r;
}

MHD_Result Server::State::on_request(void* cls, MHD_Connection*, const char*,
                                     const char* method, const char*, const char* upload,
                                     size_t* size, void** con_cls) {
  auto* state = static_cast<State*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  if (r == nullptr) return MHD_NO;
  r->owner = state;
  return state->handle(*r, method, upload, size);
}

void Server::State::on_completed(void* cls, MHD_Connection* connection, void** con_cls,
                                 MHD_RequestTerminationCode code) {
  auto* state = static_cast<State*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  *con_cls = nullptr;
  // The next request on a kept-alive connection has the header time to arrive.
  state->watch(connection, Clock::now() + state->options.header_timeout);
  if (r != nullptr) state->completed(r, code);
}

void Server::State::on_connection(void* cls, MHD_Connection* connection, void**,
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
