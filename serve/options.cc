#include "serve/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace subject_serve {
namespace {

constexpr char kUsage[] = R"(Usage: subject-serve [OPTION]...
Serves subject-worker over HTTP, with a web page at /.

  POST /v1/cut             the picture as the body, or multipart/form-data with a
                           field "file": the cut-out as image/png
                           (?format=mask: the mask as a greyscale PNG)
  POST /v1/mask?w=W&h=H    a raw BGRA frame as the body: the raw mask, 1 byte a pixel
  POST /api/remove         multipart "file", with "om" (mask only) and "bgc" (R,G,B[,A]
                           background); "model" and the alpha matting fields "a",
                           "af", "ab", "ae" are accepted and have no effect
  GET  /healthz            200 when a worker is ready
  GET  /metrics            Prometheus text format

Options:
  --listen ADDR:PORT        address to listen on (default 127.0.0.1:7000; [::1]:PORT
                            for IPv6; port 0 takes a free port)
  --workers N               worker processes (default: one per two cores)
  --queue N                 requests that may wait for a worker; more get 503 with
                            Retry-After (default 16)
  --max-body BYTES          largest request body, suffixes K, M, G (default 100M)
  --memory-budget BYTES     memory a worker may take for one request, judged from the
                            picture's header before it is decoded; larger pictures
                            get 413 (suffixes K, M, G; default 1G)
  --request-timeout S       longest a request may wait for a worker, and again the
                            longest a worker may take on it; then 504 (default 60)
  --max-connections N       open connections at once (default 128)
  --max-client-connections N
                            open connections from one client address, below
                            --max-connections (default: a quarter of it, at most 32)
  --max-header-bytes BYTES  request line and headers together (default 16K)
  --max-headers N           header fields in one request (default 64)
  --header-timeout S        time to send the request line and headers, and the longest
                            a kept-alive connection may idle between requests (default 10)
  --body-timeout S          time to send a body before the minimum rate applies
                            (default 20)
  --min-body-rate BYTES     bytes a second a body must average after that (default 64K)
  --idle-timeout S          a connection on which nothing moves is closed (default 30)
  --allow-host NAMES        host names (comma-separated) that requests may be sent to,
                            besides IP addresses and localhost: NAME, .DOMAIN for
                            every name under it, * for any; requests to other names
                            get 421 (a guard against DNS rebinding)
  --token-file PATH         requests need "Authorization: Bearer TOKEN", TOKEN being the
                            file's first line; required when listening on an address
                            other than loopback
  --no-auth                 listen on other addresses without a token
  --temp-dir DIR            where the private folder for uploads is made (default
                            $TMPDIR, else /tmp)
  --worker PATH             the subject-worker program (default: beside subject-serve)
  --help                    show this help and exit
  --version                 show the version and exit

One line per request is logged on stderr. SIGTERM (or SIGINT) stops taking
connections, finishes the requests in flight and exits 0.
)";

bool parse_unsigned(const char* text, std::uint64_t& value, bool size_suffix) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0) return false;
  int shift = 0;
  if (size_suffix && *end != '\0' && end[1] == '\0') {
    switch (*end) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: return false;
    }
    ++end;
  }
  if (*end != '\0' || v > (~0ull >> shift)) return false;
  value = v << shift;
  return true;
}

bool parse_seconds(const char* text, std::chrono::milliseconds& value) {
  errno = 0;
  char* end = nullptr;
  double s = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(s > 0) || s > 86400 * 7) return false;
  value = std::chrono::milliseconds(static_cast<long long>(s * 1000 + 0.5));
  return value.count() > 0;
}

bool parse_listen(const std::string& text, Options& options) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) != 1 &&
      inet_pton(AF_INET6, host.c_str(), address) != 1)
    return false;
  std::uint64_t number = 0;
  if (!parse_unsigned(port.c_str(), number, false) || number > 65535) return false;
  options.host = host;
  options.port = static_cast<int>(number);
  return true;
}

}  // namespace

bool is_loopback(const std::string& host) {
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address, kLoopback, 16) == 0;
  }
  return false;
}

int parse_options(int argc, char** argv, Options& options) {
  options.workers = std::max(1u, std::thread::hardware_concurrency() / 2);
  auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "subject-serve: %s\nTry 'subject-serve --help'.\n",
                 message.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "--version") {
      std::printf("subject-serve %s\n", SW_VERSION);
      return -1;
    }
    if (arg == "--no-auth") {
      options.no_auth = true;
      continue;
    }
    std::string value;
    size_t equals = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return usage_error(arg.compare(0, 2, "--") == 0 ? arg + " needs a value"
                                                      : "unknown argument " + arg);
    }
    std::uint64_t number = 0;
    bool ok = true;
    auto count = [&](unsigned& target, std::uint64_t low, std::uint64_t high) {
      ok = parse_unsigned(value.c_str(), number, false) && number >= low && number <= high;
      if (ok) target = static_cast<unsigned>(number);
    };
    if (arg == "--listen") {
      ok = parse_listen(value, options);
    } else if (arg == "--workers") {
      count(options.workers, 1, 256);
    } else if (arg == "--queue") {
      count(options.queue, 0, 1u << 20);
    } else if (arg == "--max-body") {
      ok = parse_unsigned(value.c_str(), options.max_body, true) && options.max_body > 0;
    } else if (arg == "--memory-budget") {
      ok = parse_unsigned(value.c_str(), options.memory_budget, true) &&
           options.memory_budget > 0;
    } else if (arg == "--request-timeout") {
      ok = parse_seconds(value.c_str(), options.request_timeout);
    } else if (arg == "--max-connections") {
      count(options.max_connections, 1, 1u << 20);
    } else if (arg == "--max-client-connections") {
      count(options.max_client_connections, 1, 1u << 20);
    } else if (arg == "--max-header-bytes") {
      ok = parse_unsigned(value.c_str(), number, true) && number >= 1024 &&
           number <= (64u << 20);
      if (ok) options.max_header_bytes = static_cast<unsigned>(number);
    } else if (arg == "--max-headers") {
      count(options.max_headers, 1, 1u << 16);
    } else if (arg == "--header-timeout") {
      ok = parse_seconds(value.c_str(), options.header_timeout);
    } else if (arg == "--body-timeout") {
      ok = parse_seconds(value.c_str(), options.body_timeout);
    } else if (arg == "--min-body-rate") {
      ok = parse_unsigned(value.c_str(), options.min_body_rate, true) &&
           options.min_body_rate > 0;
    } else if (arg == "--idle-timeout") {
      ok = parse_seconds(value.c_str(), options.idle_timeout);
    } else if (arg == "--allow-host") {
      size_t start = 0;
      while (start <= value.size()) {
        const size_t comma = std::min(value.find(',', start), value.size());
        const std::string name = value.substr(start, comma - start);
        ok = ok && !name.empty();
        options.allowed_hosts.push_back(name);
        start = comma + 1;
      }
    } else if (arg == "--token-file") {
      options.token_file = value;
    } else if (arg == "--temp-dir") {
      options.temp_parent = value;
    } else if (arg == "--worker") {
      options.worker_path = value;
    } else {
      return usage_error("unknown option " + arg);
    }
    if (!ok || value.empty()) return usage_error("bad value for " + arg + ": " + value);
  }
  if (options.max_client_connections == 0)
    options.max_client_connections =
        std::max(1u, std::min(32u, options.max_connections / 4));
  else if (options.max_client_connections >= options.max_connections &&
           options.max_connections > 1)
    return usage_error("--max-client-connections must be below --max-connections");
  if (!is_loopback(options.host) && options.token_file.empty() && !options.no_auth)
    return usage_error("listening on " + options.host +
                       " needs --token-file (or --no-auth to serve without a token)");
  return 0;
}

}  // namespace subject_serve
