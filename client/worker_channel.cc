#include "client/worker_channel.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace subject_worker {
namespace {

constexpr size_t kStderrKept = 2000;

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

bool WorkerChannel::read_line(Clock::time_point deadline, std::string& line, Stop* why) {
  for (;;) {
    size_t end = out_bytes_.find('\n', scanned_);
    if (end != std::string::npos) {
      line.assign(out_bytes_, 0, end);
      out_bytes_.erase(0, end + 1);
      scanned_ = 0;
      return true;
    }
    scanned_ = out_bytes_.size();
    if (out_bytes_.size() > kMaxLine) {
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

bool WorkerChannel::write_all(const std::string& bytes, Clock::time_point deadline,
                              bool* timed_out) {
  SigpipeBlock block;
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(process_.in(), bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fd = {process_.in(), POLLOUT, 0};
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

void WorkerChannel::collect_last_words(Clock::time_point until) {
  while (process_.err() >= 0) {
    pollfd fd = {process_.err(), POLLIN, 0};
    int n = ::poll(&fd, 1, ms_left(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !take_stderr()) break;
  }
}

std::string WorkerChannel::last_words() const {
  std::string said = err_bytes_;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said;
}

// Reads whatever the worker's stdout and stderr have, waiting until `deadline` for
// something to arrive. Returns false once stdout has ended or the deadline passed.
bool WorkerChannel::pump(Clock::time_point deadline, bool* timed_out) {
  *timed_out = false;
  for (;;) {
    pollfd fds[2] = {{process_.out(), POLLIN, 0}, {process_.err(), POLLIN, 0}};
    int n = ::poll(fds, process_.err() >= 0 ? 2 : 1, ms_left(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      *timed_out = true;
      return false;
    }
    if (n < 0) return false;
    if (process_.err() >= 0 && fds[1].revents != 0 && !take_stderr())
      process_.close_stderr();
    if (fds[0].revents != 0) {
      char chunk[4096];
      ssize_t got = ::read(process_.out(), chunk, sizeof chunk);
      if (got > 0) {
        out_bytes_.append(chunk, static_cast<size_t>(got));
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

// Reads one chunk of the worker's stderr, keeping the first kStderrKept bytes.
// Returns false once stderr has ended.
bool WorkerChannel::take_stderr() {
  char chunk[4096];
  ssize_t got = ::read(process_.err(), chunk, sizeof chunk);
  if (got > 0 && err_bytes_.size() < kStderrKept) {
    err_bytes_.append(
        chunk, std::min(static_cast<size_t>(got), kStderrKept - err_bytes_.size()));
    return true;
  }
  return !(got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN));
}

}  // namespace subject_worker
