// Programs run as a user runs them, through the shell, and the stand-in workers
// (small scripts) that tests put in the real worker's place.

#ifndef SUBJECT_WORKER_TESTING_SHELL_COMMAND_H_
#define SUBJECT_WORKER_TESTING_SHELL_COMMAND_H_

#include <string>

#include "testing/test_files.h"

namespace testing_process {

// What a command run through the shell left behind.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit (a signal, an abort)
  std::string out;
  std::string err;
};

// Runs `command` (shell code, from the test: never outside input) with /bin/sh in the
// folder `dir`, its stdout and stderr to the files .out and .err there, so that
// neither is a terminal, then `redirect` (stdin from /dev/null unless told otherwise).
// Waits for it to end.
Ran run_shell(const std::string& dir, const std::string& command,
              const std::string& redirect = "</dev/null");

// Writes `text` to `path` as a program (mode 0755), for a stand-in worker in any
// language its first line names.
void write_executable(const std::string& path, const std::string& text);

// A shell script `name` in `dir` that runs `body`; returns its path.
std::string shell_script(const testing_files::TempDir& dir, const std::string& name,
                         const std::string& body);

}  // namespace testing_process

#endif  // SUBJECT_WORKER_TESTING_SHELL_COMMAND_H_
