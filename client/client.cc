#include "subject_worker/client.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

extern char** environ;

namespace subject_worker {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kWorkerName[] = "subject-worker";
constexpr std::chrono::milliseconds kExitGrace{1000};
constexpr size_t kStderrKept = 2000;
// The longest line read from the worker. Its replies are a few hundred bytes (a path
// of PATH_MAX bytes, escaped, stays far below); a longer line is not a reply.
constexpr size_t kMaxLine = 1 << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Milliseconds left until `deadline`, for poll(); never negative.
int ms_left(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

std::string seconds_text(std::chrono::milliseconds ms) {
  double s = static_cast<double>(ms.count()) / 1000.0;
  char text[32];
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) +
           (name ? std::string(" (") + name + ")" : "");
  }
  return "ended";
}

// The protocol carries paths as text: a relative path is made absolute here, so that
// it means the same whether or not the host changed its working folder after the worker
// started.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base = cwd;
  if (base.back() != '/') base += '/';
  return base + path;
}

// Writes on a pipe whose reader may be gone. SIGPIPE is held back on this thread only,
// and a SIGPIPE that the write raises is taken off again, so the host never sees it.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero = {0, 0};
        ::sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

std::string default_worker_path() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    if (executable(dir + kWorkerName)) return dir + kWorkerName;
    // Installed: the program in bin/, the worker in lib/subject-worker/.
    std::string installed = dir + "../lib/subject-worker/" + kWorkerName;
    if (executable(installed)) return installed;
  }
  return worker_on_path();
}

std::string worker_on_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";
    if (executable(dir + "/" + kWorkerName)) return dir + "/" + kWorkerName;
    begin = end + 1;
  }
  return "";
}

struct Client::Impl {
  Options options;
  std::string worker;  // the executable, once resolved
  pid_t pid = -1;
  int in = -1;   // the worker's stdin
  int out = -1;  // the worker's stdout
  int err = -1;  // the worker's stderr, read until the ready line
  std::string out_bytes;
  size_t scanned = 0;  // out_bytes[0, scanned) holds no newline
  std::string err_bytes;
  std::uint64_t next_id = 1;

  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() { stop(); }

  // Reads whatever the worker's stdout and stderr have, waiting until `deadline` for
  // something to arrive. Returns false once stdout has ended or the deadline passed.
  bool pump(Clock::time_point deadline, bool* timed_out) {
    *timed_out = false;
    for (;;) {
      pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      int n = ::poll(fds, err >= 0 ? 2 : 1, ms_left(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        *timed_out = true;
        return false;
      }
      if (n < 0) return false;
      if (err >= 0 && fds[1].revents != 0) {
        char chunk[4096];
        ssize_t got = ::read(err, chunk, sizeof chunk);
        if (got > 0 && err_bytes.size() < kStderrKept) {
          err_bytes.append(
              chunk, std::min(static_cast<size_t>(got), kStderrKept - err_bytes.size()));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          close_fd(err);
        }
      }
      if (fds[0].revents != 0) {
        char chunk[4096];
        ssize_t got = ::read(out, chunk, sizeof chunk);
        if (got > 0) {
          out_bytes.append(chunk, static_cast<size_t>(got));
          return true;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) return false;
      }
      // A worker that only writes to stderr does not hold the deadline off either.
      if (Clock::now() >= deadline) {
        *timed_out = true;
        return false;
      }
    }
  }

  // Why read_line() returned false.
  enum class Stop { kEnded, kTimedOut, kTooLong };

  // The next whole line from the worker's stdout. Returns false when stdout ended, the
  // deadline passed (checked before every read, so a worker that never stops writing
  // cannot hold it off) or a line grew longer than kMaxLine; `why` tells which.
  bool read_line(Clock::time_point deadline, std::string& line, Stop* why) {
    for (;;) {
      size_t end = out_bytes.find('\n', scanned);
      if (end != std::string::npos) {
        line.assign(out_bytes, 0, end);
        out_bytes.erase(0, end + 1);
        scanned = 0;
        return true;
      }
      scanned = out_bytes.size();
      if (out_bytes.size() > kMaxLine) {
        *why = Stop::kTooLong;
        return false;
      }
      if (Clock::now() >= deadline) {
        *why = Stop::kTimedOut;
        return false;
      }
      bool timed_out = false;
      if (!pump(deadline, &timed_out)) {
        *why = timed_out ? Stop::kTimedOut : Stop::kEnded;
        return false;
      }
    }
  }

  // Waits up to `grace` for the worker to exit on its own, then kills it, and reaps
  // it. Returns how it ended.
  std::string reap(std::chrono::milliseconds grace) {
    if (pid < 0) return "ended";
    int status = 0;
    pid_t got = 0;
    auto deadline = Clock::now() + grace;
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      struct timespec step = {0, 5 * 1000 * 1000};
      ::nanosleep(&step, nullptr);
    }
    bool killed = false;
    if (got == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
    close_fd(in);
    close_fd(out);
    close_fd(err);
    out_bytes.clear();
    scanned = 0;
    if (got < 0) return "ended";  // reaped by someone else (SIGCHLD ignored)
    std::string how = describe_status(status);
    return killed ? how + " after it stopped answering" : how;
  }

  void stop() {
    if (pid < 0) return;
    close_fd(in);  // end of input: the worker finishes and exits with status 0
    reap(kExitGrace);
  }

  std::string spawn() {
    if (worker.empty())
      worker = options.worker_path.empty() ? default_worker_path() : options.worker_path;
    if (worker.empty())
      return std::string(kWorkerName) +
             " was not found next to this program, in ../lib/subject-worker/ from it, "
             "or on PATH";
    int to_worker[2], from_worker[2], errors[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0)
      return std::string("pipe: ") + std::strerror(errno);
    if (::pipe2(from_worker, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(to_worker[0]);
      ::close(to_worker[1]);
      return std::string("pipe: ") + std::strerror(e);
    }
    if (::pipe2(errors, O_CLOEXEC) != 0) {
      int e = errno;
      for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]})
        ::close(fd);
      return std::string("pipe: ") + std::strerror(e);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_worker[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_worker[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    // The child starts with default signal handling whatever the host has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char> path(worker.begin(), worker.end());
    path.push_back('\0');
    char* argv[] = {path.data(), nullptr};
    int failed = ::posix_spawn(&pid, path.data(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    ::close(errors[1]);
    in = to_worker[1];
    out = from_worker[0];
    err = errors[0];
    if (failed != 0) {
      pid = -1;
      close_fd(in);
      close_fd(out);
      close_fd(err);
      return "could not start " + worker + ": " + std::strerror(failed);
    }
    for (int fd : {in, out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return "";
  }

  std::string start() {
    if (pid >= 0) return "";
    err_bytes.clear();
    std::string failed = spawn();
    if (!failed.empty()) return failed;
    auto deadline = Clock::now() + options.ready_timeout;
    std::string line;
    Stop why = Stop::kEnded;
    while (read_line(deadline, line, &why)) {
      json ready = json::parse(line, nullptr, false);
      if (ready.is_object() && ready.value("ready", false) == true) {
        close_fd(err);  // the worker has pointed its stderr elsewhere by now
        return "";
      }
    }
    if (why == Stop::kTimedOut) {
      reap(std::chrono::milliseconds(0));
      return worker + " was not ready within " + seconds_text(options.ready_timeout);
    }
    if (why == Stop::kTooLong) {
      reap(std::chrono::milliseconds(0));
      return worker + " wrote a line longer than " + line_limit_text() +
             " before it was ready, and was stopped";
    }
    // Collect the last words the worker (or the dynamic loader) left on stderr.
    auto until = Clock::now() + std::chrono::milliseconds(200);
    while (err >= 0) {
      pollfd fd = {err, POLLIN, 0};
      int n = ::poll(&fd, 1, ms_left(until));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char chunk[4096];
      ssize_t got = ::read(err, chunk, sizeof chunk);
      if (got > 0 && err_bytes.size() < kStderrKept)
        err_bytes.append(
            chunk, std::min(static_cast<size_t>(got), kStderrKept - err_bytes.size()));
      else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
        break;
    }
    std::string how = reap(kExitGrace);
    std::string said = err_bytes;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return worker + " ended before it was ready (" + how + ")" +
           (said.empty() ? "" : ": " + said);
  }

  static Result failure(std::string message) {
    Result r;
    r.error = std::move(message);
    return r;
  }

  // Sends `request` (without its id) and waits for the reply that carries its id.
  Result send(json request, bool expect_size) {
    std::string failed = start();
    if (!failed.empty()) return failure(failed);

    const std::string id = std::to_string(next_id++);
    request["id"] = id;
    std::string line;
    try {
      line = request.dump() + "\n";
    } catch (const json::exception&) {
      return failure("the paths must be valid UTF-8 to be sent to the worker");
    }

    auto deadline = Clock::now() + options.request_timeout;
    bool timed_out = false;
    if (!write_all(line, deadline, &timed_out))
      return died(timed_out ? Stop::kTimedOut : Stop::kEnded);

    std::string reply_line;
    Stop why = Stop::kEnded;
    while (read_line(deadline, reply_line, &why)) {
      json reply = json::parse(reply_line, nullptr, false);
      if (!reply.is_object()) continue;
      auto found = reply.find("id");
      if (found == reply.end() || !found->is_string() || *found != id) continue;
      return interpret(reply, expect_size);
    }
    return died(why);
  }

  static std::string line_limit_text() {
    return std::to_string(kMaxLine >> 20) + " MiB";
  }

  bool write_all(const std::string& bytes, Clock::time_point deadline, bool* timed_out) {
    SigpipeBlock block;
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(in, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fd = {in, POLLOUT, 0};
        int ready = ::poll(&fd, 1, ms_left(deadline));
        if (ready == 0) {
          *timed_out = true;
          return false;
        }
        continue;
      }
      return false;  // EPIPE: the worker is gone
    }
    return true;
  }

  Result died(Stop why) {
    if (why == Stop::kTimedOut) {
      reap(std::chrono::milliseconds(0));
      return failure("the worker did not answer within " +
                     seconds_text(options.request_timeout) +
                     " and was stopped; the next request starts a new one");
    }
    if (why == Stop::kTooLong) {
      reap(std::chrono::milliseconds(0));
      return failure("the worker wrote a line longer than " + line_limit_text() +
                     " and was stopped; the next request starts a new one");
    }
    std::string how = reap(kExitGrace);
    return failure("the worker died during the request (" + how +
                   "); the next request starts a new one");
  }

  static Result interpret(const json& reply, bool expect_size) {
    Result r;
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean())
      return failure("the worker's reply has no \"ok\": " + reply.dump());
    if (*ok == false) {
      auto error = reply.find("error");
      r.refused = true;
      r.error = error != reply.end() && error->is_string() ? error->get<std::string>()
                                                           : "refused without a reason";
      return r;
    }
    if (expect_size) {
      auto w = reply.find("width");
      auto h = reply.find("height");
      if (w == reply.end() || h == reply.end() || !w->is_number_integer() ||
          !h->is_number_integer())
        return failure("the worker's reply has no size: " + reply.dump());
      r.width = w->get<std::int64_t>();
      r.height = h->get<std::int64_t>();
    }
    r.ok = true;
    return r;
  }
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::string Client::start() { return impl_->start(); }

Result Client::cut(const std::string& input, const std::string& output) {
  return impl_->send({{"input", absolute(input)}, {"output", absolute(output)}}, true);
}

Result Client::mask(const std::string& input, const std::string& output,
                    std::int64_t width, std::int64_t height) {
  return impl_->send({{"input", absolute(input)},
                      {"output", absolute(output)},
                      {"mask", true},
                      {"w", width},
                      {"h", height}},
                     false);
}

pid_t Client::pid() const { return impl_->pid; }

void Client::stop() { impl_->stop(); }

}  // namespace subject_worker
