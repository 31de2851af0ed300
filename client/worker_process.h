#ifndef SUBJECT_WORKER_CLIENT_WORKER_PROCESS_H_
#define SUBJECT_WORKER_CLIENT_WORKER_PROCESS_H_

// The client's worker as a process: started on pipes, ended and reaped. The protocol
// spoken on the pipes is worker_channel.h's. Private to client/.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "client/file_descriptor.h"

namespace subject_worker {

// One worker process and this process's ends of its pipes (non-blocking). At most one
// process at a time; -1 and no descriptors when none runs.
class WorkerProcess {
 public:
  WorkerProcess() = default;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts `path` with default signal handling, whatever the host has set. Returns ""
  // or why it did not start ("pipe: ...", "could not start PATH: ...").
  // REQUIRES: none running.
  std::string spawn(const std::string& path);

  // Waits up to `grace` for the worker to exit on its own, then kills it, and reaps
  // it; closes every pipe. Returns how it ended ("exit status 0", "killed by signal 9
  // (Killed)", "... after it stopped answering").
  std::string reap(std::chrono::milliseconds grace);

  // End of input: a worker finishes and exits with status 0.
  void close_stdin() { in_.reset(); }
  // A ready worker has pointed its stderr elsewhere.
  void close_stderr() { err_.reset(); }

  pid_t pid() const { return pid_; }
  int in() const { return in_.get(); }
  int out() const { return out_.get(); }
  int err() const { return err_.get(); }

 private:
  pid_t pid_ = -1;
  FileDescriptor in_;
  FileDescriptor out_;
  FileDescriptor err_;  // read until the ready line
};

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_WORKER_PROCESS_H_
