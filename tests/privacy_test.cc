// Nothing leaves the worker but its replies and its outputs: no files under the
// user's home or cache folders, and no network connection, while it serves real
// requests and while it sits idle between them.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files.h"
#include "testing/worker_process.h"

namespace {

using testing_files::TempDir;
using testing_process::Worker;

// The descriptors of process `pid` that are sockets, as "fd -> target". A folder
// that cannot be listed fails the test: it must not read as "no sockets". (A
// descriptor closed between the listing and its link being read is no error.)
std::vector<std::string> sockets_of(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  size_t listed = 0;
  for (; !error && entries != std::filesystem::directory_iterator();
       entries.increment(error)) {
    ++listed;
    std::error_code gone;
    std::string target = std::filesystem::read_symlink(entries->path(), gone).string();
    if (gone && gone != std::errc::no_such_file_or_directory)
      ADD_FAILURE() << entries->path() << ": " << gone.message();
    if (target.rfind("socket:", 0) == 0)
      found.push_back(entries->path().filename().string() + " -> " + target);
  }
  if (error) ADD_FAILURE() << dir << ": " << error.message();
  // The worker always holds its pipes and its private copy of stdout.
  if (listed < 3) ADD_FAILURE() << dir << " lists " << listed << " descriptors";
  return found;
}

// Every path below `dir`, for a readable failure message.
std::vector<std::string> contents(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    found.push_back(entry.path().string());
  return found;
}

TEST(PrivacyTest, ServingLeavesHomeEmptyAndOpensNoSocket) {
  TempDir home;  // HOME and XDG_CACHE_HOME both point here; it must stay empty
  TempDir work;
  Worker worker(std::chrono::seconds(120),
                {"HOME=" + home.path(), "XDG_CACHE_HOME=" + home.path()});
  ASSERT_EQ(worker.read_line(), "{\"ready\":true}\n");
  const auto ready = std::chrono::steady_clock::now();

  std::vector<std::string> seen;
  auto look = [&] {
    for (const std::string& s : sockets_of(worker.pid())) seen.push_back(s);
  };
  look();

  const std::string frame = work.file("frame.bgra");
  testing_files::write_bytes(frame, std::string(320 * 240 * 4, '\x80'));
  worker.send("{\"id\":\"c\",\"input\":\"" + testing_files::photo("astronaut.png") +
              "\",\"output\":\"" + work.file("cut.png") + "\"}\n");
  EXPECT_EQ(worker.read_line(),
            "{\"height\":512,\"id\":\"c\",\"ok\":true,\"width\":512}\n");
  look();
  worker.send("{\"id\":\"m\",\"input\":\"" + frame + "\",\"output\":\"" +
              work.file("frame.mask") + "\",\"mask\":true,\"w\":320,\"h\":240}\n");
  EXPECT_EQ(worker.read_line(), "{\"id\":\"m\",\"ok\":true}\n");

  // A runtime that reports home does so from a thread of its own while the worker
  // waits for its next request (the one we ship looked its collector up about 9 s
  // after start): watch the idle worker closely until well past that.
  while (std::chrono::steady_clock::now() - ready < std::chrono::seconds(15)) {
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto end = worker.finish();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(contents(home.path()), std::vector<std::string>{});
}

}  // namespace
