// subject-serve's command line: every limit the service puts on its clients.

#ifndef SUBJECT_WORKER_SERVE_OPTIONS_H_
#define SUBJECT_WORKER_SERVE_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace subject_serve {

struct Options {
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 address, without brackets
  int port = 7000;                 // 0: any free port (the one taken is printed)
  unsigned workers = 1;            // worker processes; default: one per two cores
  unsigned queue = 16;             // requests waiting for a worker before 503
  std::uint64_t max_body = 100ull << 20;
  // What one request may take in its worker, judged from the picture's header (or the
  // frame's size) before the worker decodes it: 1 GiB holds an 80 MP photo's cut-out.
  std::uint64_t memory_budget = 1ull << 30;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  unsigned max_connections = 128;
  // Open connections from one client address; 0: a quarter of max_connections, at
  // most 32 (always below max_connections, so that one client cannot take them all).
  unsigned max_client_connections = 0;
  unsigned max_header_bytes = 16 << 10;
  unsigned max_headers = 64;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(20)};
  std::uint64_t min_body_rate = 64 << 10;  // bytes a second, once body_timeout has passed
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Host names the service answers to besides its addresses and "localhost".
  std::vector<std::string> allowed_hosts;
  std::string token_file;
  bool no_auth = false;
  std::string temp_parent;  // empty: $TMPDIR, else /tmp
  std::string worker_path;  // empty: subject-worker beside this program
};

// Whether `host` is a loopback address (127.0.0.0/8 or ::1).
bool is_loopback(const std::string& host);

// Reads the command line into `options`. Returns 0 to go on, -1 after --help or
// --version (exit 0), or 2 after a usage error (printed on stderr).
int parse_options(int argc, char** argv, Options& options);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_OPTIONS_H_
