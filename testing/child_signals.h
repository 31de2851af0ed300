#ifndef SUBJECT_WORKER_TESTING_CHILD_SIGNALS_H_
#define SUBJECT_WORKER_TESTING_CHILD_SIGNALS_H_

// Signals and waits for pids that a test got from the code under test. A broken client
// can hand back 0 or -1, and kill(-1, SIGKILL) as root signals every process on the
// machine: here such a pid fails the test and nothing is sent.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace testing_process {

// Whether `pid` is a process whose parent is this test (running or not yet reaped).
inline ::testing::AssertionResult is_child(pid_t pid) {
  if (pid <= 0) return ::testing::AssertionFailure() << "pid " << pid << " is no process";
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  // The name in field 2 may hold spaces and parentheses; the fields after its last ')'
  // are the state and the parent's pid.
  const size_t close = text.rfind(')');
  char state = 0;
  long parent = -1;
  if (close == std::string::npos ||
      std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
    return ::testing::AssertionFailure() << "pid " << pid << " does not exist";
  if (parent != ::getpid())
    return ::testing::AssertionFailure()
           << "pid " << pid << " is not a child of this test (its parent is " << parent
           << ")";
  return ::testing::AssertionSuccess();
}

// Sends `sig` to `pid` if it is a child of this test; use as
// ASSERT_TRUE(signal_child(..)).
inline ::testing::AssertionResult signal_child(pid_t pid, int sig) {
  ::testing::AssertionResult child = is_child(pid);
  if (!child) return child;
  if (::kill(pid, sig) != 0)
    return ::testing::AssertionFailure()
           << "kill(" << pid << ", " << sig << "): " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// Stops the child `pid` and returns once every thread in it has stopped. kill() only
// marks SIGSTOP pending: a thread blocked in read() that is not scheduled before bytes
// arrive takes them first and stops after, so a test that needs them left in the pipe
// must wait for the stop. WNOWAIT leaves the stop for the code under test to see.
inline ::testing::AssertionResult stop_child(pid_t pid) {
  ::testing::AssertionResult sent = signal_child(pid, SIGSTOP);
  if (!sent) return sent;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) != 0) {
    if (errno != EINTR)
      return ::testing::AssertionFailure()
             << "waitid(" << pid << "): " << std::strerror(errno);
  }
  if (info.si_code != CLD_STOPPED)
    return ::testing::AssertionFailure() << "pid " << pid << " ended instead of stopping";
  return ::testing::AssertionSuccess();
}

// Waits for the child `pid` to end and reaps it; `status` gets its wait status.
inline ::testing::AssertionResult reap_child(pid_t pid, int& status) {
  ::testing::AssertionResult child = is_child(pid);
  if (!child) return child;
  pid_t done;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done != pid)
    return ::testing::AssertionFailure()
           << "waitpid(" << pid << "): " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// Whether the former child `pid` has ended and been reaped by someone, so that no
// process of that pid is left. Fails on a pid that cannot have been a child.
inline ::testing::AssertionResult reaped(pid_t pid) {
  if (pid <= 0) return ::testing::AssertionFailure() << "pid " << pid << " is no process";
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pid " << pid << " still exists";
}

}  // namespace testing_process

#endif  // SUBJECT_WORKER_TESTING_CHILD_SIGNALS_H_
