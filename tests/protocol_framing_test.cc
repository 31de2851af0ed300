// The worker binary driven over real pipes, on the protocol's framing: the ready line,
// how lines end and which are dropped, echoed ids and lines of any length, checked by
// the exact bytes of every line it writes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/protocol_lines.h"
#include "testing/worker_checks.h"
#include "testing/worker_process.h"

namespace {

using namespace std::string_view_literals;
using testing_process::expect_clean_end;
using testing_process::failure;
using testing_process::kCannotOpen;
using testing_process::kNoInput;
using testing_process::kReady;
using testing_process::Outcome;
using testing_process::quoted;
using testing_process::replies_to;
using testing_process::request;
using testing_process::Worker;

TEST(ProtocolTest, EmptyInputGivesOnlyTheReadyLine) {
  Outcome end = testing_process::run_worker("");
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.out, kReady);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.signal, 0);
}

TEST(ProtocolTest, ReadyLineComesBeforeAnyInputAndRepliesComeOneByOne) {
  Worker worker;
  EXPECT_EQ(worker.read_line(), kReady);  // stdin still open and empty
  const std::string request_a = request("\"a\"", kNoInput, "/nonexistent/o");
  const std::string request_b = request("\"b\"", kNoInput, "/nonexistent/o");
  worker.send(request_a);
  EXPECT_EQ(worker.read_line(), failure("\"a\"", kCannotOpen));
  worker.send(request_b);
  EXPECT_EQ(worker.read_line(), failure("\"b\"", kCannotOpen));
  expect_clean_end(worker);
}

TEST(ProtocolTest, LastLineWithoutLineFeedIsServed) {
  struct Case {
    const char* name;
    std::string_view input;
    const char* output;  // after the ready line
  };
  static const Case kCases[] = {
      {"LF-less last line",
       R"({"id":"a","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n"
       R"({"id":"b","input":"/nonexistent/i","output":"/nonexistent/o"})",
       R"({"error":"Could not open this image.","id":"a","ok":false})"
       "\n"
       R"({"error":"Could not open this image.","id":"b","ok":false})"
       "\n"},
      {"only line, without LF",
       R"({"id":"solo","input":"/nonexistent/i","output":"/nonexistent/o"})",
       R"({"error":"Could not open this image.","id":"solo","ok":false})"
       "\n"},
      {"LF-less last line ending in CR",
       R"({"id":"cr","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\r",
       R"({"error":"Could not open this image.","id":"cr","ok":false})"
       "\n"},
      {"LF-less unfinished last line", R"({"id":"cut-short","input":)", ""},
      {"LF-less blank last line", "  ", ""},
  };
  for (const Case& c : kCases) {
    Outcome end = testing_process::run_worker(std::string(c.input));
    EXPECT_FALSE(end.timed_out) << c.name;
    EXPECT_EQ(end.out, std::string(kReady) + c.output) << c.name;
    EXPECT_EQ(end.err, "") << c.name;
    EXPECT_EQ(end.exit_code, 0) << c.name;
  }
}

// Every line below is sent on its own, followed by the marker request; `replies` names
// the ids that must be answered (all with the cut-out job's refusal of a missing
// file), in order, before the marker's reply.
TEST(ProtocolTest, FramingAndDroppedLines) {
  struct Case {
    const char* name;
    std::string_view send;
    const char* replies;  // space-separated ids
  };
  static const Case kCases[] = {
      {"LF-ended line",
       R"({"id":"lf","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       "lf"},
      {"CRLF-ended line",
       R"({"id":"crlf","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\r\n",
       "crlf"},
      {"blank line", "\n", ""},
      {"CRLF blank line", "\r\n", ""},
      {"whitespace-only line", " \t  \n", ""},
      {"empty array", "[]\n", ""},
      {"array holding a request",
       R"([{"id":"arr","input":"/nonexistent/i","output":"/nonexistent/o"}])"
       "\n",
       ""},
      {"empty object", "{}\n", ""},
      {"bare string", "\"str\"\n", ""},
      {"bare number", "5\n", ""},
      {"bare true", "true\n", ""},
      {"bare null", "null\n", ""},
      {"not JSON", "hello\n", ""},
      {"unterminated object",
       R"({"id":"open","input":"/nonexistent/i")"
       "\n",
       ""},
      {"text after the object",
       R"({"id":"trail","input":"/nonexistent/i","output":"/nonexistent/o"} x)"
       "\n",
       ""},
      {"two objects on one line",
       R"({"id":"two","input":"/nonexistent/i","output":"/nonexistent/o"})"
       R"({"id":"two","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"lone CR does not end a line",
       R"({"id":"cr1","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\r"
       R"({"id":"cr2","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"NUL byte after the object",
       R"({"id":"nul","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\0\n"sv,
       ""},
      {"raw NUL byte inside the id",
       "{\"id\":\"nul\0x\",\"input\":\"/nonexistent/i\",\"output\":\"/nonexistent/o\"}\n"sv,
       ""},
      {"raw tab inside the id",
       "{\"id\":\"a\tb\",\"input\":\"/nonexistent/i\",\"output\":\"/nonexistent/o\"}\n",
       ""},
      {"invalid UTF-8 byte after the object",
       R"({"id":"ff","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\xFF\n",
       ""},
      {"id a number",
       R"({"id":5,"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id null",
       R"({"id":null,"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id true",
       R"({"id":true,"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id an array",
       R"({"id":["x"],"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id an object",
       R"({"id":{"v":"x"},"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id missing",
       R"({"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"id key in upper case",
       R"({"ID":"upper","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"input missing",
       R"({"id":"no-input","output":"/nonexistent/o"})"
       "\n",
       ""},
      {"input a number",
       R"({"id":"num-input","input":7,"output":"/nonexistent/o"})"
       "\n",
       ""},
      {"input null",
       R"({"id":"null-input","input":null,"output":"/nonexistent/o"})"
       "\n",
       ""},
      {"output missing",
       R"({"id":"no-output","input":"/nonexistent/i"})"
       "\n",
       ""},
      {"output an array",
       R"({"id":"arr-output","input":"/nonexistent/i","output":["/nonexistent/o"]})"
       "\n",
       ""},
      {"extra keys, some named like reply keys",
       R"({"id":"extra","input":"/nonexistent/i","output":"/nonexistent/o",)"
       R"("note":{"nested":[1,2,{"k":null}]},"ok":true,"error":"no","width":1,)"
       R"("height":2,"ready":true})"
       "\n",
       "extra"},
      {"invalid UTF-8 inside an ignored value",
       R"({"id":"bad-note","input":"/nonexistent/i","output":"/nonexistent/o","note":")"
       "\xFF"
       R"("})"
       "\n",
       "bad-note"},
      {"keys in another order",
       R"({"output":"/nonexistent/o","input":"/nonexistent/i","id":"order"})"
       "\n",
       "order"},
      {"whitespace between tokens",
       " { \"id\" :\t\"spaced\" , \"input\" : \"/nonexistent/i\" ,\"output\":"
       "\"/nonexistent/o\" }  \n",
       "spaced"},
      {"same id twice",
       R"({"id":"twice","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n"
       R"({"id":"twice","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       "twice twice"},
      {"dropped line between two requests",
       R"({"id":"p","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n"
       R"({"id":7,"input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n"
       R"({"id":"q","input":"/nonexistent/i","output":"/nonexistent/o"})"
       "\n",
       "p q"},
  };
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  for (const Case& c : kCases) {
    std::string expected;
    std::string ids = c.replies;
    for (size_t at = 0; at < ids.size();) {
      size_t end = ids.find(' ', at);
      if (end == std::string::npos) end = ids.size();
      expected += failure(quoted(ids.substr(at, end - at)), kCannotOpen);
      at = end + 1;
    }
    EXPECT_EQ(replies_to(worker, std::string(c.send)), expected) << c.name;
  }
  expect_clean_end(worker);
}

TEST(ProtocolTest, IdIsEchoedAsTheSameString) {
  struct Case {
    const char* name;
    const char* sent;    // the id as JSON text in the request
    const char* echoed;  // the id's exact bytes in the reply
  };
  static const Case kCases[] = {
      {"empty", R"("")", R"("")"},
      {"plain", R"("job-17")", R"("job-17")"},
      {"spaces kept", R"("  padded id  ")", R"("  padded id  ")"},
      {"raw non-ASCII UTF-8", "\"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\"",
       "\"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"escaped non-ASCII char", R"("\u00e9")", "\"\xC3\xA9\""},
      {"escaped surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"escaped ASCII letter", R"("\u0041")", R"("A")"},
      {"escaped newline", R"("line\nbreak")", R"("line\nbreak")"},
      {"escaped CR, tab and form feed", R"("a\r\t\fb")", R"("a\r\t\fb")"},
      {"escaped NUL", R"("a\u0000b")", R"("a\u0000b")"},
      {"escaped control char", R"("\u001f")", R"("\u001f")"},
      {"escaped quote and backslash", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"escaped slash", R"("a\/b")", R"("a/b")"},
      {"invalid byte 0xFF",
       "\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lone continuation byte",
       "\"a\x80"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"two-byte sequence cut short",
       "\"a\xC3"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"invalid byte at the end", "\"a\xFE\"", "\"a\xEF\xBF\xBD\""},
  };
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  for (const Case& c : kCases) {
    EXPECT_EQ(replies_to(worker, request(c.sent, kNoInput, "/nonexistent/o")),
              failure(c.echoed, kCannotOpen))
        << c.name;
  }
  expect_clean_end(worker);
}

TEST(ProtocolTest, LinesHaveNoLengthLimit) {
  const std::string big_id(3 * 1024 * 1024, 'i');
  const std::string big_note(8 * 1024 * 1024, 'n');
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string send;
    std::string replies;
  };
  const Case cases[] = {
      {"8 MB ignored value",
       request("\"big-note\"", kNoInput, "/nonexistent/o",
               ",\"note\":\"" + big_note + "\""),
       failure("\"big-note\"", kCannotOpen)},
      {"3 MB id", request(quoted(big_id), kNoInput, "/nonexistent/o"),
       failure(quoted(big_id), kCannotOpen)},
      {"8 MB line that is not JSON", big_note + "\n", ""},
      {"array nested 100000 deep", deep + "\n", ""},
      {"ignored value nested 100000 deep",
       request("\"deep\"", kNoInput, "/nonexistent/o", ",\"note\":" + deep),
       failure("\"deep\"", kCannotOpen)},
  };
  Worker worker;
  ASSERT_EQ(worker.read_line(), kReady);
  for (const Case& c : cases) {
    std::string replies = replies_to(worker, c.send);
    // Compared without printing: a failure would otherwise dump megabytes.
    EXPECT_TRUE(replies == c.replies)
        << c.name << ": got " << replies.size() << " bytes starting "
        << replies.substr(0, 200) << ", expected " << c.replies.size() << " bytes";
  }
  expect_clean_end(worker);
}

}  // namespace
