#ifndef SUBJECT_WORKER_CLIENT_WORKER_CHANNEL_H_
#define SUBJECT_WORKER_CLIENT_WORKER_CHANNEL_H_

// The client's lines on a worker's pipes, each step within a deadline: whole lines from
// its stdout, whole writes to its stdin, and its stderr kept for a worker that ends
// before it is ready. What the lines mean is client.cc's. Private to client/.

#include <chrono>
#include <cstddef>
#include <string>

#include "client/worker_process.h"

namespace subject_worker {

using Clock = std::chrono::steady_clock;

// The longest line read from the worker. Its replies are a few hundred bytes (a path
// of PATH_MAX bytes, escaped, stays far below); a longer line is not a reply.
constexpr size_t kMaxLine = 1 << 20;

// Milliseconds left until `deadline`, for poll(); never negative.
int ms_left(Clock::time_point deadline);

// "0.3 s", "60 s".
std::string seconds_text(std::chrono::milliseconds ms);

// Why WorkerChannel::read_line() returned false.
enum class Stop { kEnded, kTimedOut, kTooLong };

// REQUIRES: `process` outlives the channel.
class WorkerChannel {
 public:
  explicit WorkerChannel(WorkerProcess& process) : process_(process) {}

  // The next whole line from the worker's stdout. Returns false when stdout ended, the
  // deadline passed (checked before every read, so a worker that never stops writing
  // cannot hold it off) or a line grew longer than kMaxLine; `why` tells which.
  bool read_line(Clock::time_point deadline, std::string& line, Stop* why);

  // Writes all of `bytes` to the worker's stdin, with SIGPIPE held back on this thread.
  // Returns false when the worker is gone or, with `timed_out` set, when the deadline
  // passed.
  bool write_all(const std::string& bytes, Clock::time_point deadline, bool* timed_out);

  // Collects what the worker (or the dynamic loader) still writes to stderr until it
  // closes it or `until` passes.
  void collect_last_words(Clock::time_point until);
  // The first 2000 bytes the worker wrote to stderr, without the last line break.
  std::string last_words() const;

  void forget_stderr() { err_bytes_.clear(); }
  // Drops what was read of a worker that is gone.
  void forget_stdout() {
    out_bytes_.clear();
    scanned_ = 0;
  }

 private:
  bool pump(Clock::time_point deadline, bool* timed_out);
  bool take_stderr();

  WorkerProcess& process_;
  std::string out_bytes_;
  size_t scanned_ = 0;  // out_bytes_[0, scanned_) holds no newline
  std::string err_bytes_;
};

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_WORKER_CHANNEL_H_
