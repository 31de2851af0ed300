#ifndef SUBJECT_WORKER_TESTING_WORKER_PROCESS_H_
#define SUBJECT_WORKER_TESTING_WORKER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/file_descriptor.h"

namespace testing_process {

// What a finished worker left behind.
struct Outcome {
  std::string out;         // stdout not yet taken by Worker::read_line
  std::string err;         // all of stderr
  int exit_code = -1;      // the exit status, or -1 when the worker did not exit
  int signal = 0;          // the signal that ended the worker, or 0
  bool timed_out = false;  // the deadline passed and the worker was killed
};

// How the worker's end of things is set up.
struct Options {
  std::chrono::seconds limit{120};
  // NAME=VALUE entries that replace or add to the test's own environment.
  std::vector<std::string> environment;
  bool nonblocking_stdin = false;   // O_NONBLOCK on the worker's end of stdin
  bool nonblocking_stdout = false;  // O_NONBLOCK on the worker's end of stdout
  int stdout_pipe_bytes = 0;        // the stdout pipe's capacity; 0 keeps the default
  int64_t file_size_limit = -1;     // the worker's RLIMIT_FSIZE in bytes; -1 for none
};

// The worker binary (SW_WORKER_PATH) running as a child, with its stdin, stdout and
// stderr each on a pipe of its own. Every wait polls all three pipes, so neither side
// can block the other on a full pipe. A worker still running when the deadline passes
// is killed and timed_out() turns true; every call returns at once after that.
class Worker {
 public:
  // `environment` holds NAME=VALUE entries that replace or add to the test's own.
  explicit Worker(std::chrono::seconds limit = std::chrono::seconds(120),
                  const std::vector<std::string>& environment = {});
  explicit Worker(const Options& options);
  ~Worker();  // kills the worker if it is still running
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Writes all of `bytes` to the worker's stdin.
  void send(const std::string& bytes);
  // The next stdout line with its LF; without the LF when stdout ended first.
  std::string read_line();
  // Closes the test's end of stdout, as a host that stops listening does.
  void close_stdout();
  // Closes stdin, collects what is left on stdout and stderr, and waits for the exit.
  Outcome finish();

  bool timed_out() const { return timed_out_; }
  // All that the worker has written to stderr so far.
  const std::string& err_so_far() const { return err_bytes_; }
  pid_t pid() const { return pid_; }

 private:
  // Moves bytes between the pipes and the buffers until `done` holds, all pipes
  // are closed, or the deadline passes. Returns whether `done` holds.
  template <typename Done>
  bool pump(Done done);
  void kill_now();

  pid_t pid_ = -1;
  subject_worker::FileDescriptor in_;
  subject_worker::FileDescriptor out_;
  subject_worker::FileDescriptor err_;
  std::string pending_;  // not yet written to stdin
  size_t pending_at_ = 0;
  std::string out_bytes_;
  std::string err_bytes_;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  int status_ = 0;
  bool reaped_ = false;
};

// Starts a worker, writes `input` to its stdin, closes it and waits for the end.
Outcome run_worker(const std::string& input);

}  // namespace testing_process

#endif  // SUBJECT_WORKER_TESTING_WORKER_PROCESS_H_
