// Lossless encoders for the `.mkv` matte, compared: per candidate and frame size, the
// peak resident size of a fresh process that encodes N masks into Matroska (the
// masks' own buffer included), the encoder's time a frame, the file's size, and
// whether the file decodes back to exactly the masks. The masks are what the worker
// gives at this size: a subject scaled up from the model's 320 px, so its edge is a
// ramp a few pixels wide, moving from frame to frame.
//
//   build/matte_codecs [--frames 30] [--sizes 3840x2160,7680x4320] [--runs 3]
//                      [--only NAME,NAME]
//
// Each candidate runs once per round in a process of its own, the candidates taking
// turns; the figures are medians over the rounds.

#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lists.h"
#include "testing/process_memory.h"

namespace {

namespace fs = std::filesystem;

// Measures encoders by running the same executable in two roles. As parent, main picks candidates
// and sizes, starts a child for each run, one at a time, and gathers four doubles from each over a
// pipe. As child, it goes through one(), which calls encode() to write a Matroska file and then
// lossless() to decode it. Both sides regenerate their pictures with make_mask(), whose result
// depends on nothing but the frame index and size, so no reference masks are kept. The parent and
// the child must agree on the argument order after --one, the order of the four doubles, and the
// positions in kCandidates.
struct Candidate {
  const char* name;
  const char* encoder;
  AVPixelFormat pix;
  const char* options;  // the encoder's options, "key=value:key=value"
};

// A child is told its candidate by position in this table. Every entry asks for one thread, so
// time and memory compare like with like. The x264 entries get their losslessness from qp=0; the
// "fast" one keeps its preset's own lookahead, while the other three switch it off.
const Candidate kCandidates[] = {
    {"ffv1-l3", "ffv1", AV_PIX_FMT_GRAY8, "level=3:slicecrc=1:threads=1"},
    {"ffv1-l3-s4", "ffv1", AV_PIX_FMT_GRAY8, "level=3:slicecrc=1:slices=4:threads=1"},
    {"ffv1-l1", "ffv1", AV_PIX_FMT_GRAY8, "level=1:threads=1"},
    {"ffv1-l3-golomb", "ffv1", AV_PIX_FMT_GRAY8, "level=3:slicecrc=1:coder=0:threads=1"},
    {"ffvhuff", "ffvhuff", AV_PIX_FMT_GRAY8, "threads=1"},
    {"x264-qp0-ultrafast", "libx264", AV_PIX_FMT_GRAY8,
     "qp=0:preset=ultrafast:threads=1:rc-lookahead=0"},
    {"x264-qp0-superfast", "libx264", AV_PIX_FMT_GRAY8,
     "qp=0:preset=superfast:threads=1:rc-lookahead=0"},
    {"x264-qp0-veryfast", "libx264", AV_PIX_FMT_GRAY8,
     "qp=0:preset=veryfast:threads=1:rc-lookahead=0"},
    {"x264-qp0-fast", "libx264", AV_PIX_FMT_GRAY8, "qp=0:preset=fast:threads=1"},
    {"utvideo-420", "utvideo", AV_PIX_FMT_YUV420P, "threads=1"},
};

// The mask of frame `index`: an ellipse a third of the picture wide, moving right,
// with an edge ramp of width / 160 pixels (the model's 320 px scaled up, both sides).
void make_mask(int64_t index, int width, int height, std::vector<uint8_t>& mask) {
  // The centre moves by a hundredth of the width a frame: at 3840 it starts at x = 1344 and shifts
  // 38.4 pixels each time. A little past frame 80 the ellipse has left the picture on the right,
  // so longer runs add masks that are entirely zero.
  const double cx = width * (0.35 + 0.01 * index), cy = height * 0.55;
  const double rx = width / 6.0, ry = height / 3.0;
  const double ramp = std::max(1.0, width / 160.0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.data() + static_cast<int64_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      const double dx = (x - cx) / rx, dy = (y - cy) / ry;
      // The distance from the edge in pixels, roughly.
      const double inside = (1 - std::sqrt(dx * dx + dy * dy)) * std::min(rx, ry);
      // The ramp is centred on the edge. At width 3840 it is 24 pixels, so a pixel 12 inside
      // reaches 255, one on the edge gets 0.5 and rounds to 128, and one 12 outside gets 0.
      const double a = std::clamp(inside / ramp + 0.5, 0.0, 1.0);
      row[x] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
}

// FFmpeg calls report failure as a negative code; zero and positive results count as success.
bool check(int rc, const char* what) {
  if (rc >= 0) return true;
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(rc, text, sizeof text);
  std::fprintf(stderr, "%s: %s\n", what, text);
  return false;
}

// Encodes `frames` masks with `c` into `path`; the seconds spent in the encoder.
bool encode(const Candidate& c, int width, int height, int frames, const std::string& path,
            double* seconds) {
  AVFormatContext* out = nullptr;
  if (!check(avformat_alloc_output_context2(&out, nullptr, "matroska", path.c_str()),
             "muxer"))
    return false;
  const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
  AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (enc == nullptr) return false;
  enc->width = width;
  enc->height = height;
  enc->pix_fmt = c.pix;
  enc->time_base = AVRational{1, 25};
  enc->framerate = AVRational{25, 1};
  enc->color_range = AVCOL_RANGE_JPEG;
  // Matroska keeps the codec's setup data in the file header, so the encoder must be told before
  // it is opened to hand that data over separately.
  enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_parse_string(&options, c.options, "=", ":", 0);
  // Opening removes the options it recognises from the dictionary; what is left is freed below.
  if (!check(avcodec_open2(enc, codec, &options), "encoder")) return false;
  av_dict_free(&options);
  AVStream* s = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(s->codecpar, enc);
  s->time_base = enc->time_base;
  if (!check(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), "open")) return false;
  // A cluster closes after 1000 ms, which is 25 frames at this rate, or after 1 MiB. The limits
  // bound what the muxer gathers for one cluster, which would otherwise weigh on the peak being
  // measured.
  AVDictionary* muxer = nullptr;
  av_dict_set(&muxer, "cluster_time_limit", "1000", 0);
  av_dict_set(&muxer, "cluster_size_limit", "1048576", 0);
  if (!check(avformat_write_header(out, &muxer), "header")) return false;
  av_dict_free(&muxer);

  AVFrame* frame = av_frame_alloc();
  frame->format = c.pix;
  frame->width = width;
  frame->height = height;
  frame->color_range = AVCOL_RANGE_JPEG;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
  *seconds = 0;
  // Takes packets until the encoder has none ready. EAGAIN means it wants another frame and EOF
  // that the flush is complete, so both end the loop as success.
  auto drain = [&] {
    for (;;) {
      int rc = avcodec_receive_packet(enc, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (!check(rc, "encode")) return false;
      // Writing the header may change the stream's time base, so timestamps are converted from the
      // encoder's. With a millisecond base, frame 1 at 1/25 becomes 40.
      av_packet_rescale_ts(packet, enc->time_base, s->time_base);
      packet->stream_index = s->index;
      if (!check(av_write_frame(out, packet), "write")) return false;
      // av_write_frame leaves a reference-counted packet with the caller, so it is released here
      // before its next use.
      av_packet_unref(packet);
    }
  };
  // The extra pass, with i equal to `frames`, sends a null frame. That flushes the encoder, and
  // drain() then collects the packets it had held back.
  for (int i = 0; i <= frames; ++i) {
    const AVFrame* in = nullptr;
    if (i < frames) {
      make_mask(i, width, height, mask);
      // The encoder may still hold a reference to the previous picture's buffer; this gives the
      // frame a buffer of its own before it is overwritten.
      av_frame_make_writable(frame);
      for (int y = 0; y < height; ++y)
        std::memcpy(frame->data[0] + static_cast<int64_t>(y) * frame->linesize[0],
                    mask.data() + static_cast<int64_t>(y) * width, width);
      // GRAY8 has no second plane, so this runs for YUV420P alone. The chroma planes are half
      // size, rounded up, and 128 is neutral, so the picture stays grey.
      for (int plane = 1; plane <= 2 && frame->data[plane] != nullptr; ++plane)
        for (int y = 0; y < (height + 1) / 2; ++y)
          std::memset(frame->data[plane] + static_cast<int64_t>(y) * frame->linesize[plane],
                      128, (width + 1) / 2);
      frame->pts = i;
      in = frame;
    }
    // The clock starts after the mask is drawn and copied. The span covers sending, receiving and
    // writing the packets to the muxer.
    const auto start = std::chrono::steady_clock::now();
    if (!check(avcodec_send_frame(enc, in), "send")) return false;
    if (!drain()) return false;
    *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // The trailer completes the file and needs the output still open, so it comes before the close.
  av_write_trailer(out);
  avio_closep(&out->pb);
  avformat_free_context(out);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  return true;
}

// Whether `path` holds exactly the masks, frame by frame, and all of them.
bool lossless(const std::string& path, int width, int height, int frames) {
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return false;
  avformat_find_stream_info(in, nullptr);
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0) return false;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, in->streams[stream]->codecpar);
  dec->thread_count = 1;
  if (avcodec_open2(dec, codec, nullptr) < 0) return false;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
  int seen = 0;
  bool same = true;
  // Compares each decoded picture with the mask of the same number. The size is checked first, so
  // the row comparison never runs on a picture of other dimensions. Only the first plane is
  // compared; rows go one by one because linesize may exceed the width.
  auto take = [&] {
    while (avcodec_receive_frame(dec, frame) >= 0) {
      make_mask(seen, width, height, mask);
      same = same && frame->width == width && frame->height == height;
      for (int y = 0; same && y < height; ++y)
        same = !std::memcmp(frame->data[0] + static_cast<int64_t>(y) * frame->linesize[0],
                            mask.data() + static_cast<int64_t>(y) * width, width);
      ++seen;
      av_frame_unref(frame);
    }
  };
  while (same && av_read_frame(in, packet) >= 0) {
    if (packet->stream_index == stream) {
      avcodec_send_packet(dec, packet);
      take();
    }
    av_packet_unref(packet);
  }
  // A null packet makes the decoder give up the frames it still holds; without it the count could
  // fall short.
  avcodec_send_packet(dec, nullptr);
  take();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  // The count catches a file whose frames all match but which has too few or too many.
  return same && seen == frames;
}

// One candidate in this process; its figures go to descriptor `fd`.
int one(const Candidate& c, int width, int height, int frames, const std::string& path,
        int fd) {
  av_log_set_level(AV_LOG_ERROR);
  double seconds = 0;
  // The order is peak, milliseconds a frame, megabytes, exactness. A failed encode sends these
  // defaults, so the parent still receives a full report.
  double values[4] = {-1, -1, -1, 0};
  if (encode(c, width, height, frames, path, &seconds)) {
    // Read before lossless() runs, so that the decoder's memory stays out of the encoder's figure.
    values[0] = testing_memory::peak_resident_kib() / 1024.0;
    values[1] = seconds * 1000 / frames;
    values[2] = static_cast<double>(fs::file_size(path)) / 1e6;
    values[3] = lossless(path, width, height, frames) ? 1 : 0;
  }
  fs::remove(path);
  return ::write(fd, values, sizeof values) == sizeof values ? 0 : 1;
}

// With an even count this is the upper of the middle two: {1, 2, 3, 4} gives 3. Failed runs take
// part as -1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && !std::strcmp(argv[1], "--one")) {
    return one(kCandidates[std::atoi(argv[2])], std::atoi(argv[3]), std::atoi(argv[4]),
               std::atoi(argv[5]), argv[6], std::atoi(argv[7]));
  }
  int frames = 30, runs = 3;
  std::string sizes = "3840x2160,7680x4320", only;
  // Options come in name and value pairs. An unknown name is skipped with its value, and a
  // repeated option takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sizes")) sizes = argv[i + 1];
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  std::vector<int> chosen;
  const std::vector<std::string> names = bench::split(only);
  for (int i = 0; i < static_cast<int>(std::size(kCandidates)); ++i) {
    // Without --only the list is empty, and every candidate runs.
    if (names.empty() ||
        std::find(names.begin(), names.end(), kCandidates[i].name) != names.end())
      chosen.push_back(i);
  }
  // The process id keeps simultaneous benchmarks apart. Children are handed this path, since their
  // own ids differ, and share it in turn.
  const std::string out = (fs::temp_directory_path() /
                           ("matte-codecs-" + std::to_string(::getpid()) + ".mkv"))
                              .string();
  std::printf("%-10s %-20s %9s %9s %9s %9s\n", "size", "candidate", "peak MB", "ms/frame",
              "file MB", "lossless");
  for (const std::string& size : bench::split(sizes)) {
    int width = 0, height = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2) return 2;
    std::vector<std::vector<double>> peak(chosen.size()), ms(chosen.size());
    std::vector<double> file(chosen.size(), -1);
    std::vector<bool> exact(chosen.size(), true);
    // Rounds are the outer loop, so a slow spell on the machine is spread over the candidates
    // instead of falling on one.
    for (int round = 0; round < runs; ++round) {
      for (size_t k = 0; k < chosen.size(); ++k) {
        // Descriptors from pipe() stay open across exec, so the child can be given the write end
        // as a plain number.
        int report[2];
        if (::pipe(report) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
          ::close(report[0]);
          // The strings are held in a named array because execl receives pointers into them.
          const std::string args[] = {std::to_string(chosen[k]), std::to_string(width),
                                      std::to_string(height), std::to_string(frames),
                                      std::to_string(report[1])};
          ::execl("/proc/self/exe", argv[0], "--one", args[0].c_str(), args[1].c_str(),
                  args[2].c_str(), args[3].c_str(), out.c_str(), args[4].c_str(),
                  static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(report[1]);
        double values[4] = {-1, -1, -1, 0};
        // The parent has closed its own write end, so a child that dies without reporting gives
        // end of file here instead of a wait without end. The peak is then -1 and exactness stays
        // 0.
        if (::read(report[0], values, sizeof values) != sizeof values) values[0] = -1;
        ::close(report[0]);
        // Waiting reaps the child and ensures it has finished before the next one uses the same
        // output path. The report, not the exit status, decides the result.
        int status = 0;
        ::waitpid(child, &status, 0);
        peak[k].push_back(values[0]);
        ms[k].push_back(values[1]);
        // The size shown is the last round's, whereas a single inexact round turns the candidate's
        // verdict to NO for good.
        file[k] = values[2];
        exact[k] = exact[k] && values[3] == 1;
      }
    }
    for (size_t k = 0; k < chosen.size(); ++k) {
      std::printf("%-10s %-20s %9.0f %9.1f %9.2f %9s\n", size.c_str(),
                  kCandidates[chosen[k]].name, median(peak[k]), median(ms[k]), file[k],
                  exact[k] ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  return 0;
}
