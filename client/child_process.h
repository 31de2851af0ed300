#ifndef SUBJECT_WORKER_CLIENT_CHILD_PROCESS_H_
#define SUBJECT_WORKER_CLIENT_CHILD_PROCESS_H_

// The host side's one way to start a worker: a child process with its stdin, stdout
// and stderr each on a pipe of its own. Used by the client library and by the test
// support (testing/worker_process.h). Not installed.

#include <sys/types.h>

#include <functional>

#include "client/file_descriptor.h"

namespace subject_worker {

struct ChildOptions {
  // The child's whole environment, NAME=VALUE entries ending in null; null passes this
  // process's own.
  char* const* environment = nullptr;
  // The child starts with no signal blocked and every signal's action the default,
  // whatever this process has set.
  bool default_signals = false;
  // Called with the child's ends of its stdin and its stdout before it starts: their
  // status flags and the pipe's size are the child's too.
  std::function<void(int stdin_end, int stdout_end)> prepare;
};

// A started child and this process's ends of its pipes (close-on-exec, blocking).
struct Child {
  pid_t pid = -1;
  FileDescriptor in;   // its stdin
  FileDescriptor out;  // its stdout
  FileDescriptor err;  // its stderr
};

// What start_child() could not do.
struct ChildFailure {
  int error = 0;             // errno's value, 0 when the child started
  bool pipe_failed = false;  // no pipe could be made (else posix_spawn failed)
};

// Starts `path` without arguments. On failure `child` holds nothing.
ChildFailure start_child(const char* path, const ChildOptions& options, Child& child);

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_CLIENT_CHILD_PROCESS_H_
