// subject-serve: subject-worker as an HTTP service with a web page. See --help.

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "serve/memory_budget.h"
#include "serve/options.h"
#include "serve/server.h"

namespace {

// The token is the file's first line, without its line end. A file that others (not
// its owner, not its group) may read or write is refused, as ssh refuses such a key:
// anyone on the machine could use the service, or give it their own token.
bool read_token(const std::string& path, std::string& token) {
  std::ifstream file(path);
  struct stat st {};
  if (!file || ::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "subject-serve: cannot read a token from %s\n", path.c_str());
    return false;
  }
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    std::fprintf(stderr,
                 "subject-serve: the token file %s may be read or written by others "
                 "(mode %04o); make it private (chmod o-rw)\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  if (!std::getline(file, token)) token.clear();
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty())
    std::fprintf(stderr, "subject-serve: cannot read a token from %s\n", path.c_str());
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
  if (!options.token_file.empty() && !read_token(options.token_file, token)) return 1;
  if (options.no_auth && options.token_file.empty() &&
      !subject_serve::is_loopback(options.host))
    std::fprintf(stderr,
                 "subject-serve: warning: serving %s without a token (--no-auth): "
                 "anyone who reaches it can use it\n",
                 options.host.c_str());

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
