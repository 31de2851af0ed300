#include "testing/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_process {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what `fd` has into `bytes`; closes `fd` once it has ended.
void drain(int& fd, std::string& bytes) {
  char chunk[64 * 1024];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    bytes.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

}  // namespace

Worker::Worker(std::chrono::seconds limit, const std::vector<std::string>& environment)
    : Worker(Options{limit, environment}) {}

Worker::Worker(const Options& options)
    : deadline_(std::chrono::steady_clock::now() + options.limit) {
  const std::vector<std::string>& environment = options.environment;
  // A worker that dies must not take the test down with SIGPIPE on the next send.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Status flags belong to the pipe end that both processes share.
  if (options.nonblocking_stdin)
    ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (options.nonblocking_stdout)
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  if (options.stdout_pipe_bytes > 0)
    ::fcntl(out[1], F_SETPIPE_SZ, options.stdout_pipe_bytes);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  char path[] = SW_WORKER_PATH;
  char* argv[] = {path, nullptr};
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced =
        std::any_of(environment.begin(), environment.end(),
                    [&](const std::string& o) { return o.rfind(name + "=", 0) == 0; });
    if (!replaced) entries.push_back(std::move(entry));
  }
  entries.insert(entries.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int failed = ::posix_spawn(&pid_, path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);

  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (failed != 0) {
    pid_ = -1;
    reaped_ = true;
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    throw std::runtime_error(std::string("cannot start ") + SW_WORKER_PATH + ": " +
                             std::strerror(failed));
  }
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (options.file_size_limit >= 0) {
    // Set before any request is sent, so before the worker writes any file.
    const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                          static_cast<rlim_t>(options.file_size_limit)};
    if (::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) != 0)
      throw std::runtime_error("prlimit failed");
  }
}

void Worker::close_stdout() { close_fd(out_); }

Worker::~Worker() {
  if (!reaped_) kill_now();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Worker::kill_now() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

template <typename Done>
bool Worker::pump(Done done) {
  for (;;) {
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = true;
      kill_now();
      return done();
    }
    pollfd fds[3];
    nfds_t count = 0;
    const bool writing = in_ >= 0 && pending_at_ < pending_.size();
    if (writing) fds[count++] = {in_, POLLOUT, 0};
    if (out_ >= 0) fds[count++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
    if (count == 0) return done();
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_) {
        ssize_t n =
            ::write(in_, pending_.data() + pending_at_, pending_.size() - pending_at_);
        if (n > 0) {
          pending_at_ += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          close_fd(in_);  // the worker has gone: what is left can never arrive
          pending_at_ = pending_.size();
        }
      } else if (fds[i].fd == out_) {
        drain(out_, out_bytes_);
      } else if (fds[i].fd == err_) {
        drain(err_, err_bytes_);
      }
    }
  }
}

void Worker::send(const std::string& bytes) {
  if (in_ < 0) return;
  pending_ = bytes;
  pending_at_ = 0;
  pump([&] { return pending_at_ == pending_.size(); });
  pending_.clear();
  pending_at_ = 0;
}

std::string Worker::read_line() {
  pump([&] { return out_bytes_.find('\n') != std::string::npos; });
  size_t lf = out_bytes_.find('\n');
  size_t take = lf == std::string::npos ? out_bytes_.size() : lf + 1;
  std::string line = out_bytes_.substr(0, take);
  out_bytes_.erase(0, take);
  return line;
}

Outcome Worker::finish() {
  close_fd(in_);
  pump([&] { return out_ < 0 && err_ < 0; });
  while (!reaped_) {
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
    } else if (done < 0 && errno != EINTR) {
      throw std::runtime_error("waitpid failed");
    } else if (std::chrono::steady_clock::now() >= deadline_) {
      timed_out_ = true;
      kill_now();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Outcome outcome;
  outcome.out = std::move(out_bytes_);
  outcome.err = std::move(err_bytes_);
  out_bytes_.clear();
  err_bytes_.clear();
  outcome.timed_out = timed_out_;
  if (!timed_out_ && WIFEXITED(status_)) outcome.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  return outcome;
}

Outcome run_worker(const std::string& input) {
  Worker worker;
  worker.send(input);
  return worker.finish();
}

}  // namespace testing_process
