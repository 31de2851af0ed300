// subject-serve: subject-worker as an HTTP service with a web page. See --help.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "serve/memory_budget.h"
#include "serve/options.h"
#include "serve/server.h"

namespace {

// The token is the file's first line, without its line end.
bool read_token(const std::string& path, std::string& token) {
  std::ifstream file(path);
  if (!file || !std::getline(file, token)) return false;
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return !token.empty();
}

}  // namespace

int main(int argc, char** argv) {
  subject_serve::Options options;
  const int parsed = subject_serve::parse_options(argc, argv, options);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;

  if (!subject_serve::start_header_reader(argv[0])) {
    std::fprintf(stderr, "subject-serve: cannot start libvips\n");
    return 1;
  }

  std::string token;
  if (!options.token_file.empty() && !read_token(options.token_file, token)) {
    std::fprintf(stderr, "subject-serve: cannot read a token from %s\n",
                 options.token_file.c_str());
    return 1;
  }

  // Every thread started from here on leaves these signals to sigwait() below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  subject_serve::Server server(options, token);
  const std::string error = server.start();
  if (!error.empty()) {
    std::fprintf(stderr, "subject-serve: %s\n", error.c_str());
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  std::fprintf(stderr, "subject-serve: listening on http://%s%s%s:%d/ with %u workers\n",
               v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "", server.port(),
               options.workers);
  std::fflush(stderr);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  std::fprintf(stderr, "subject-serve: %s: finishing the requests in flight\n",
               sig == SIGTERM ? "SIGTERM" : "SIGINT");
  server.drain();
  std::fprintf(stderr, "subject-serve: stopped\n");
  return 0;
}
