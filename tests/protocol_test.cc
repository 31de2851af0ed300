// The worker binary driven over real pipes: framing, dropped lines, echoed ids, the
// choice of job and the exact bytes of every line it writes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "testing/png_checks.h"
#include "testing/test_files.h"
#include "testing/worker_checks.h"
#include "testing/worker_process.h"

namespace {

using namespace std::string_view_literals;
using testing_files::TempDir;
using testing_process::expect_clean_end;
using testing_process::Outcome;
using testing_process::Worker;

constexpr char kReady[] = "{\"ready\":true}\n";
constexpr char kCannotOpen[] = "Could not open this image.";
constexpr char kBadFrame[] = "Bad video frame.";
constexpr char kOutOfMemory[] = "Out of memory.";

// A path under a folder that does not exist: the cut-out job refuses it as input at
// once, without touching the output.
constexpr char kNoInput[] = "/nonexistent/i";

// A request that goes to the cut-out job and fails fast. Sent after each piece of
// input, its reply tells that the worker has dealt with everything before it.
constexpr char kMarkerLine[] =
    R"({"id":"#marker","input":"/nonexistent/i","output":"/nonexistent/o"})"
    "\n";
constexpr char kMarkerReply[] =
    R"({"error":"Could not open this image.","id":"#marker","ok":false})"
    "\n";

// `text` as a JSON string literal; enough for the plain paths of temporary files.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string failure(const std::string& id_json, const std::string& message) {
  return "{\"error\":" + quoted(message) + ",\"id\":" + id_json + ",\"ok\":false}\n";
}

// A request line; `extra` is appended inside the object as it stands.
std::string request(const std::string& id_json, const std::string& input,
                    const std::string& output, const std::string& extra = "") {
  return "{\"id\":" + id_json + ",\"input\":" + quoted(input) +
         ",\"output\":" + quoted(output) + extra + "}\n";
}

// Sends `bytes` and then the marker request, and returns every line written before
// the marker's reply. When stdout ends or the deadline passes first, the result ends
// in a note saying so, so that it cannot match any expectation.
std::string replies_to(Worker& worker, const std::string& bytes) {
  worker.send(bytes + kMarkerLine);
  std::string replies;
  for (;;) {
    std::string line = worker.read_line();
    if (line == kMarkerReply) return replies;
    if (line.empty() || line.back() != '\n')
      return replies + line + (worker.timed_out() ? "<timed out>" : "<stdout ended>");
    replies += line;
  }
}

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
