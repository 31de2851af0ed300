// What the video library agrees to read: one local file in a format that holds a whole
// video by itself. Playlists, manifests and lists of files that name another video are
// refused without opening it, URLs open no connection, frames over the size limit are
// refused from the header, and a stream cut short is "truncated" in every container.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/test_files.h"
#include "testing/video_fixture.h"
#include "testing/video_suite.h"
#include "video/pipeline.h"
#include "video/reader.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_files::TempDir;
using testing_video::CountingMasker;

// The error run_pipeline gives for `input`, or "" when it succeeds.
std::string cut_error(const std::string& input, const std::string& output,
                      CountingMasker& masker) {
  video::CutOptions options;
  options.input = input;
  options.output = output;
  try {
    video::run_pipeline(options, {&masker});
  } catch (const video::Error& e) {
    return e.what();
  }
  return "";
}

// cut_error, on a thread of its own: its error, or "(still reading)" when it has not
// returned within `seconds`. Such a thread is left behind and ends with the test.
std::string cut_error_within(const std::string& input, const std::string& output,
                             int seconds, const std::atomic<bool>* cancel = nullptr) {
  struct Run {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::string error;
    CountingMasker masker;
  };
  auto run = std::make_shared<Run>();
  std::thread([run, input, output, cancel] {
    video::CutOptions options;
    options.input = input;
    options.output = output;
    std::string error;
    try {
      video::run_pipeline(options, {&run->masker}, {}, cancel);
    } catch (const video::Error& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> lock(run->mutex);
    run->error = error;
    run->finished = true;
    run->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(run->mutex);
  if (!run->done.wait_for(lock, std::chrono::seconds(seconds),
                          [&] { return run->finished; }))
    return "(still reading)";
  return run->error;
}

// Copies the packets of `in` unchanged into a new file of FFmpeg's format `format`.
void remux(const std::string& in, const std::string& out, const char* format) {
  AVFormatContext* input = nullptr;
  ASSERT_EQ(avformat_open_input(&input, in.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, format, out.c_str()), 0);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* s = avformat_new_stream(output, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_GE(avcodec_parameters_copy(s->codecpar, input->streams[i]->codecpar), 0);
    s->codecpar->codec_tag = 0;
    s->time_base = input->streams[i]->time_base;
  }
  ASSERT_GE(avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "+faststart", 0);  // mp4, mov: the index first
  ASSERT_GE(avformat_write_header(output, &options), 0);
  av_dict_free(&options);
  // MPEG-TS and -PS carry the decoder's setup in band, before every key frame.
  const bool in_band = std::string(format) == "mpegts" || std::string(format) == "mpeg";
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(input, packet) >= 0) {
    const AVCodecParameters* par = input->streams[packet->stream_index]->codecpar;
    if (in_band && par->codec_type == AVMEDIA_TYPE_VIDEO &&
        (packet->flags & AV_PKT_FLAG_KEY) && par->extradata_size > 0) {
      AVPacket* joined = av_packet_alloc();
      ASSERT_GE(av_new_packet(joined, par->extradata_size + packet->size), 0);
      std::copy(par->extradata, par->extradata + par->extradata_size, joined->data);
      std::copy(packet->data, packet->data + packet->size,
                joined->data + par->extradata_size);
      ASSERT_GE(av_packet_copy_props(joined, packet), 0);
      av_packet_unref(packet);
      av_packet_move_ref(packet, joined);
      av_packet_free(&joined);
    }
    av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base,
                         output->streams[packet->stream_index]->time_base);
    packet->pos = -1;
    ASSERT_GE(av_interleaved_write_frame(output, packet), 0);
  }
  av_packet_free(&packet);
  ASSERT_GE(av_write_trailer(output), 0);
  avio_closep(&output->pb);
  avformat_free_context(output);
  avformat_close_input(&input);
}

// A Y4M file: `frames` frames of w x h, 4:2:0, every luma sample `luma`.
std::string y4m(int w, int h, int frames, uint8_t luma = 120) {
  std::string bytes =
      "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1 Ip A1:1 C420jpeg\n";
  const size_t y = static_cast<size_t>(w) * h;
  const size_t c = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
  for (int i = 0; i < frames; ++i) {
    bytes += "FRAME\n";
    bytes += std::string(y, static_cast<char>(luma));
    bytes += std::string(2 * c, static_cast<char>(128));
  }
  return bytes;
}

// One clip for the whole suite, and a private $TMPDIR per test.
class VideoInputTest : public testing_video::ClipTest {};

TEST_F(VideoInputTest, ListsOfOtherFilesAreRefusedWithoutOpeningThem) {
  // The other video sits in a folder watched for any open or read.
  const std::string other_dir = dir_.file("other");
  fs::create_directory(other_dir);
  const std::string other = other_dir + "/secret.mp4";
  fs::copy_file(clip_, other);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, other_dir.c_str(), IN_OPEN | IN_ACCESS), 0);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"hls", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + other +
                  "\n#EXT-X-ENDLIST\n"},
      {"hls-file-url", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nfile://" + other +
                           "\n#EXT-X-ENDLIST\n"},
      {"hls-relative", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nother/secret.mp4"
                       "\n#EXT-X-ENDLIST\n"},
      {"dash",
       "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
       "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\">\n<Period>"
       "<AdaptationSet mimeType=\"video/mp4\"><Representation id=\"1\" "
       "bandwidth=\"100000\"><BaseURL>file://" +
           other + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n"},
      {"ffconcat", "ffconcat version 1.0\nfile '" + other + "'\n"},
      {"ffconcat-relative", "ffconcat version 1.0\nfile 'other/secret.mp4'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = dir_.file(std::string(c.name) + ".mp4");
    testing_files::write_bytes(list, c.text);
    CountingMasker masker;
    const std::string error = cut_error(list, dir_.file("out.mkv"), masker);
    EXPECT_THAT(error, HasSubstr(list + ": not a video file that can be read on its own"));
    EXPECT_EQ(masker.calls, 0);
    EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the other video was opened";
  }
  ::close(watch);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(VideoInputTest, UrlsAndProtocolsOpenNothing) {
  // A loopback listener that must see no connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/x.mp4", ": is a URL; only local video files are read"},
      {"tcp://127.0.0.1:" + port, ": is a URL; only local video files are read"},
      {"file://" + clip_, ": is a URL; only local video files are read"},
      {"file:" + clip_, ": no such file (names like URLs or protocols are not opened)"},
      {"concat:" + clip_ + "|" + clip_,
       ": no such file (names like URLs or protocols are not opened)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    CountingMasker masker;
    EXPECT_EQ(cut_error(c.input, dir_.file("out.mkv"), masker), c.input + c.message);
    EXPECT_EQ(masker.calls, 0);
  }
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);

  // A local file whose name merely has a colon is read.
  const std::string colon = dir_.file("take:2.mp4");
  fs::copy_file(clip_, colon);
  CountingMasker masker;
  EXPECT_EQ(cut_error(colon, dir_.file("out.mkv"), masker), "");
  EXPECT_GT(masker.calls, 0);
}

TEST_F(VideoInputTest, FramesOverTheLimitAreRefusedFromTheHeader) {
  struct Case {
    int width, height;
    const char* error;  // "" when the file is read
  } cases[] = {
      {8192, 2, ""},
      {2, 8192, ""},
      {8193, 2, "its frames are 8193x2, over the limit of 8192x8192"},
      {2, 8194, "its frames are 2x8194, over the limit of 8192x8192"},
      // Three 16000x16000 frames would take 3 GB; the header alone is read.
      {16000, 16000, "its frames are 16000x16000, over the limit of 8192x8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::string path = dir_.file("in.y4m");
    // The huge one states its size but holds a single small frame's worth of bytes.
    const bool huge = c.width * int64_t{c.height} > (int64_t{1} << 26);
    std::string bytes = huge ? y4m(4, 4, 1) : y4m(c.width, c.height, 2);
    if (huge) bytes.replace(bytes.find("W4 H4"), 5, "W16000 H16000");
    testing_files::write_bytes(path, bytes);
    try {
      video::Reader reader(path);
      video::Frame frame;
      int frames = 0;
      while (reader.next(frame)) {
        ++frames;
        ASSERT_EQ(frame.width, c.width);
        ASSERT_EQ(frame.height, c.height);
        // Grey of luma 120 (full range), give or take the scaler's rounding.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(frame.bgra[k], 120, 3);
        EXPECT_EQ(frame.bgra[3], 255);
      }
      EXPECT_EQ(frames, 2);
      EXPECT_STREQ(c.error, "");
    } catch (const video::Error& e) {
      EXPECT_NE(*c.error, '\0') << e.what();
      EXPECT_EQ(e.what(), path + ": " + c.error);
    }
  }
}

// Nothing but a regular file is read: a device may never end, and opening a FIFO
// waits for a writer. Both are refused at once, without a read.
TEST_F(VideoInputTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  const std::string fifo = dir_.file("fifo.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/urandom", dir_.file("noise.mp4"));
  fs::create_symlink("/dev/zero", dir_.file("zeros.ts"));
  for (const char* name : {"fifo.mkv", "noise.mp4", "zeros.ts"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file(name);
    EXPECT_EQ(cut_error_within(path, dir_.file("out.mkv"), 20),
              path + ": not a regular file; only video files are read");
    EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
  }
  // A FIFO still waiting is let go.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
}

// A file that reads on and on without a packet (1 TB of zeros after a short clip)
// ends with the cancel, or after the stall deadline.
TEST_F(VideoInputTest, ReadingThatMakesNoHeadwayStops) {
  // The clip as MPEG-PS, whose demuxer scans what follows for a start code to the end:
  // here a hole that reads as zeros.
  testing_video::ClipSpec silent;
  silent.audio = false;
  silent.container = "mpeg";
  const std::string path = dir_.file("endless.mpg");
  testing_video::make_clip(path, silent);
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  EXPECT_EQ(cut_error_within(path, dir_.file("out.mkv"), 30, &cancel), "interrupted");
  later.join();

  video::ReadGuard guard;
  guard.stall_seconds = 0.5;
  try {
    video::Reader reader(path, guard);
    video::Frame frame;
    while (reader.next(frame)) {
    }
    ADD_FAILURE() << "read to the end";
  } catch (const video::Error& e) {
    EXPECT_EQ(e.what(), path +
                            ": read for 0.5 s without finding a frame; not a video "
                            "file, or a damaged one");
  }
  EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// Errors name the input as given, with FFmpeg's words but not its pointers nor any
// working file; a video whose pictures change size midway is refused, not scaled.
TEST_F(VideoInputTest, ErrorsAreTheInputsOwn) {
  testing_video::ClipSpec small, large;
  small.width = 64;
  small.height = 48;
  small.durations_ms.assign(10, 40);
  small.audio = false;
  small.container = "m4v";
  large = small;
  large.width = 80;
  large.height = 64;
  testing_video::make_clip(dir_.file("small.m4v"), small);
  testing_video::make_clip(dir_.file("large.m4v"), large);
  ASSERT_EQ(testing_video::read_all(dir_.file("small.m4v")).frames.size(), 10u);
  testing_files::write_bytes(dir_.file("sizes.m4v"),
                             testing_files::read_bytes(dir_.file("small.m4v")) +
                                 testing_files::read_bytes(dir_.file("large.m4v")));
  // An MP4 with its file type box and nothing else.
  testing_files::write_bytes(dir_.file("noindex.mp4"),
                             std::string("\0\0\0\x14"
                                         "ftypisom\0\0\0\0isom\0\0\0\x08"
                                         "free",
                                         28));
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"noindex.mp4",
       ": not a video file, or a damaged one ([mov,mp4,m4a,3gp,3g2,mj2] moov atom not "
       "found)"},
      // Ten small pictures, then large ones: FFmpeg gives the tenth at the new size.
      {"sizes.m4v",
       ": its frame size changes at frame 10 (from 64x48 to 80x64); only videos of one "
       "size are read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name);
    CountingMasker masker;
    const std::string error = cut_error(path, dir_.file("out.mkv"), masker);
    EXPECT_EQ(error, path + c.error);
    EXPECT_THAT(error, Not(HasSubstr("@ 0x")));
    EXPECT_THAT(error, Not(HasSubstr(tmp_)));
    EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A clip cut short, in each container: the error says "truncated", and the output is
// not written.
TEST_F(VideoInputTest, TruncatedStreamsAreRefusedInEveryContainer) {
  // MPEG-PS holds MPEG audio, not AAC.
  const std::string mp2_clip = dir_.file("clip-mp2.mp4");
  testing_video::ClipSpec mp2;
  mp2.audio_codec = "mp2";
  testing_video::make_clip(mp2_clip, mp2);
  struct Case {
    const char* format;
    const char* extension;
    bool mp2;  // the clip with MPEG audio
  } cases[] = {
      {"mp4", "mp4", false}, {"mov", "mov", false}, {"matroska", "mkv", false},
      {"mpegts", "ts", false}, {"avi", "avi", false}, {"nut", "nut", false},
      {"mpeg", "mpg", true}, {"asf", "wmv", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string whole = dir_.file(std::string("whole.") + c.extension);
    remux(c.mp2 ? mp2_clip : clip_, whole, c.format);
    CountingMasker masker;
    ASSERT_EQ(cut_error(whole, dir_.file("out.mkv"), masker), "");
    fs::remove(dir_.file("out.mkv"));
    const std::string bytes = testing_files::read_bytes(whole);
    for (double part : {0.6, 0.9}) {
      SCOPED_TRACE(part);
      const std::string cut = dir_.file(std::string("cut.") + c.extension);
      // An odd length ends inside a packet: an MPEG-TS cut on a 188-byte boundary (or a
      // PS one on a pack) is a whole, shorter file, which the reader rightly accepts.
      const size_t length = static_cast<size_t>(bytes.size() * part) | 1;
      testing_files::write_bytes(cut, bytes.substr(0, length));
      CountingMasker cut_masker;
      EXPECT_THAT(cut_error(cut, dir_.file("out.mkv"), cut_masker),
                  HasSubstr(cut + ": the file is truncated"));
      EXPECT_FALSE(fs::exists(dir_.file("out.mkv")));
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
