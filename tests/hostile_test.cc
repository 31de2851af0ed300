// The worker fed one hostile request after another, a table of cases in four groups:
// broken and absurd files, outputs that must not be written, impossible frames and
// malformed lines. One worker serves each group. Every case seeds its output with
// sentinel bytes, expects its exact reply (or none), the sentinel unchanged on
// failure, nothing on stderr, and a good request answered right after it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "testing/png_checks.h"
#include "testing/test_files.h"
#include "testing/worker_process.h"

namespace {

using testing_files::read_bytes;
using testing_files::TempDir;
using testing_files::write_bytes;
using testing_process::Worker;

constexpr char kSentinel[] = "sentinel bytes that must stay as they are\n";
constexpr char kCannotOpen[] = "Could not open this image.";
constexpr char kBadFrame[] = "Bad video frame.";
constexpr char kOutOfMemory[] = "Out of memory.";

// `text` as a JSON string literal (quotes, backslashes and control bytes escaped).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string cut_line(const std::string& id, const std::string& input,
                     const std::string& output) {
  return "{\"id\":" + quoted(id) + ",\"input\":" + quoted(input) +
         ",\"output\":" + quoted(output) + "}";
}

std::string mask_line(const std::string& id, const std::string& input,
                      const std::string& output, const std::string& w,
                      const std::string& h) {
  return "{\"id\":" + quoted(id) + ",\"input\":" + quoted(input) +
         ",\"output\":" + quoted(output) + ",\"mask\":true,\"w\":" + w + ",\"h\":" + h +
         "}";
}

std::string failure(const std::string& id, const std::string& message) {
  return "{\"error\":" + quoted(message) + ",\"id\":" + quoted(id) + ",\"ok\":false}\n";
}

std::string cut_done(const std::string& id, int width, int height) {
  return "{\"height\":" + std::to_string(height) + ",\"id\":" + quoted(id) +
         ",\"ok\":true,\"width\":" + std::to_string(width) + "}\n";
}

std::string mask_done(const std::string& id) {
  return "{\"id\":" + quoted(id) + ",\"ok\":true}\n";
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
          static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One PNG chunk with its CRC.
std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                    static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body +
         be32(static_cast<uint32_t>(crc));
}

const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

// A 1-bit greyscale PNG of width x height pixels, all black, compressed as far as
// zlib goes: 20000 x 20000 takes about 60 KB.
std::string png_bomb(uint32_t width, uint32_t height) {
  const std::string ihdr =
      be32(width) + be32(height) + std::string("\x01\x00\x00\x00\x00", 5);
  const std::string row(1 + (width + 7) / 8, '\0');
  z_stream z{};
  deflateInit(&z, 9);
  std::string packed;
  std::vector<unsigned char> out(1 << 16);
  for (uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return kPngSignature + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", "");
}

// A PNG whose header declares width x height over a few bytes of picture data.
std::string png_header_only(uint32_t width, uint32_t height) {
  return kPngSignature +
         chunk("IHDR",
               be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         chunk("IEND", "");
}

// `png` with `extra` inserted right after its header chunk.
std::string png_with_chunk(const std::string& png, const std::string& extra) {
  const size_t after_ihdr = 8 + 12 + 13;
  return png.substr(0, after_ihdr) + extra + png.substr(after_ihdr);
}

// `picture` re-encoded by libvips in the format of `suffix` (".webp", ".heic", ...).
std::string encoded(const std::string& path, const char* suffix) {
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) throw std::runtime_error("cannot read " + path);
  void* buffer = nullptr;
  size_t size = 0;
  int failed = vips_image_write_to_buffer(image, suffix, &buffer, &size, nullptr);
  g_object_unref(image);
  if (failed != 0) throw std::runtime_error(std::string("cannot encode ") + suffix);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

std::string half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

// One case: the line to send, the output path it names, and what must come back.
struct Case {
  Case(std::string name, std::string line, std::string output, std::string reply,
       bool seed = true, std::function<void()> check_written = nullptr)
      : name(std::move(name)),
        line(std::move(line)),
        output(std::move(output)),
        reply(std::move(reply)),
        seed(seed),
        check_written(std::move(check_written)) {}

  std::string name;
  std::string line;    // without its LF
  std::string output;  // seeded with the sentinel unless `seed` is false
  std::string reply;   // the exact reply; empty when the line must be dropped
  bool seed;
  // For a request that succeeds: checks the output it wrote.
  std::function<void()> check_written;
};

class HostileTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("hostile_test"), 0); }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    write_bytes(path, bytes);
    return path;
  }
  std::string out(const std::string& name) { return dir_.file("out-" + name); }

  // A cut-out request whose input is `path`, refused as no picture.
  Case refused_input(const std::string& name, const std::string& path) {
    const std::string output = out(name);
    return Case{name, cut_line(name, path, output), output, failure(name, kCannotOpen)};
  }
  Case refused_bytes(const std::string& name, const std::string& file_name,
                     const std::string& bytes) {
    return refused_input(name, file(file_name, bytes));
  }
  // Whether `path` holds the cut-out of `photo`, decoded and checked pixel by pixel.
  static std::function<void()> is_cutout(const std::string& path, const std::string& photo) {
    return [path, photo] {
      EXPECT_EQ(read_bytes(path).substr(0, 8), kPngSignature) << path;
      EXPECT_TRUE(testing_png::is_cutout_of(path, photo));
    };
  }
  // A small frame that every good request between the cases masks.
  std::string frame16() { return file("frame16.bgra", std::string(16 * 16 * 4, '\x40')); }

  // Sends every case to one worker, each followed by a good request, and checks the
  // exact replies, the outputs and stderr; the worker is left running.
  void serve(const std::vector<Case>& cases, Worker& worker) {
    ASSERT_EQ(worker.read_line(), "{\"ready\":true}\n");
    const std::string frame = frame16();
    int good = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.seed) write_bytes(c.output, kSentinel);
      worker.send(c.line + "\n");
      const std::string good_id = "good " + std::to_string(good++);
      worker.send(mask_line(good_id, frame, out("good"), "16", "16") + "\n");
      std::string first = worker.read_line();
      if (c.reply.empty()) {
        EXPECT_EQ(first, mask_done(good_id));
      } else {
        EXPECT_EQ(first, c.reply);
        EXPECT_EQ(worker.read_line(), mask_done(good_id));
      }
      if (c.check_written) {
        c.check_written();
      } else if (c.seed) {
        EXPECT_EQ(read_bytes(c.output), kSentinel);
      }
      EXPECT_EQ(worker.err_so_far(), "");
      ASSERT_FALSE(worker.timed_out());
    }
  }
  void serve(const std::vector<Case>& cases) {
    Worker worker(std::chrono::seconds(600));
    serve(cases, worker);
  }

  TempDir dir_;
};

// Broken, absurd and disguised input files: each refused as no picture, or opened as
// it is where only a side part is broken.
TEST_F(HostileTest, InputFiles) {
  const std::string chelsea = testing_files::photo("chelsea.png");
  const std::string horse = testing_files::photo("horse.png");
  const std::string rocket = read_bytes(testing_files::photo("rocket.jpg"));
  const std::string png = read_bytes(chelsea);
  std::vector<Case> cases;
  cases.push_back(refused_bytes("empty", "empty.jpg", ""));
  std::filesystem::create_directory(dir_.file("folder.jpg"));
  cases.push_back(refused_input("directory", dir_.file("folder.jpg")));
  ASSERT_EQ(::mkfifo(dir_.file("fifo.jpg").c_str(), 0600), 0);
  cases.push_back(refused_input("fifo", dir_.file("fifo.jpg")));
  cases.push_back(refused_input("dev_zero", "/dev/zero"));
  std::filesystem::create_symlink("loop-b.jpg", dir_.file("loop-a.jpg"));
  std::filesystem::create_symlink("loop-a.jpg", dir_.file("loop-b.jpg"));
  cases.push_back(refused_input("symlink_loop", dir_.file("loop-a.jpg")));
  cases.push_back(refused_bytes("text_named_jpg", "text.jpg", "just some text\n"));
  cases.push_back(refused_bytes("truncated_jpeg", "cut.jpg", half(rocket)));
  cases.push_back(refused_bytes("truncated_jpeg_then_end_marker", "cut-eoi.jpg",
                                half(rocket) + "\xff\xd9"));
  cases.push_back(refused_bytes("truncated_png", "cut.png", half(png)));
  cases.push_back(
      refused_bytes("truncated_webp", "cut.webp", half(encoded(chelsea, ".webp"))));
  cases.push_back(
      refused_bytes("truncated_gif", "cut.gif", half(encoded(chelsea, ".gif"))));
  cases.push_back(
      refused_bytes("truncated_tiff", "cut.tif", half(encoded(chelsea, ".tif"))));
  cases.push_back(
      refused_bytes("truncated_heic", "cut.heic", half(encoded(chelsea, ".heic"))));
  {
    // The first picture data chunk, intact, under a wrong checksum.
    std::string bad_crc = png;
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const size_t length = static_cast<unsigned char>(png[idat - 2]) << 8 |
                          static_cast<unsigned char>(png[idat - 1]);
    bad_crc[idat + 4 + length + 3] ^= 0x01;
    cases.push_back(refused_bytes("png_bad_crc", "crc.png", bad_crc));
  }
  cases.push_back(refused_bytes("png_width_0", "w0.png", png_header_only(0, 1)));
  cases.push_back(refused_bytes("png_width_2_31_minus_1", "wmax.png",
                                png_header_only(0x7fffffff, 1)));
  cases.push_back(refused_bytes("png_declaring_10_6_squared", "huge.png",
                                png_header_only(1000000, 1000000)));
  {
    // The baseline test photo with a frame header that says 37000 x 37000.
    std::string jpeg = rocket;
    const size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(37000 >> 8);
    jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(37000 & 0xff);
    cases.push_back(refused_bytes("jpeg_declaring_37000_squared", "huge.jpg", jpeg));
  }
  const std::string bomb = png_bomb(20000, 20000);
  ASSERT_LT(bomb.size(), 400u * 1024);
  cases.push_back(refused_bytes("png_bomb_20000_squared", "bomb.png", bomb));
  cases.push_back(refused_bytes(
      "svg_named_jpg", "svg.jpg",
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
      "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>\n"));
  cases.push_back(
      refused_bytes("pdf_named_jpg", "pdf.jpg",
                    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 64]>>endobj\n"
                    "trailer<</Root 1 0 R>>\n%%EOF\n"));
  cases.push_back(
      refused_bytes("ppm_named_jpg", "ppm.jpg", "P6\n2 2\n255\n" + std::string(12, 'x')));
  cases.push_back(refused_bytes("matrix_named_jpg", "matrix.jpg", "2 2\n1 2\n3 4\n"));
  // Options in the name are not read: the path names no file.
  file("real.jpg", rocket);
  cases.push_back(
      refused_input("path_ending_in_options", dir_.file("real.jpg") + "[shrink=8]"));
  {
    // A profile that does not decompress: dropped, and the picture opens as it is.
    const std::string broken =
        png_with_chunk(read_bytes(horse),
                       chunk("iCCP", std::string("broken\0\0", 8) + "not zlib at all"));
    const std::string output = out("corrupt_icc");
    cases.push_back(Case{"corrupt_icc_profile",
                         cut_line("corrupt_icc_profile", file("icc.png", broken), output),
                         output, cut_done("corrupt_icc_profile", 400, 328), true,
                         is_cutout(output, horse)});
  }
  serve(cases);
}

// Outputs that must not be written, and ones that are written through.
TEST_F(HostileTest, Outputs) {
  const std::string horse = testing_files::photo("horse.png");
  const std::string frame16 = this->frame16();
  std::vector<Case> cases;
  {
    const std::string output = dir_.file("no-such-folder/out.png");
    cases.push_back(
        Case{"output_folder_missing", cut_line("missing_folder", horse, output), output,
             failure("missing_folder", "No such file or directory: " + output), false});
    const std::string folder = dir_.file("out-folder");
    std::filesystem::create_directory(folder);
    cases.push_back(Case{"output_is_a_directory", cut_line("directory", horse, folder),
                         folder, failure("directory", "Is a directory: " + folder),
                         false});
    const std::string fifo = dir_.file("fifo-output");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back(Case{"output_is_a_fifo", cut_line("fifo", horse, fifo), fifo,
                         failure("fifo", "Not a regular file: " + fifo), false});
    const std::string target = out("link-target");
    const std::string link = dir_.file("out-link.png");
    write_bytes(target, kSentinel);
    std::filesystem::create_symlink(target, link);
    cases.push_back(Case{"output_is_an_existing_symlink", cut_line("link", horse, link),
                         link, cut_done("link", 400, 328), false, [=] {
                           EXPECT_TRUE(std::filesystem::is_symlink(link));
                           is_cutout(target, horse)();
                         }});
    const std::string own = file("own.png", read_bytes(horse));
    cases.push_back(Case{"output_is_the_input", cut_line("own", own, own), own,
                         cut_done("own", 400, 328), false, is_cutout(own, horse)});
    for (const char* stream : {"/dev/stdout", "/dev/stdin", "/proc/self/fd/0",
                               "/proc/self/fd/2", "/proc/self/fd/3", "/dev/fd/1"}) {
      const std::string id = std::string("stream ") + stream;
      cases.push_back(Case{"output_" + std::string(stream), cut_line(id, horse, stream),
                           stream,
                           failure(id, std::string("Output is one of the worker's own "
                                                   "streams: ") +
                                           stream),
                           false});
    }
    cases.push_back(
        Case{"mask_output_is_the_reply_stream",
             mask_line("mask stream", frame16, "/proc/self/fd/3", "16", "16"),
             "/proc/self/fd/3",
             failure("mask stream",
                     "Output is one of the worker's own streams: /proc/self/fd/3"),
             false});
  }
  serve(cases);
}

// Frames of impossible sizes, and frame files that do not match their size.
TEST_F(HostileTest, Frames) {
  std::vector<Case> cases;
  auto frame_case = [&](const std::string& name, const std::string& bytes,
                        const std::string& w, const std::string& h,
                        const std::string& reply_message) {
    const std::string output = out(name);
    const std::string input = file(name + ".bgra", bytes);
    return Case{name, mask_line(name, input, output, w, h), output,
                reply_message.empty() ? mask_done(name) : failure(name, reply_message)};
  };
  const std::string frame64(64 * 64 * 4, '\x50');
  cases.push_back(frame_case("frame_w_0", frame64, "0", "64", kOutOfMemory));
  cases.push_back(frame_case("frame_h_0", frame64, "64", "0", kOutOfMemory));
  cases.push_back(frame_case("frame_w_negative", frame64, "-64", "64", kOutOfMemory));
  cases.push_back(frame_case("frame_both_negative", frame64, "-64", "-64", kOutOfMemory));
  cases.push_back(frame_case("frame_bytes_beyond_64_bits", frame64, "4294967296",
                             "4294967296", kBadFrame));
  cases.push_back(
      frame_case("frame_one_byte_short", frame64.substr(1), "64", "64", kBadFrame));
  cases.push_back(frame_case("frame_100000_squared_small_file", frame64, "100000",
                             "100000", kBadFrame));
  {
    Case longer = frame_case("frame_one_byte_long", frame64 + "x", "64", "64", "");
    const std::string output = longer.output;
    // The byte past the frame is not read: the mask of a plain grey frame, all 0.
    longer.check_written = [=] { EXPECT_EQ(read_bytes(output), std::string(64 * 64, '\0')); };
    cases.push_back(longer);
  }
  {
    const std::string output = out("frame_missing");
    const std::string input = dir_.file("no-frame.bgra");
    cases.push_back(
        Case{"frame_missing", mask_line("frame_missing", input, output, "4", "4"), output,
             failure("frame_missing", "No such file or directory: " + input)});
  }
  serve(cases);
}

// Malformed and oversized request lines: dropped, or served by what they name.
TEST_F(HostileTest, Lines) {
  const std::string frame16 = this->frame16();
  std::vector<Case> cases;
  auto line_case = [&](const std::string& name, const std::string& line,
                       const std::string& reply) {
    return Case{name, line, out(name), reply};
  };
  const std::string no_input = "/nonexistent/in";
  {
    std::string big = cut_line("big", no_input, out("big"));
    big.insert(1, "\"pad\":\"" + std::string(100 << 20, 'p') + "\",");
    cases.push_back(line_case("line_of_100_mb", big, failure("big", kCannotOpen)));
  }
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  cases.push_back(line_case("nested_arrays_alone", nested, ""));
  {
    std::string line = cut_line("nested", no_input, out("nested"));
    line.insert(1, "\"deep\":" + nested + ",");
    cases.push_back(line_case("nested_arrays_in_an_unused_key", line,
                              failure("nested", kCannotOpen)));
  }
  {
    std::string line = cut_line("nul", no_input, out("nul_inside"));
    line.insert(line.size() - 1, std::string(",\"x\":1\0", 7));
    cases.push_back(line_case("nul_inside_the_object", line, ""));
    cases.push_back(line_case(
        "nul_after_the_object",
        cut_line("nul", no_input, out("nul_after")) + std::string(1, '\0'), ""));
  }
  // A byte-order mark is not JSON: nlohmann's reader skips one at the start of a text,
  // so the request is served.
  cases.push_back(line_case("byte_order_mark",
                            "\xef\xbb\xbf" + cut_line("bom", no_input, out("bom")),
                            failure("bom", kCannotOpen)));
  cases.push_back(line_case("invalid_utf8_in_id",
                            cut_line("a\xff"
                                     "b",
                                     no_input, out("utf8")),
                            failure("a\xef\xbf\xbd"
                                    "b",
                                    kCannotOpen)));
  cases.push_back(line_case("lone_surrogate_escape_in_id",
                            "{\"id\":\"a\\ud800b\",\"input\":\"" + no_input +
                                "\",\"output\":" + quoted(out("surrogate")) + "}",
                            ""));
  cases.push_back(
      line_case("duplicate_keys_last_counts",
                "{\"id\":\"first\",\"id\":\"second\",\"input\":\"/\",\"input\":\"" +
                    no_input + "\",\"output\":" + quoted(out("dup")) + "}",
                failure("second", kCannotOpen)));
  {
    std::string line = cut_line("huge number", no_input, out("e400"));
    line.insert(1, "\"unused\":1e400,\"also\":-" + std::string(400, '9') + ",");
    cases.push_back(line_case("number_beyond_double_in_unused_key", line,
                              failure("huge number", kCannotOpen)));
    cases.push_back(line_case("number_beyond_double_in_w_goes_to_the_cut_out",
                              mask_line("huge w", frame16, out("e400w"), "1e400", "16"),
                              failure("huge w", kCannotOpen)));
  }
  serve(cases);
}

// The host stops listening, sends one more request, and ends its input in the middle
// of a line: the request is still served, and the worker ends cleanly.
TEST_F(HostileTest, HostThatStopsListening) {
  Worker worker(std::chrono::seconds(120));
  serve({}, worker);
  const std::string frame16 = this->frame16();
  worker.close_stdout();
  const std::string last = out("after_close");
  worker.send(mask_line("after close", frame16, last, "16", "16") + "\n" +
              "{\"id\":\"cut\",\"inp");
  auto end = worker.finish();
  EXPECT_FALSE(end.timed_out);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(read_bytes(last).size(), 16u * 16);
}

}  // namespace
