// The client against stand-in workers (shell scripts) that never stop writing: with
// and without newlines, on stdout or stderr, before the ready line and during a
// request. Every deadline fires, and a line that never ends is cut off at the limit.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "subject_worker/client.h"
#include "testing/child_signals.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"

namespace {

using namespace std::chrono_literals;
using subject_worker::Client;
using subject_worker::Options;
using subject_worker::Result;
using subject_worker::ResultKind;
using testing_files::TempDir;
using testing_process::reaped;
using testing_process::shell_script;

// Endless output: lines of "y", or one line of "x" that never ends.
constexpr char kLines[] = "exec yes";
constexpr char kNoNewline[] = "exec tr '\\000' x < /dev/zero";

TEST(ClientFloodTest, FloodsBeforeTheReadyLineEndTheStart) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // after the worker's path
  } cases[] = {
      {"lines", std::string(kLines) + "\n", " was not ready within 0.3 s"},
      // stdout stays open (as descriptor 3) while stderr floods.
      {"stderr", "exec 3>&1\nexec yes >&2\n", " was not ready within 0.3 s"},
      {"no-newline", std::string(kNoNewline) + "\n",
       " wrote a line longer than 1 MiB before it was ready, and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.worker_path = shell_script(dir, c.name, c.body);
    options.ready_timeout = 300ms;
    Client client(options);
    EXPECT_EQ(client.start(), options.worker_path + c.error);
    EXPECT_EQ(client.pid(), -1);
  }
}

TEST(ClientFloodTest, FloodsDuringARequestEndTheRequestAndTheWorker) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string flood;
    std::string error;
    ResultKind kind;
  } cases[] = {
      {"lines", kLines,
       "the worker did not answer within 0.3 s and was stopped; the next request starts "
       "a new one",
       ResultKind::kTimedOut},
      // Replies to other ids keep coming; none is this request's.
      {"other-replies", "exec yes '{\"id\":\"other\",\"ok\":true,\"width\":1,\"height\":1}'",
       "the worker did not answer within 0.3 s and was stopped; the next request starts "
       "a new one",
       ResultKind::kTimedOut},
      {"no-newline", kNoNewline,
       "the worker wrote a line longer than 1 MiB and was stopped; the next request "
       "starts a new one",
       ResultKind::kWorkerDied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.worker_path =
        shell_script(dir, c.name, "echo '{\"ready\":true}'\nread -r line\n" + c.flood + "\n");
    options.request_timeout = 300ms;
    Client client(options);
    ASSERT_EQ(client.start(), "");
    const pid_t flooding = client.pid();
    Result r = client.cut(dir.file("in.jpg"), dir.file("out.png"));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(client.pid(), -1);
    EXPECT_TRUE(reaped(flooding));
  }
}

}  // namespace
