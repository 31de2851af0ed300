#include "worker/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_files.h"

namespace {

using worker::LineReader;
using worker::repair_utf8;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(RepairUtf8, KeepsValidText) {
  const std::string valid[] = {
      "",
      "plain",
      "caf\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      std::string("nul\0inside", 10),
  };
  for (const auto& text : valid) EXPECT_EQ(repair_utf8(text), text) << text;
}

TEST(RepairUtf8, ReplacesEachMaximalBadSequenceOnce) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"truncated three-byte", "\xE2\x82z", kFFFD + "z"},
      {"truncated four-byte at end", "\xF0\x9F\x98", kFFFD},
      {"overlong two-byte", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"invalid lead bytes", "\xFE\xFF", kFFFD + kFFFD},
      {"bad byte then valid", "\xE2\x28\xA1", kFFFD + "(" + kFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.name;
}

std::vector<std::string> read_all(const std::string& bytes) {
  testing_files::TempDir dir;
  testing_files::write_bytes(dir.file("in"), bytes);
  int fd = ::open(dir.file("in").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  LineReader reader(fd);
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  ::close(fd);
  return lines;
}

TEST(LineReader, SplitsOnLineFeedOnly) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_all(""), Lines{});
  EXPECT_EQ(read_all("\n"), Lines{""});
  EXPECT_EQ(read_all("a\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(read_all("a\r\nb"), (Lines{"a", "b"})) << "CR LF, and a last line without LF";
  EXPECT_EQ(read_all("a\rb\r\r\n"), Lines{"a\rb\r"}) << "only the CR before the LF goes";
  EXPECT_EQ(read_all("a\r"), Lines{"a\r"});
  EXPECT_EQ(read_all("\n\n x \n"), (Lines{"", "", " x "}));
  EXPECT_EQ(read_all("\xFFok\n"), Lines{kFFFD + "ok"});
}

TEST(LineReader, HasNoLengthLimit) {
  const std::string long_line(3 * 64 * 1024 + 17, 'x');
  const std::string bytes = "a\n" + long_line + "\r\n" + long_line + "\nz";
  auto lines = read_all(bytes);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], long_line);
  EXPECT_EQ(lines[2], long_line);
  EXPECT_EQ(lines[3], "z");
}

TEST(LineReader, WaitSaysWhetherALineIsComing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[0]);
  std::string line;
  EXPECT_FALSE(reader.wait(20)) << "nothing written";
  ASSERT_EQ(::write(fds[1], "a\nb", 3), 3);
  EXPECT_TRUE(reader.wait(0));
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "a");
  EXPECT_FALSE(reader.wait(20)) << "half a line is not a line";
  ASSERT_EQ(::write(fds[1], "\nc\n", 3), 3);
  EXPECT_TRUE(reader.wait(0));
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "b");
  EXPECT_TRUE(reader.wait(0)) << "a whole line already read";
  ASSERT_TRUE(reader.next(line));
  EXPECT_EQ(line, "c");
  ::close(fds[1]);
  EXPECT_TRUE(reader.wait(20)) << "the end of input";
  EXPECT_FALSE(reader.next(line));
  ::close(fds[0]);
}

}  // namespace
