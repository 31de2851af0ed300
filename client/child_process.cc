/*
 * Starts a program with its stdin, stdout and stderr on pipes, and fills in the caller's child
 * with the pid and the parent's pipe ends only once the spawn has succeeded.
 */
#include "client/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace subject_worker {

ChildFailure start_child(const char* path, const ChildOptions& options, Child& child) {
  ChildFailure failure;
  FileDescriptor stdin_end, stdout_end, stderr_end, in, out, err;
  // Each pair is read end, then write end: the child reads from stdin_end but writes to stdout_end
  // and stderr_end.
  for (auto [read_end, write_end] :
       {std::pair{&stdin_end, &in}, std::pair{&out, &stdout_end},
        std::pair{&err, &stderr_end}}) {
    if ((failure.error = make_pipe(*read_end, *write_end)) != 0) {
      // Pipe and spawn errors share failure.error; this flag tells them apart.
      failure.pipe_failed = true;
      return failure;
    }
  }
  if (options.prepare) options.prepare(stdin_end.get(), stdout_end.get());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stdout_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_end.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec, so without this the child would inherit the
  // caller's.
  if (options.default_signals) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number directly instead of setting errno.
  failure.error = ::posix_spawn(&pid, path, &actions, &attr, argv,
                                options.environment ? options.environment : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (failure.error != 0) return failure;
  child.pid = pid;
  child.in = std::move(in);
  child.out = std::move(out);
  child.err = std::move(err);
  return failure;
}

}  // namespace subject_worker
