// The worker on pipes set up the way a host may set them up: non-blocking ends, a
// small pipe, a file-size limit, a host that stops listening, a host that pauses.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/test_files.h"
#include "testing/worker_checks.h"
#include "testing/worker_process.h"

namespace {

using testing_files::TempDir;
using testing_process::expect_clean_end;
using testing_process::Options;
using testing_process::Outcome;
using testing_process::Worker;

constexpr char kReady[] = "{\"ready\":true}\n";

std::string cut_request(const std::string& id, const std::string& input,
                        const std::string& output) {
  return "{\"id\":\"" + id + "\",\"input\":\"" + input + "\",\"output\":\"" + output +
         "\"}\n";
}

std::string mask_request(const std::string& id, const std::string& input,
                         const std::string& output, int w, int h) {
  return "{\"id\":\"" + id + "\",\"input\":\"" + input + "\",\"output\":\"" + output +
         "\",\"mask\":true,\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
         "}\n";
}

TEST(PipesTest, RepliesGoOutWholeOnANonBlockingSmallPipe) {
  Options options;
  options.nonblocking_stdout = true;
  options.stdout_pipe_bytes = 4096;
  Worker worker(options);
  ASSERT_EQ(worker.read_line(), kReady);
  // Ids of a megabyte make replies far longer than the pipe holds, so that the
  // worker meets a full pipe many times within each line.
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 20, 'b');
  worker.send(cut_request(first, "/nonexistent/i", "/nonexistent/o") +
              cut_request(second, "/nonexistent/i", "/nonexistent/o"));
  const std::string error = "{\"error\":\"Could not open this image.\",\"id\":\"";
  EXPECT_EQ(worker.read_line(), error + first + "\",\"ok\":false}\n");
  EXPECT_EQ(worker.read_line(), error + second + "\",\"ok\":false}\n");
  expect_clean_end(worker);
}

// Waits until the worker's main thread sits in poll(), which is where it waits for
// input that a non-blocking stdin does not have yet.
::testing::AssertionResult waits_in_poll(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    if (!in) return ::testing::AssertionFailure() << "cannot read " << path;
    std::getline(in, last);
    char* end = nullptr;
    const long call = std::strtol(last.c_str(), &end, 10);
    if (end != last.c_str() && (call == SYS_poll || call == SYS_ppoll))
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionFailure() << "the worker never waited in poll(); last seen: "
                                       << last;
}

TEST(PipesTest, NonBlockingStdinIsWaitedOnUntilItEnds) {
  Options options;
  options.nonblocking_stdin = true;
  Worker worker(options);
  ASSERT_EQ(worker.read_line(), kReady);
  ASSERT_TRUE(waits_in_poll(worker.pid()));
  worker.send(cut_request("1", "/nonexistent/i", "/nonexistent/o"));
  EXPECT_EQ(worker.read_line(),
            "{\"error\":\"Could not open this image.\",\"id\":\"1\",\"ok\":false}\n");
  ASSERT_TRUE(waits_in_poll(worker.pid()));
  worker.send(cut_request("2", "/nonexistent/i", "/nonexistent/o"));
  EXPECT_EQ(worker.read_line(),
            "{\"error\":\"Could not open this image.\",\"id\":\"2\",\"ok\":false}\n");
  expect_clean_end(worker);
}

TEST(PipesTest, FileSizeLimitGivesAnErrorReplyAndTheWorkerGoesOn) {
  TempDir dir;
  const std::string cut = dir.file("cut.png");
  const std::string sentinel = "sentinel bytes";
  testing_files::write_bytes(cut, sentinel);
  const std::string frame = dir.file("frame.bgra");
  testing_files::write_bytes(frame, std::string(16 * 16 * 4, '\x40'));

  Options options;
  options.file_size_limit = 1000;
  Worker worker(options);
  ASSERT_EQ(worker.read_line(), kReady);
  worker.send(cut_request("big", testing_files::photo("horse.png"), cut));
  EXPECT_EQ(worker.read_line(),
            "{\"error\":\"File too large: " + cut + "\",\"id\":\"big\",\"ok\":false}\n");
  EXPECT_EQ(testing_files::read_bytes(cut), sentinel);
  // A 256-byte mask fits under the limit.
  worker.send(mask_request("small", frame, dir.file("frame.mask"), 16, 16));
  EXPECT_EQ(worker.read_line(), "{\"id\":\"small\",\"ok\":true}\n");
  EXPECT_EQ(testing_files::read_bytes(dir.file("frame.mask")).size(), 256u);
  expect_clean_end(worker);
}

TEST(PipesTest, HostThatStopsListeningIsStillServedUntilStdinEnds) {
  TempDir dir;
  const std::string frame = dir.file("frame.bgra");
  testing_files::write_bytes(frame, std::string(16 * 16 * 4, '\x40'));
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  worker.close_stdout();
  worker.send(cut_request("lost", "/nonexistent/i", "/nonexistent/o") +
              mask_request("m", frame, dir.file("frame.mask"), 16, 16));
  Outcome end = worker.finish();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(testing_files::read_bytes(dir.file("frame.mask")).size(), 256u);
}

// The worker's resident memory in MB.
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// After a frame, the model's working blocks (about 90 MB for the int8 model) stay for
// the next one; a worker left without a request for a few seconds hands them back. The
// memory at rest is taken once the model has run (its first run, here the first
// frame's, plans the runtime's memory). Under AddressSanitizer the heap holds freed
// memory back from reuse (its quarantine), so the model's tensors under 4 MiB, which
// come from the heap, would be mapped afresh for every frame: not here.
TEST(PipesTest, ModelMemoryStaysForTheNextFrameAndGoesWhenIdle) {
  TempDir dir;
  const std::string frame = dir.file("frame.bgra");
  testing_files::write_bytes(frame, std::string(1280 * 720 * 4, '\x40'));
  Options options;
  if (kAddressSanitizer) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                  (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
  }
  Worker worker(options);
  ASSERT_EQ(worker.read_line(), kReady);
  worker.send(mask_request("1", frame, dir.file("frame.mask"), 1280, 720));
  ASSERT_EQ(worker.read_line(), "{\"id\":\"1\",\"ok\":true}\n");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const double rest = resident_mb(worker.pid());
  worker.send(mask_request("2", frame, dir.file("frame.mask"), 1280, 720));
  ASSERT_EQ(worker.read_line(), "{\"id\":\"2\",\"ok\":true}\n");
  const double busy = resident_mb(worker.pid());
  constexpr double kBlocksMb = 60;  // the blocks, less what the heap may keep
  EXPECT_GT(busy - rest, kBlocksMb)
      << "at rest: " << rest << " MB, after a frame: " << busy;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double idle = busy;
  while (idle - rest >= 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idle = resident_mb(worker.pid());
  }
  EXPECT_GE(busy - idle, kBlocksMb) << "after a frame: " << busy << " MB, idle: " << idle;
  EXPECT_LT(idle - rest, 30) << "at rest: " << rest << " MB, idle: " << idle;
  expect_clean_end(worker);
}

}  // namespace
