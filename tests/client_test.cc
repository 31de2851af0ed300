// The host client against the real worker binary, and against a few stand-in workers
// (shell scripts) that misbehave in ways the real one should not.

#include "subject_worker/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_signals.h"
#include "testing/png_checks.h"
#include "testing/shell_command.h"
#include "testing/test_files.h"

namespace {

using namespace std::chrono_literals;
using subject_worker::Client;
using subject_worker::Options;
using subject_worker::Result;
using subject_worker::ResultKind;
using testing_files::TempDir;
using testing_process::is_child;
using testing_process::reaped;
using testing_process::shell_script;
using testing_process::signal_child;
using testing_process::stop_child;

Options real_worker(std::chrono::milliseconds request_timeout = 60s) {
  Options options;
  options.worker_path = SW_WORKER_PATH;
  options.request_timeout = request_timeout;
  return options;
}

// Waits until the child `pid` has ended, without reaping it: the client must still do
// that.
::testing::AssertionResult wait_dead(pid_t pid) {
  ::testing::AssertionResult child = is_child(pid);
  if (!child) return child;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return ::testing::AssertionFailure() << "waitid failed";
  }
  return ::testing::AssertionSuccess();
}

TEST(ClientTest, ServesBothJobsAndTellsRefusalsApart) {
  TempDir dir;
  pid_t pid;
  {
    Client client(real_worker());
    ASSERT_EQ(client.start(), "");
    pid = client.pid();
    ASSERT_TRUE(is_child(pid));

    Result cat = client.cut(testing_files::photo("chelsea.png"), dir.file("cat.png"));
    ASSERT_TRUE(cat.ok) << cat.error;
    EXPECT_EQ(cat.width, 451);
    EXPECT_EQ(cat.height, 300);
    EXPECT_TRUE(testing_png::is_cutout_of(dir.file("cat.png"),
                                          testing_files::photo("chelsea.png")));
    testing_png::Picture cut;
    ASSERT_TRUE(testing_png::decode(dir.file("cat.png"), 4, &cut));
    const std::vector<uint8_t> alpha = testing_png::alpha_of(cut);
    EXPECT_TRUE(testing_png::is_chelsea_mask(alpha));
    // The same pixels as a frame: the mask is the cut-out's alpha, byte for byte.
    const std::vector<uint8_t> bgra =
        testing_png::bgra_frame_of(testing_files::photo("chelsea.png"));
    testing_files::write_bytes(dir.file("cat.bgra"),
                               std::string(bgra.begin(), bgra.end()));
    Result cat_mask = client.mask(dir.file("cat.bgra"), dir.file("cat.mask"), 451, 300);
    ASSERT_TRUE(cat_mask.ok) << cat_mask.error;
    const std::string mask = testing_files::read_bytes(dir.file("cat.mask"));
    EXPECT_TRUE(std::vector<uint8_t>(mask.begin(), mask.end()) == alpha);

    Result grass = client.cut(testing_files::photo("grass.png"), dir.file("grass.png"));
    EXPECT_FALSE(grass.ok);
    EXPECT_TRUE(grass.refused);
    EXPECT_TRUE(grass.no_subject());
    EXPECT_EQ(grass.error, "No subject found in this photo.");
    EXPECT_EQ(grass.kind, ResultKind::kNoSubject);
    EXPECT_STREQ(subject_worker::result_kind_name(grass.kind), "no subject");

    Result missing = client.cut(dir.file("missing.jpg"), dir.file("missing.png"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.refused);
    EXPECT_FALSE(missing.no_subject());
    EXPECT_EQ(missing.error, "Could not open this image.");
    EXPECT_TRUE(missing.cannot_read_input());

    // A system error on the output path, and one on the input frame: the first is the
    // output's, the second another system error.
    Result no_folder = client.cut(testing_files::photo("chelsea.png"),
                                  dir.file("none/cat.png"));
    EXPECT_TRUE(no_folder.refused);
    EXPECT_TRUE(no_folder.cannot_write_output()) << no_folder.error;
    Result no_frame = client.mask(dir.file("none.bgra"), dir.file("none.mask"), 4, 4);
    EXPECT_TRUE(no_frame.refused);
    EXPECT_EQ(no_frame.kind, ResultKind::kSystemError) << no_frame.error;

    testing_files::write_bytes(dir.file("frame.bgra"), std::string(64 * 48 * 4, '\0'));
    Result frame = client.mask(dir.file("frame.bgra"), dir.file("frame.mask"), 64, 48);
    ASSERT_TRUE(frame.ok) << frame.error;
    EXPECT_EQ(testing_files::read_bytes(dir.file("frame.mask")),
              std::string(64 * 48, '\0'));

    Result short_frame = client.mask(dir.file("frame.bgra"), dir.file("f2.mask"), 64, 49);
    EXPECT_FALSE(short_frame.ok);
    EXPECT_TRUE(short_frame.refused);
    EXPECT_EQ(short_frame.error, "Bad video frame.");
    EXPECT_TRUE(short_frame.bad_frame());

    // A relative path means the host's working folder at the time of the call, not the
    // one the worker was started in.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Result relative = client.cut(testing_files::photo("coffee.png"), "relative.png");
    ASSERT_EQ(::chdir(before), 0);
    EXPECT_TRUE(relative.ok) << relative.error;
    EXPECT_TRUE(testing_png::is_cutout_of(dir.file("relative.png"),
                                          testing_files::photo("coffee.png")));

    EXPECT_EQ(client.pid(), pid);  // one worker served everything
  }
  // The destructor let the worker end and reaped it.
  EXPECT_TRUE(reaped(pid));
}

TEST(ClientTest, DeadWorkerIsReportedAndReplaced) {
  TempDir dir;
  const std::string photo = testing_files::photo("chelsea.png");
  Client client(real_worker());
  ASSERT_EQ(client.start(), "");

  // Killed while a request is outstanding: stopped first, so that it cannot answer
  // before the kill lands, and killed once the request waits in its stdin.
  pid_t first = client.pid();
  ASSERT_TRUE(stop_child(first));
  const int worker_stdin =
      ::open(("/proc/" + std::to_string(first) + "/fd/0").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(worker_stdin, 0);
  std::thread killer([first, worker_stdin] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int waiting = 0;
    while (::ioctl(worker_stdin, FIONREAD, &waiting) == 0 && waiting == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(waiting, 0) << "the request never reached the worker";
    EXPECT_TRUE(signal_child(first, SIGKILL));
  });
  Result killed = client.cut(photo, dir.file("a.png"));
  killer.join();
  ::close(worker_stdin);
  EXPECT_FALSE(killed.ok);
  EXPECT_FALSE(killed.refused);
  EXPECT_EQ(killed.kind, ResultKind::kWorkerDied);
  EXPECT_TRUE(killed.worker_lost());
  EXPECT_NE(killed.error.find("died during the request (killed by signal 9"),
            std::string::npos)
      << killed.error;
  EXPECT_TRUE(reaped(first));
  EXPECT_EQ(client.pid(), -1);

  Result next = client.cut(photo, dir.file("b.png"));
  EXPECT_TRUE(next.ok) << next.error;
  pid_t second = client.pid();
  ASSERT_TRUE(is_child(second));
  EXPECT_NE(second, first);

  // Killed while idle: the request meets a closed pipe. SIGPIPE must not reach this
  // process, which keeps the default action for it.
  ASSERT_TRUE(signal_child(second, SIGKILL));
  ASSERT_TRUE(wait_dead(second));
  Result idle = client.cut(photo, dir.file("c.png"));
  EXPECT_FALSE(idle.ok);
  EXPECT_FALSE(idle.refused);
  EXPECT_EQ(idle.kind, ResultKind::kWorkerDied);
  EXPECT_NE(idle.error.find("died"), std::string::npos) << idle.error;

  EXPECT_TRUE(client.cut(photo, dir.file("d.png")).ok);
}

// A stand-in that answers at once, so that the replacement's answer cannot miss the
// deadline on a loaded machine: the deadline is the client's, whatever the worker.
TEST(ClientTest, SilentWorkerTimesOutAndIsReplaced) {
  TempDir dir;
  const std::string photo = testing_files::photo("chelsea.png");
  Options options;
  options.worker_path = dir.file("prompt");
  options.request_timeout = 10s;
  testing_process::write_executable(options.worker_path,
                                    "#!/usr/bin/env python3\n"
                                    "import json, sys\n"
                                    "print('{\"ready\":true}', flush=True)\n"
                                    "for line in sys.stdin:\n"
                                    "    r = {'id': json.loads(line)['id'], 'ok': True, "
                                    "'width': 1, 'height': 1}\n"
                                    "    print(json.dumps(r), flush=True)\n");
  Client client(options);
  ASSERT_EQ(client.start(), "");
  pid_t stuck = client.pid();
  ASSERT_TRUE(stop_child(stuck));

  Result late = client.cut(photo, dir.file("a.png"));
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(late.refused);
  EXPECT_TRUE(late.timed_out());
  EXPECT_NE(late.error.find("did not answer within 10 s"), std::string::npos)
      << late.error;
  EXPECT_TRUE(reaped(stuck));

  Result next = client.cut(photo, dir.file("b.png"));
  EXPECT_TRUE(next.ok) << next.error;
  EXPECT_NE(client.pid(), stuck);
}

TEST(ClientTest, WorkersThatNeverGetReady) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string worker;
    std::chrono::milliseconds ready_timeout;  // long where the limit is not the point
    std::string error;                        // start()'s message, and each request's
  };
  const Case kCases[] = {
      {"missing executable", dir.file("nowhere"), 60s,
       "could not start " + dir.file("nowhere") + ": No such file or directory"},
      {"exits with a message",
       shell_script(dir, "exits", "echo 'cannot load the model' >&2\nexit 3\n"), 60s,
       dir.file("exits") +
           " ended before it was ready (exit status 3): cannot load the model"},
      {"never ready",
       shell_script(dir, "sleeps", "echo '{\"ready\":false}'\nexec sleep 60\n"), 300ms,
       dir.file("sleeps") + " was not ready within 0.3 s"},
  };
  for (const Case& c : kCases) {
    Options options;
    options.worker_path = c.worker;
    options.ready_timeout = c.ready_timeout;
    Client client(options);
    EXPECT_EQ(client.start(), c.error) << c.name;
    EXPECT_EQ(client.pid(), -1) << c.name;
    Result r = client.cut(dir.file("in.jpg"), dir.file("out.png"));
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.refused) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.kind, ResultKind::kCannotStart) << c.name;
  }
}

// A stand-in worker that answers each request after a line that is not JSON and a
// reply to another id.
constexpr char kChattyWorker[] = R"sh(echo '{"ready":true}'
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed 's/.*"id":"\([^"]*\)".*/\1/')
  echo 'not json'
  echo '{"id":"other","ok":false,"error":"not yours"}'
  echo "{\"id\":\"$id\",\"ok\":true,\"width\":7,\"height\":5}"
done
)sh";

TEST(ClientTest, RepliesAreMatchedById) {
  TempDir dir;
  Options options;
  options.worker_path = shell_script(dir, "chatty", kChattyWorker);
  Client client(options);
  for (int i = 0; i < 2; ++i) {
    Result r = client.cut(dir.file("in.jpg"), dir.file("out.png"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.width, 7);
    EXPECT_EQ(r.height, 5);
  }
}

}  // namespace
