// The worker binary driven over real pipes, on its jobs: which job a request goes to,
// the replies of jobs that finish and of inputs that give no image, checked by the
// exact bytes of every line it writes and of the files it leaves.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/png_checks.h"
#include "testing/protocol_lines.h"
#include "testing/test_files.h"
#include "testing/worker_checks.h"
#include "testing/worker_process.h"

namespace {

using testing_files::TempDir;
using testing_process::expect_clean_end;
using testing_process::failure;
using testing_process::kBadFrame;
using testing_process::kCannotOpen;
using testing_process::kOutOfMemory;
using testing_process::kReady;
using testing_process::quoted;
using testing_process::replies_to;
using testing_process::request;
using testing_process::Worker;

// The two jobs refuse an empty frame-or-image file differently, which shows which job
// a request went to without running the model: the cut-out job cannot open it, the
// mask job finds it too short for positive sizes and makes no pixel buffer for the
// others.
TEST(ProtocolTest, JobChoice) {
  struct Case {
    const char* name;
    const char* fields;   // appended to id, input and output
    const char* message;  // the refusal in the reply
  };
  static const Case kCases[] = {
      {"mask true, w and h positive", R"(,"mask":true,"w":640,"h":480)", kBadFrame},
      {"mask true, w and h 1", R"(,"mask":true,"w":1,"h":1)", kBadFrame},
      {"mask true, keys in another order", R"(,"h":480,"w":640,"mask":true)", kBadFrame},
      {"mask true, w at INT64_MAX", R"(,"mask":true,"w":9223372036854775807,"h":1)",
       kBadFrame},
      {"mask true, w at INT64_MIN", R"(,"mask":true,"w":-9223372036854775808,"h":1)",
       kBadFrame},
      {"mask true, w and h negative", R"(,"mask":true,"w":-2,"h":-3)", kBadFrame},
      {"mask true, w zero", R"(,"mask":true,"w":0,"h":5)", kOutOfMemory},
      {"mask true, h zero", R"(,"mask":true,"w":5,"h":0)", kOutOfMemory},
      {"mask true, w and h zero", R"(,"mask":true,"w":0,"h":0)", kOutOfMemory},
      {"mask true, w negative", R"(,"mask":true,"w":-1,"h":5)", kOutOfMemory},
      {"mask true, h negative", R"(,"mask":true,"w":5,"h":-1)", kOutOfMemory},
      {"mask false", R"(,"mask":false,"w":640,"h":480)", kCannotOpen},
      {"mask the string true", R"(,"mask":"true","w":640,"h":480)", kCannotOpen},
      {"mask the number 1", R"(,"mask":1,"w":640,"h":480)", kCannotOpen},
      {"mask null", R"(,"mask":null,"w":640,"h":480)", kCannotOpen},
      {"mask an array", R"(,"mask":[true],"w":640,"h":480)", kCannotOpen},
      {"mask absent", R"(,"w":640,"h":480)", kCannotOpen},
      {"mask key in upper case", R"(,"Mask":true,"w":640,"h":480)", kCannotOpen},
      {"w missing", R"(,"mask":true,"h":480)", kCannotOpen},
      {"h missing", R"(,"mask":true,"w":640)", kCannotOpen},
      {"w and h missing", R"(,"mask":true)", kCannotOpen},
      {"h a string", R"(,"mask":true,"w":640,"h":"480")", kCannotOpen},
      {"w a string", R"(,"mask":true,"w":"640","h":480)", kCannotOpen},
      {"w null", R"(,"mask":true,"w":null,"h":480)", kCannotOpen},
      {"w true", R"(,"mask":true,"w":true,"h":480)", kCannotOpen},
      {"w an array", R"(,"mask":true,"w":[640],"h":480)", kCannotOpen},
      {"w an object", R"(,"mask":true,"w":{"v":640},"h":480)", kCannotOpen},
      {"w with a fraction part", R"(,"mask":true,"w":640.0,"h":480)", kCannotOpen},
      {"h with an exponent", R"(,"mask":true,"w":640,"h":4.8e2)", kCannotOpen},
      {"w above INT64_MAX", R"(,"mask":true,"w":9223372036854775808,"h":1)", kCannotOpen},
      {"w below INT64_MIN", R"(,"mask":true,"w":-9223372036854775809,"h":1)",
       kCannotOpen},
      {"h far above INT64_MAX", R"(,"mask":true,"w":1,"h":18446744073709551616)",
       kCannotOpen},
  };
  TempDir dir;
  const std::string empty = dir.file("empty");
  testing_files::write_bytes(empty, "");
  const std::string output = dir.file("out");
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  for (const Case& c : kCases) {
    EXPECT_EQ(replies_to(worker, request(quoted(c.name), empty, output, c.fields)),
              failure(quoted(c.name), c.message))
        << c.name;
    EXPECT_FALSE(testing_files::exists(output)) << c.name;
  }
  expect_clean_end(worker);
}

// A missing frame file gives the platform's own message, which quotes the path; line
// breaks, tabs and quotes from the path stay escaped inside the one reply line.
TEST(ProtocolTest, ErrorMessageWithLineBreakStaysOnOneLine) {
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  const std::string replies =
      replies_to(worker,
                 "{\"id\":\"nl\",\"input\":\"/nonexistent/a\\\"b\\tc\\nd\","
                 "\"output\":\"/nonexistent/o\",\"mask\":true,\"w\":2,\"h\":2}\n");
  const std::string head = "{\"error\":\"";
  const std::string tail = "\",\"id\":\"nl\",\"ok\":false}\n";
  ASSERT_GT(replies.size(), head.size() + tail.size()) << replies;
  EXPECT_EQ(replies.substr(0, head.size()), head) << replies;
  EXPECT_EQ(replies.substr(replies.size() - tail.size()), tail) << replies;
  EXPECT_EQ(replies.find('\n'), replies.size() - 1) << replies;
  EXPECT_EQ(replies.find('\r'), std::string::npos) << replies;
  EXPECT_EQ(replies.find('\t'), std::string::npos) << replies;
  EXPECT_NE(replies.find("/nonexistent/a\\\"b\\tc\\nd"), std::string::npos) << replies;
  expect_clean_end(worker);
}

// The three reply shapes of jobs that finish, on a real photo and a real frame.
TEST(ProtocolTest, SuccessfulReplies) {
  TempDir dir;
  const std::string frame = dir.file("frame");
  testing_files::write_bytes(frame, std::string(640 * 480 * 4, '\0'));
  const std::string rocket = testing_files::photo("rocket.jpg");  // 640 x 427

  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  EXPECT_EQ(replies_to(worker, request("\"frame\"", frame, dir.file("mask"),
                                       R"(,"mask":true,"w":640,"h":480)")),
            R"({"id":"frame","ok":true})"
            "\n");
  // A black frame has no subject: its mask is all 0.
  EXPECT_EQ(testing_files::read_bytes(dir.file("mask")), std::string(640 * 480, '\0'));

  EXPECT_EQ(replies_to(worker, request("\"photo\"", rocket, dir.file("photo.png"))),
            R"({"height":427,"id":"photo","ok":true,"width":640})"
            "\n");
  EXPECT_EQ(testing_files::read_bytes(dir.file("photo.png")).substr(0, 8),
            "\x89PNG\r\n\x1A\n");
  // rocket.jpg is a JPEG: its pixels as our decoder sees them are not at hand here, so
  // the cut-out is held to its own shape; chelsea's colours are checked exactly.
  testing_png::Picture rocket_cut;
  ASSERT_TRUE(testing_png::decode(dir.file("photo.png"), 4, &rocket_cut));
  EXPECT_EQ(rocket_cut.width, 640u);
  EXPECT_EQ(rocket_cut.height, 427u);
  EXPECT_EQ(rocket_cut.colour_type, 6);
  // Over an older file, which a reader holding it keeps whole.
  const std::string chelsea = testing_files::photo("chelsea.png");
  testing_files::write_bytes(dir.file("cat.png"), "an older cut-out");
  const int held = ::open(dir.file("cat.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  EXPECT_EQ(replies_to(worker, request("\"cat\"", chelsea, dir.file("cat.png"))),
            R"({"height":300,"id":"cat","ok":true,"width":451})"
            "\n");
  EXPECT_TRUE(testing_png::is_cutout_of(dir.file("cat.png"), chelsea));
  char old_bytes[64] = {};
  EXPECT_EQ(::pread(held, old_bytes, sizeof old_bytes - 1, 0), 16);
  EXPECT_STREQ(old_bytes, "an older cut-out");
  ::close(held);
  // The mask of the same pixels sent as a frame is the cut-out's alpha.
  const std::vector<uint8_t> bgra = testing_png::bgra_frame_of(chelsea);
  testing_files::write_bytes(dir.file("cat.bgra"), std::string(bgra.begin(), bgra.end()));
  EXPECT_EQ(replies_to(worker, request("\"cat mask\"", dir.file("cat.bgra"),
                                       dir.file("cat.mask"),
                                       R"(,"mask":true,"w":451,"h":300)")),
            R"({"id":"cat mask","ok":true})"
            "\n");
  testing_png::Picture cat;
  ASSERT_TRUE(testing_png::decode(dir.file("cat.png"), 4, &cat));
  const std::string mask = testing_files::read_bytes(dir.file("cat.mask"));
  EXPECT_TRUE(std::vector<uint8_t>(mask.begin(), mask.end()) == testing_png::alpha_of(cat));
  EXPECT_TRUE(testing_png::is_chelsea_mask(testing_png::alpha_of(cat)));

  // "mask" true without a usable "h": the cut-out job answers, with its full shape.
  EXPECT_EQ(replies_to(worker, request("\"no-h\"", rocket, dir.file("no-h.png"),
                                       R"(,"mask":true,"w":640)")),
            R"({"height":427,"id":"no-h","ok":true,"width":640})"
            "\n");
  EXPECT_EQ(testing_files::read_bytes(dir.file("no-h.png")),
            testing_files::read_bytes(dir.file("photo.png")));
  expect_clean_end(worker);
}

// Inputs that give no image: each is refused with the cut-out job's code-1 message,
// a file already at the output path keeps its bytes, and the worker goes on serving.
TEST(ProtocolTest, CutOutRefusesBrokenInputs) {
  struct Case {
    const char* name;
    std::string (*make)(const TempDir& dir);  // returns the input path
  };
  static const Case kCases[] = {
      {"JPEG cut to half its bytes",
       [](const TempDir& dir) {
         std::string jpeg = testing_files::read_bytes(testing_files::photo("rocket.jpg"));
         std::string path = dir.file("half.jpg");
         testing_files::write_bytes(path, jpeg.substr(0, jpeg.size() / 2));
         return path;
       }},
      {"PNG cut to half its bytes",
       [](const TempDir& dir) {
         std::string png =
             testing_files::read_bytes(testing_files::photo("astronaut.png"));
         std::string path = dir.file("half.png");
         testing_files::write_bytes(path, png.substr(0, png.size() / 2));
         return path;
       }},
      {"JPEG header only",
       [](const TempDir& dir) {
         std::string path = dir.file("header.jpg");
         testing_files::write_bytes(path, "\xFF\xD8\xFF\xE0");
         return path;
       }},
      {"text file named x.jpg",
       [](const TempDir& dir) {
         std::string path = dir.file("x.jpg");
         testing_files::write_bytes(path, "this is not a picture\n");
         return path;
       }},
      {"empty file",
       [](const TempDir& dir) {
         std::string path = dir.file("empty.png");
         testing_files::write_bytes(path, "");
         return path;
       }},
      {"directory",
       [](const TempDir& dir) {
         std::string path = dir.file("folder.jpg");
         return ::mkdir(path.c_str(), 0755) == 0 ? path : std::string();
       }},
      {"FIFO with no writer",
       [](const TempDir& dir) {
         std::string path = dir.file("fifo.jpg");
         return ::mkfifo(path.c_str(), 0644) == 0 ? path : std::string();
       }},
      {"missing file", [](const TempDir& dir) { return dir.file("missing.jpg"); }},
      {"path through a file",
       [](const TempDir& dir) {
         std::string file = dir.file("plain");
         testing_files::write_bytes(file, "x");
         return file + "/inside.jpg";
       }},
  };
  TempDir dir;
  const std::string output = dir.file("out.png");
  const std::string kept = "bytes that must stay\n";
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  for (const Case& c : kCases) {
    const std::string input = c.make(dir);
    ASSERT_FALSE(input.empty()) << c.name << ": could not be made";
    testing_files::write_bytes(output, kept);
    EXPECT_EQ(replies_to(worker, request(quoted(c.name), input, output)),
              failure(quoted(c.name), kCannotOpen))
        << c.name;
    EXPECT_EQ(testing_files::read_bytes(output), kept) << c.name;
  }
  expect_clean_end(worker);
}

}  // namespace
