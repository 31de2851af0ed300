/*
 * Starts a worker and ends it. spawn() fills the pid and the pipe ends only once the child has
 * started, so a failed start leaves the object idle; reap() waits, kills if it must and makes it
 * idle again, ready for another spawn().
 */
#include "client/worker_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/child_process.h"

namespace subject_worker {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

std::string WorkerProcess::spawn(const std::string& path) {
  ChildOptions options;
  options.default_signals = true;
  Child child;
  const ChildFailure failed = start_child(path.c_str(), options, child);
  if (failed.pipe_failed) return std::string("pipe: ") + std::strerror(failed.error);
  if (failed.error != 0)
    return "could not start " + path + ": " + std::strerror(failed.error);
  pid_ = child.pid;
  in_ = std::move(child.in);
  out_ = std::move(child.out);
  err_ = std::move(child.err);
  // The channel's write_all() needs EAGAIN from a full pipe to wait in poll() under its deadline;
  // a blocking write could overrun it.
  for (int fd : {in_.get(), out_.get(), err_.get()}) set_nonblocking(fd);
  return "";
}

std::string WorkerProcess::reap(std::chrono::milliseconds grace) {
  if (pid_ < 0) return "ended";
  int status = 0;
  pid_t got = 0;
  auto deadline = Clock::now() + grace;
  // waitpid gives 0 while the child still runs, so this looks about every 5 ms; a grace of zero
  // still looks once before the kill.
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    struct timespec step = {0, 5 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
  bool killed = false;
  if (got == 0) {
    ::kill(pid_, SIGKILL);
    killed = true;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  // Forgetting the pid keeps a later reap() from signalling an unrelated process given the same
  // number.
  pid_ = -1;
  in_.reset();
  out_.reset();
  err_.reset();
  if (got < 0) return "ended";  // reaped by someone else (SIGCHLD ignored)
  std::string how = describe_status(status);
  return killed ? how + " after it stopped answering" : how;
}

}  // namespace subject_worker
