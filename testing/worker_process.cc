#include "testing/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/child_process.h"

extern char** environ;

namespace testing_process {
namespace {

// Reads what `fd` has into `bytes`; closes `fd` once it has ended.
void drain(subject_worker::FileDescriptor& fd, std::string& bytes) {
  char chunk[64 * 1024];
  ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n > 0) {
    bytes.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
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

  subject_worker::ChildOptions child_options;
  child_options.environment = envp.data();
  child_options.prepare = [&options](int stdin_end, int stdout_end) {
    // Status flags belong to the pipe end that both processes share.
    if (options.nonblocking_stdin) subject_worker::set_nonblocking(stdin_end);
    if (options.nonblocking_stdout) subject_worker::set_nonblocking(stdout_end);
    if (options.stdout_pipe_bytes > 0)
      ::fcntl(stdout_end, F_SETPIPE_SZ, options.stdout_pipe_bytes);
  };
  subject_worker::Child child;
  const subject_worker::ChildFailure failed =
      subject_worker::start_child(SW_WORKER_PATH, child_options, child);
  if (failed.pipe_failed) throw std::runtime_error("pipe failed");
  if (failed.error != 0) {
    reaped_ = true;
    throw std::runtime_error(std::string("cannot start ") + SW_WORKER_PATH + ": " +
                             std::strerror(failed.error));
  }
  pid_ = child.pid;
  in_ = std::move(child.in);
  out_ = std::move(child.out);
  err_ = std::move(child.err);
  subject_worker::set_nonblocking(in_.get());
  if (options.file_size_limit >= 0) {
    // Set before any request is sent, so before the worker writes any file.
    const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                          static_cast<rlim_t>(options.file_size_limit)};
    if (::prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) != 0)
      throw std::runtime_error("prlimit failed");
  }
}

void Worker::close_stdout() { out_.reset(); }

Worker::~Worker() {
  if (!reaped_) kill_now();
}

void Worker::kill_now() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  in_.reset();
  out_.reset();
  err_.reset();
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
    const bool writing = in_ && pending_at_ < pending_.size();
    if (writing) fds[count++] = {in_.get(), POLLOUT, 0};
    if (out_) fds[count++] = {out_.get(), POLLIN, 0};
    if (err_) fds[count++] = {err_.get(), POLLIN, 0};
    if (count == 0) return done();
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_.get()) {
        ssize_t n =
            ::write(in_.get(), pending_.data() + pending_at_, pending_.size() - pending_at_);
        if (n > 0) {
          pending_at_ += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          in_.reset();  // the worker has gone: what is left can never arrive
          pending_at_ = pending_.size();
        }
      } else if (fds[i].fd == out_.get()) {
        drain(out_, out_bytes_);
      } else if (fds[i].fd == err_.get()) {
        drain(err_, err_bytes_);
      }
    }
  }
}

void Worker::send(const std::string& bytes) {
  if (!in_) return;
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
  in_.reset();
  pump([&] { return !out_ && !err_; });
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
