// The plug-in's work apart from GIMP: the frame in its private folder, the worker's
// answers turned into masks or messages, and the folder gone on every path. The real
// worker's masks are compared with GIMP's in plugin_test.cc; here fake workers (shell
// scripts) give the answers that a real one rarely gives.

#include "gimp/subject_mask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "subject_worker/client.h"
#include "testing/test_files.h"

namespace {

using subject_worker_gimp::Failure;
using subject_worker_gimp::LayerFrame;
using subject_worker_gimp::WorkerStart;
using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;

namespace fs = std::filesystem;

// TMPDIR set to a fresh folder for the life of the object.
class PrivateTmp {
 public:
  // The old value is copied into a string before setenv runs, because the pointer that getenv
  // gives may no longer be valid once the variable changes.
  PrivateTmp() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // This body runs before dir_ is destroyed, so TMPDIR has its old value back by the time the
  // folder goes.
  ~PrivateTmp() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  // Empty when TMPDIR was not set at all, which the destructor restores with unsetenv; a variable
  // set to an empty string is kept as an empty string.
  std::optional<std::string> old_;
};

// A worker that gets ready and answers every mask request by running `answer` in sh,
// with $id and $out set from the request.
std::string fake_worker(const TempDir& dir, const std::string& answer) {
  // The name is fixed, so a second call with the same dir replaces the first script.
  const std::string path = dir.file("fake-worker");
  write_bytes(
      path,
      "#!/bin/sh\n"
      "echo '{\"ready\":true}'\n"
      "while IFS= read -r line; do\n"
      "  id=$(printf '%s' \"$line\" | sed 's/.*\"id\":\"\\([^\"]*\\)\".*/\\1/')\n"
      "  out=$(printf '%s' \"$line\" | sed 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/')\n"
      "  " +
          answer +
          "\n"
          "done\n");
  // The script is started as a program, which needs the execute bit.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A shell command, not a C++ format: the script's own printf expands %s and \n, and the reply
// carries the id of the request it answers.
constexpr char kReplyOk[] = "printf '{\"id\":\"%s\",\"ok\":true}\\n' \"$id\"";

// Asks for a mask with a client of its own and returns the failure's text. The mask itself is
// dropped; a call that succeeds gives a text that matches none of the expected messages.
std::string message_of(LayerFrame& frame, const std::string& worker) {
  subject_worker::Options options;
  options.worker_path = worker;
  subject_worker::Client client(options);
  try {
    frame.mask(client);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "(no failure)";
}

TEST(LayerFrameTest, FrameIsBgraInAPrivateFolderThatGoes) {
  PrivateTmp tmp;
  {
    LayerFrame frame(2, 3);
    const std::vector<std::string> made = tmp.entries();
    ASSERT_EQ(made.size(), 1u);
    // With a start position of 0, rfind can match only at the beginning, so this tests for a
    // prefix.
    EXPECT_EQ(made[0].rfind("subject-worker-gimp-" + std::to_string(::getpid()) + "-", 0),
              0u)
        << made[0];
    const std::string folder = tmp.path() + "/" + made[0];
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // 07777 keeps the set-id and sticky bits in the comparison as well as the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // One row is 2 pixels of 4 bytes, so top holds one row and rest holds two; together they fill
    // the 2 x 3 frame.
    const std::uint8_t top[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t rest[] = {9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24};
    frame.add_rows(top, 1);
    frame.add_rows(rest, 2);
    // The escapes are octal. Bytes 1 and 3 of each pixel change places and the fourth stays: 9,
    // 10, 11, 12 becomes 11, 10, 9, 12, written \13\12\11\14. The file is read while the frame is
    // still alive, so the rows must have reached it by then.
    EXPECT_EQ(
        read_bytes(folder + "/frame.bgra"),
        std::string("\3\2\1\4\7\6\5\10\13\12\11\14\17\16\15\20\23\22\21\24\27\26\25\30"));
  }
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(LayerFrameTest, FoldersOfKilledRunsAreRemoved) {
  PrivateTmp tmp;
  // No process has the number pid_max; this test's own folder-like entries stay.
  std::string pid_max = read_bytes("/proc/sys/kernel/pid_max");
  // Drops the newline that ends the file in /proc, which would otherwise become part of the
  // folder's name.
  pid_max.erase(pid_max.find_last_not_of('\n') + 1);
  const std::string gone = tmp.path() + "/subject-worker-gimp-" + pid_max + "-AbC123";
  // Carries the number of this running process, so it must survive although its name has the same
  // form as the removed one.
  const std::string alive =
      tmp.path() + "/subject-worker-gimp-" + std::to_string(::getpid()) + "-XyZ789";
  const std::string other = tmp.path() + "/subject-worker-gimp-notes";
  for (const std::string& folder : {gone, alive, other}) {
    fs::create_directories(folder);
    write_bytes(folder + "/frame.bgra", "pixels");
  }
  {
    // The checks run while the frame exists, so the removal must be done by the end of its
    // constructor.
    LayerFrame frame(1, 1);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(alive + "/frame.bgra"));
    EXPECT_TRUE(fs::exists(other + "/frame.bgra"));
  }
  // Cleared by hand, so that the last check fails only for something the frame left behind.
  fs::remove_all(alive);
  fs::remove_all(other);
  EXPECT_TRUE(tmp.entries().empty());
}

TEST(LayerFrameTest, MaskFromTheWorker) {
  TempDir dir;
  PrivateTmp tmp;
  // Two pixels wide, one high: the worker's bytes come back as they are.
  const std::string worker =
      fake_worker(dir, "printf '\\000\\200' >\"$out\"; " + std::string(kReplyOk));
  LayerFrame frame(2, 1);
  const std::uint8_t pixels[8] = {};
  frame.add_rows(pixels, 1);
  subject_worker::Options options;
  options.worker_path = worker;
  subject_worker::Client client(options);
  // The script's printf reads \200 as octal, hence 128.
  EXPECT_EQ(frame.mask(client), (std::vector<std::uint8_t>{0, 128}));
}

TEST(LayerFrameTest, EveryFailureIsAMessageAndLeavesNoFolder) {
  struct Case {
    const char* name;
    std::string answer;  // the fake worker's, or "" for a worker that is not there
    // Compared as a prefix: the real message may go on after it.
    std::string message;
  };
  const Case cases[] = {
      {"all zero", "head -c 6 /dev/zero >\"$out\"; " + std::string(kReplyOk),
       "No subject found in this layer."},
      {"refused",
       "printf '{\"id\":\"%s\",\"ok\":false,\"error\":\"Bad video frame.\"}\\n' \"$id\"",
       "subject-worker could not mask this layer: Bad video frame."},
      {"short mask", "printf 'abc' >\"$out\"; " + std::string(kReplyOk),
       "subject-worker's mask is 3 bytes long, not 3 x 2."},
      {"no mask file", kReplyOk,
       "Cannot read subject-worker's mask: No such file or directory."},
      {"died", "exit 3",
       "subject-worker gave no mask: the worker died during the request (exit status 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;  // the fake worker's, outside the private TMPDIR
    PrivateTmp tmp;
    {
      LayerFrame frame(3, 2);
      // 3 x 2 pixels of 4 bytes. The mask has one byte a pixel, so the "all zero" case writes 6
      // bytes and has the right size, while "abc" is 3 short.
      const std::uint8_t pixels[24] = {};
      frame.add_rows(pixels, 2);
      EXPECT_EQ(message_of(frame, fake_worker(dir, c.answer)).substr(0, c.message.size()),
                c.message);
    }
    EXPECT_TRUE(tmp.entries().empty());
  }
}

TEST(LayerFrameTest, WorkerThatCannotStart) {
  PrivateTmp tmp;
  subject_worker::Options options;
  options.worker_path = "/nonexistent/subject-worker";
  subject_worker::Client client(options);
  // Stands outside the try block: the failure to start has to come from wait(), not from here.
  WorkerStart start(client);
  try {
    start.wait();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(),
                 "subject-worker did not start: could not start "
                 "/nonexistent/subject-worker: No such file or directory");
  }
}

TEST(LayerFrameTest, RefusedBeforeAnythingIsWritten) {
  struct Case {
    std::int64_t width, height;
    const char* tmpdir;
    const char* message;
  };
  // 16384 x 16383 is 268,419,072, one row of 16,383 pixels over the limit. The second case
  // multiplies to 2^80, which does not fit in 64 bits, so a plain product could not be relied on
  // to refuse it.
  const Case cases[] = {
      {16384, 16383, nullptr,
       "This layer is too large for subject-worker: 16384 x 16383 pixels, where it takes "
       "at most 268,402,689 (16383 x 16383)."},
      {std::int64_t{1} << 40, std::int64_t{1} << 40, nullptr,
       "This layer is too large for subject-worker: 1099511627776 x 1099511627776 "
       "pixels, "
       "where it takes at most 268,402,689 (16383 x 16383)."},
      {10, 10, "/nonexistent",
       "Cannot make a temporary folder in /nonexistent: No such file or directory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PrivateTmp tmp;
    // Set after tmp has saved the earlier value, so its destructor still restores that one.
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
    try {
      LayerFrame frame(c.width, c.height);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
    EXPECT_TRUE(tmp.entries().empty());
  }
  PrivateTmp tmp;
  // Nothing catches a Failure here, so a refusal would fail the test.
  LayerFrame largest(16383, 16383);  // the limit itself is taken
}

}  // namespace
