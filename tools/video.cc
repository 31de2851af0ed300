#include "tools/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace video {
namespace {

// FFmpeg reports details (which atom is missing, which packet is cut) only through its
// log. The library stays silent on stderr; the last error line is kept and added to
// our own message, so the user sees the cause without the noise.
std::mutex log_mutex;
std::string last_log;

void keep_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 1;
  av_log_format_line2(avcl, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::lock_guard<std::mutex> lock(log_mutex);
  last_log = text;
}

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(keep_log); });
}

std::string take_log() {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::string text;
  text.swap(last_log);
  return text;
}

std::string av_message(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// "<what> (<FFmpeg's own detail>)", with the detail left out when there is none.
std::string with_detail(const std::string& what, int code) {
  std::string detail = take_log();
  if (detail.empty() && code < 0) detail = av_message(code);
  return detail.empty() ? what : what + " (" + detail + ")";
}

struct FormatInputDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

FramePtr make_frame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw Error("out of memory");
  return f;
}

PacketPtr make_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) throw Error("out of memory");
  return p;
}

// Quarter turns clockwise and a mirror that make a stored picture upright, from the
// stream's display matrix.
struct Turn {
  int quarters = 0;     // 0..3, clockwise
  bool mirror = false;  // flip left-right before turning
};

Turn turn_of(const AVStream* stream) {
  Turn turn;
  const uint8_t* matrix =
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return turn;
  const auto* m = reinterpret_cast<const int32_t*>(matrix);
  // A negative determinant means the picture is shown mirrored. Undo the mirror on
  // the x axis first, so what remains is a pure rotation.
  int32_t mirrored[9];
  std::memcpy(mirrored, m, sizeof mirrored);
  if (static_cast<int64_t>(m[0]) * m[4] - static_cast<int64_t>(m[1]) * m[3] < 0) {
    turn.mirror = true;
    mirrored[0] = -mirrored[0];
    mirrored[3] = -mirrored[3];
  }
  double degrees = -av_display_rotation_get(mirrored);  // clockwise
  if (std::isnan(degrees)) return turn;
  long quarters = std::lround(degrees / 90.0);
  turn.quarters = static_cast<int>(((quarters % 4) + 4) % 4);
  return turn;
}

// Writes the upright picture of `src` (w x h, BGRA rows of w * 4 bytes) into `dst`.
void apply_turn(const Turn& turn, const uint32_t* src, int w, int h, uint32_t* dst) {
  const int out_w = turn.quarters % 2 ? h : w;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int sx = turn.mirror ? w - 1 - x : x;
      int dx = sx, dy = y;
      switch (turn.quarters) {
        case 1:
          dx = h - 1 - y;
          dy = sx;
          break;
        case 2:
          dx = w - 1 - sx;
          dy = h - 1 - y;
          break;
        case 3:
          dx = y;
          dy = w - 1 - sx;
          break;
        default:
          break;
      }
      dst[static_cast<int64_t>(dy) * out_w + dx] = src[static_cast<int64_t>(y) * w + x];
    }
  }
}

int sws_colorspace(AVColorSpace space, int height) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return SWS_CS_ITU709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M:
      return SWS_CS_SMPTE240M;
    case AVCOL_SPC_FCC:
      return SWS_CS_FCC;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return SWS_CS_BT2020;
    default:
      // Untagged video: HD sizes are BT.709 by convention, smaller ones BT.601.
      return height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool is_still_picture_format(const AVInputFormat* format) {
  const std::string name = format->name;
  return name == "image2" || name == "image2pipe" ||
         (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

std::string extension_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

class AudioChunk {
 public:
  std::vector<PacketPtr> packets;
};

// ---------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
  std::string path;
  std::unique_ptr<AVFormatContext, FormatInputDeleter> format;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  CodecPtr decoder;
  FramePtr pending = make_frame();    // the frame next() returns next
  FramePtr following = make_frame();  // the one after it, which gives its duration
  bool has_pending = false;
  bool done = false;
  int64_t previous_duration = 0;
  PacketPtr packet = make_packet();
  SwsPtr sws;
  Turn turn;
  int stored_w = 0, stored_h = 0;  // size before the turn
  std::vector<uint8_t> unturned;
  std::shared_ptr<AudioChunk> audio_chunk;
  int64_t frames = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  int64_t end_pts = AV_NOPTS_VALUE;  // pts + duration of the last frame
  int64_t default_duration = 1;

  void take_packet_audio() {
    if (!audio_chunk) audio_chunk = std::make_shared<AudioChunk>();
    PacketPtr copy(av_packet_clone(packet.get()));
    if (!copy) throw Error("out of memory");
    audio_chunk->packets.push_back(std::move(copy));
  }

  void convert(const AVFrame& in, Frame& out);
  // Decodes the next frame into `out`, its pts made valid and increasing; false at the
  // end of the stream. Audio packets met on the way are kept in audio_chunk.
  bool decode(AVFrame* out);
};

Reader::Reader(const std::string& path) : impl_(new Impl) {
  quiet_ffmpeg();
  take_log();
  Impl& d = *impl_;
  d.path = path;
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES) || rc == AVERROR(EISDIR)) {
      take_log();
      throw Error(path + ": " + av_message(rc));
    }
    throw Error(with_detail(path + ": not a video file, or a damaged one", rc));
  }
  d.format.reset(raw);
  if (is_still_picture_format(d.format->iformat)) {
    throw Error(path + ": a still picture, not a video");
  }
  rc = avformat_find_stream_info(d.format.get(), nullptr);
  if (rc < 0) {
    throw Error(with_detail(path + ": cannot read the streams; the file is damaged", rc));
  }
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    AVStream* s = d.format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        (s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      s->discard = AVDISCARD_ALL;  // cover art, not the video
    }
  }
  const AVCodec* codec = nullptr;
  rc = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (rc == AVERROR_STREAM_NOT_FOUND) throw Error(path + ": has no video stream");
  if (rc < 0 || codec == nullptr) {
    throw Error(with_detail(path + ": no decoder for its video stream", rc));
  }
  d.video = d.format->streams[rc];
  if (d.video->disposition & AV_DISPOSITION_ATTACHED_PIC) {
    throw Error(path + ": has no video stream");
  }
  int audio = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_AUDIO, -1, d.video->index,
                                  nullptr, 0);
  if (audio >= 0) d.audio = d.format->streams[audio];
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    AVStream* s = d.format->streams[i];
    if (s != d.video && s != d.audio) s->discard = AVDISCARD_ALL;
  }

  d.decoder.reset(avcodec_alloc_context3(codec));
  if (!d.decoder) throw Error("out of memory");
  avcodec_parameters_to_context(d.decoder.get(), d.video->codecpar);
  d.decoder->pkt_timebase = d.video->time_base;
  // Two threads: the decoder runs beside the worker, which needs the cores more.
  d.decoder->thread_count = 2;
  rc = avcodec_open2(d.decoder.get(), codec, nullptr);
  if (rc < 0) throw Error(with_detail(path + ": cannot decode its video", rc));
  if (d.decoder->width <= 0 || d.decoder->height <= 0) {
    throw Error(path + ": the video stream has no picture size");
  }

  d.turn = turn_of(d.video);
  d.stored_w = d.decoder->width;
  d.stored_h = d.decoder->height;
  const bool sideways = d.turn.quarters % 2 == 1;
  info_.width = sideways ? d.stored_h : d.stored_w;
  info_.height = sideways ? d.stored_w : d.stored_h;
  info_.time_base_num = d.video->time_base.num;
  info_.time_base_den = d.video->time_base.den;
  AVRational rate = d.video->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = d.video->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) {
    info_.constant_rate = av_cmp_q(d.video->avg_frame_rate, d.video->r_frame_rate) == 0;
    info_.frame_rate_num = rate.num;
    info_.frame_rate_den = rate.den;
    d.default_duration =
        std::max<int64_t>(1, av_rescale_q(1, av_inv_q(rate), d.video->time_base));
  }
  if (d.video->duration > 0 && d.video->duration != AV_NOPTS_VALUE) {
    info_.duration_seconds = d.video->duration * av_q2d(d.video->time_base);
  } else if (const AVDictionaryEntry* tag =
                 av_dict_get(d.video->metadata, "DURATION", nullptr, 0)) {
    // Matroska keeps each track's length in a tag ("HH:MM:SS.nnnnnnnnn").
    int hours = 0, minutes = 0;
    double seconds = 0;
    if (std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) == 3) {
      info_.duration_seconds = hours * 3600.0 + minutes * 60.0 + seconds;
    }
  } else if (d.format->duration > 0 && d.audio == nullptr) {
    info_.duration_seconds = d.format->duration / static_cast<double>(AV_TIME_BASE);
  }
  info_.frame_count = d.video->nb_frames;
  if (info_.frame_count <= 0 && info_.duration_seconds > 0 && info_.frame_rate_num > 0) {
    info_.frame_count = std::llround(info_.duration_seconds * info_.frame_rate_num /
                                     info_.frame_rate_den);
  }
  if (d.audio != nullptr) {
    const AVCodecDescriptor* desc = avcodec_descriptor_get(d.audio->codecpar->codec_id);
    info_.audio_codec = desc ? desc->name : "unknown";
  }
}

Reader::~Reader() = default;

void Reader::Impl::convert(const AVFrame& in, Frame& out) {
  const int w = stored_w, h = stored_h;
  const bool sideways = turn.quarters % 2 == 1;
  out.width = sideways ? h : w;
  out.height = sideways ? w : h;
  out.bgra.resize(static_cast<size_t>(w) * h * 4);
  const bool turned = turn.quarters != 0 || turn.mirror;
  if (turned) unturned.resize(out.bgra.size());
  uint8_t* target = turned ? unturned.data() : out.bgra.data();

  // A stream may change its picture size midway; every frame is scaled to the first
  // size so that the output keeps one size.
  sws.reset(sws_getCachedContext(
      sws.release(), in.width, in.height, static_cast<AVPixelFormat>(in.format), w, h,
      AV_PIX_FMT_BGRA, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!sws) throw Error(path + ": cannot convert its pixel format");
  const int* coefficients = sws_getCoefficients(sws_colorspace(in.colorspace, in.height));
  const int full_range =
      in.color_range == AVCOL_RANGE_JPEG || in.format == AV_PIX_FMT_YUVJ420P ||
      in.format == AV_PIX_FMT_YUVJ422P || in.format == AV_PIX_FMT_YUVJ444P;
  sws_setColorspaceDetails(sws.get(), coefficients, full_range,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
  int strides[4] = {w * 4, 0, 0, 0};
  sws_scale(sws.get(), in.data, in.linesize, 0, in.height, planes, strides);
  if (turned) {
    apply_turn(turn, reinterpret_cast<const uint32_t*>(unturned.data()), w, h,
               reinterpret_cast<uint32_t*>(out.bgra.data()));
  }
}

bool Reader::Impl::decode(AVFrame* out) {
  for (;;) {
    int rc = avcodec_receive_frame(decoder.get(), out);
    if (rc == 0) {
      int64_t pts = out->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) {
        pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + default_duration;
      }
      // Encoders refuse timestamps that do not increase.
      if (last_pts != AV_NOPTS_VALUE && pts <= last_pts) pts = last_pts + 1;
      out->pts = pts;
      last_pts = pts;
      return true;
    }
    if (rc == AVERROR_EOF) return false;
    if (rc != AVERROR(EAGAIN)) {
      throw Error(with_detail(
          path + ": damaged video data after frame " + std::to_string(frames), rc));
    }
    rc = av_read_frame(format.get(), packet.get());
    if (rc == AVERROR_EOF) {
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (rc < 0) {
      throw Error(with_detail(path + ": the file is truncated or damaged after frame " +
                                  std::to_string(frames),
                              rc));
    }
    if (packet->stream_index == video->index) {
      if (packet->flags & AV_PKT_FLAG_CORRUPT) {
        av_packet_unref(packet.get());
        throw Error(path + ": the file is truncated or damaged after frame " +
                    std::to_string(frames));
      }
      rc = avcodec_send_packet(decoder.get(), packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        av_packet_unref(packet.get());
        throw Error(with_detail(
            path + ": damaged video data after frame " + std::to_string(frames), rc));
      }
    } else if (audio != nullptr && packet->stream_index == audio->index) {
      take_packet_audio();
    }
    av_packet_unref(packet.get());
  }
}

bool Reader::next(Frame& frame) {
  Impl& d = *impl_;
  if (!d.has_pending) {
    if (d.done || !d.decode(d.pending.get())) {
      d.done = true;
      check_complete();
      return false;
    }
    d.has_pending = true;
  }
  // A frame lasts until the next one starts; only the last frame's length comes from
  // the file, since demuxers give packet durations in decoding order.
  frame.audio = std::move(d.audio_chunk);
  d.audio_chunk.reset();
  const bool more = !d.done && d.decode(d.following.get());
  AVFrame& f = *d.pending;
  frame.index = d.frames++;
  frame.pts = f.pts;
  if (more) {
    frame.duration = d.following->pts - f.pts;
  } else {
    d.done = true;
    const int64_t start = d.video->start_time == AV_NOPTS_VALUE ? 0 : d.video->start_time;
    const int64_t stated_end =
        d.video->duration > 0 ? start + d.video->duration : AV_NOPTS_VALUE;
    if (stated_end != AV_NOPTS_VALUE && stated_end > f.pts &&
        stated_end - f.pts <= 10 * d.default_duration) {
      frame.duration = stated_end - f.pts;
    } else if (f.pkt_duration > 0) {
      frame.duration = f.pkt_duration;
    } else {
      frame.duration = d.previous_duration > 0 ? d.previous_duration : d.default_duration;
    }
  }
  d.previous_duration = frame.duration;
  d.convert(f, frame);
  d.end_pts = f.pts + frame.duration;
  av_frame_unref(&f);
  if (more) {
    std::swap(d.pending, d.following);
  } else {
    d.has_pending = false;
  }
  return true;
}

void Reader::check_complete() const {
  const Impl& d = *impl_;
  if (d.frames == 0) throw Error(d.path + ": the video stream holds no frame");
  // A duration guessed from the bit rate (MPEG-TS without an index, for one) says
  // nothing about where the stream should end.
  if (info_.duration_seconds <= 0 ||
      d.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
    return;
  }
  // A file cut short often ends cleanly at a packet boundary, and only the duration
  // that its header states tells. The slack covers rounding and encoder delay.
  const double tb = av_q2d(d.video->time_base);
  const int64_t start = d.video->start_time == AV_NOPTS_VALUE ? 0 : d.video->start_time;
  const double decoded = (d.end_pts - start) * tb;
  const double slack = std::max(0.25, 2.0 * d.default_duration * tb);
  if (decoded < info_.duration_seconds - slack) {
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the file is truncated (its video ends at %.2f s of %.2f s)", decoded,
                  info_.duration_seconds);
    throw Error(d.path + text);
  }
}

std::shared_ptr<AudioChunk> Reader::take_audio() { return std::move(impl_->audio_chunk); }

// ---------------------------------------------------------------------------------------
// Writer

namespace {

struct OutputDeleter {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

const char* format_name(Output output) {
  switch (output) {
    case Output::kMatteFfv1:
      return "matroska";
    case Output::kMatteH264:
      return "mp4";
    case Output::kMatteVp9:
    case Output::kAlphaVp9:
      return "webm";
  }
  return "matroska";
}

const char* container_name(Output output) {
  switch (output) {
    case Output::kMatteFfv1:
      return "Matroska";
    case Output::kMatteH264:
      return "MP4";
    default:
      return "WebM";
  }
}

void set_option(AVCodecContext* c, const char* key, const char* value) {
  av_opt_set(c->priv_data, key, value, 0);
}

}  // namespace

struct Writer::Impl {
  std::string path;
  Output output = Output::kMatteFfv1;
  const Reader* source = nullptr;
  std::unique_ptr<AVFormatContext, OutputDeleter> format;
  CodecPtr encoder;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  AVRational audio_in_tb{1, 1};
  FramePtr picture = make_frame();
  PacketPtr packet = make_packet();
  SwsPtr sws;
  std::vector<uint8_t> with_alpha;
  // Encoders do not carry a frame's duration through to its packet; it is looked up
  // here by presentation time, so that the last frame keeps its length.
  std::map<int64_t, int64_t> durations;
  bool finished = false;
  bool copies_audio = false;
  std::string audio_note;

  void open_encoder(const StreamInfo& info, AVRational time_base);
  void write_audio(const AudioChunk& chunk);
  void drain();
  [[noreturn]] void fail(const std::string& what, int code) {
    throw Error(with_detail(path + ": " + what, code));
  }
};

void Writer::Impl::open_encoder(const StreamInfo& info, AVRational time_base) {
  const char* name = "ffv1";
  AVPixelFormat pix = AV_PIX_FMT_GRAY8;
  const bool even = info.width % 2 == 0 && info.height % 2 == 0;
  switch (output) {
    case Output::kMatteFfv1:
      break;
    case Output::kMatteH264:
      name = "libx264";
      // 4:2:0 plays everywhere but needs even sizes; an odd size gets 4:0:0, which
      // the High profile allows.
      pix = even ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_GRAY8;
      break;
    case Output::kMatteVp9:
      name = "libvpx-vp9";
      pix = AV_PIX_FMT_YUV420P;
      break;
    case Output::kAlphaVp9:
      name = "libvpx-vp9";
      pix = AV_PIX_FMT_YUVA420P;
      break;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr)
    throw Error(path + ": this FFmpeg build has no " + name + " encoder");
  encoder.reset(avcodec_alloc_context3(codec));
  if (!encoder) throw Error("out of memory");
  AVCodecContext* c = encoder.get();
  c->width = info.width;
  c->height = info.height;
  c->pix_fmt = pix;
  c->time_base = time_base;
  if (info.frame_rate_num > 0)
    c->framerate = AVRational{info.frame_rate_num, info.frame_rate_den};
  c->sample_aspect_ratio = AVRational{1, 1};
  if (output == Output::kAlphaVp9) {
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
  } else {
    // The matte's luma is the mask byte itself, 0 to 255.
    c->color_range = AVCOL_RANGE_JPEG;
  }
  switch (output) {
    case Output::kMatteFfv1:
      c->level = 3;
      c->thread_count = 1;
      set_option(c, "slicecrc", "1");
      break;
    case Output::kMatteH264:
      c->thread_count = 2;
      set_option(c, "preset", "fast");
      set_option(c, "crf", "10");
      break;
    case Output::kMatteVp9:
    case Output::kAlphaVp9:
      c->thread_count = 2;
      c->bit_rate = 0;
      set_option(c, "crf", "20");
      // The "good" deadline costs 250 ms a 720p frame here, more than the worker's
      // mask; the real-time mode at its fastest setting about 25 ms.
      set_option(c, "deadline", "realtime");
      set_option(c, "cpu-used", "8");
      set_option(c, "row-mt", "1");
      break;
  }
  if (format->oformat->flags & AVFMT_GLOBALHEADER)
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) fail(std::string("cannot start the ") + name + " encoder", rc);

  picture->format = pix;
  picture->width = info.width;
  picture->height = info.height;
  picture->color_range = c->color_range;
  picture->colorspace = c->colorspace;
  rc = av_frame_get_buffer(picture.get(), 0);
  if (rc < 0) throw Error("out of memory");
  if (output == Output::kAlphaVp9) {
    sws.reset(sws_getContext(info.width, info.height, AV_PIX_FMT_BGRA, info.width,
                             info.height, AV_PIX_FMT_YUVA420P,
                             SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!sws) throw Error(path + ": cannot convert frames for VP9");
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
  }
}

Writer::Writer(const std::string& path, Output output, const Reader& source)
    : impl_(new Impl) {
  quiet_ffmpeg();
  take_log();
  Impl& d = *impl_;
  d.path = path;
  d.output = output;
  d.source = &source;
  const StreamInfo& info = source.info();
  const Reader::Impl& in = *source.impl_;

  AVFormatContext* raw = nullptr;
  int rc =
      avformat_alloc_output_context2(&raw, nullptr, format_name(output), path.c_str());
  if (rc < 0 || raw == nullptr) d.fail("cannot make the output", rc);
  d.format.reset(raw);

  d.open_encoder(info, in.video->time_base);
  d.video = avformat_new_stream(d.format.get(), nullptr);
  if (d.video == nullptr) throw Error("out of memory");
  avcodec_parameters_from_context(d.video->codecpar, d.encoder.get());
  d.video->time_base = d.encoder->time_base;
  // A stated rate would make Matroska give every frame the same default length.
  if (info.constant_rate) d.video->avg_frame_rate = d.encoder->framerate;

  if (in.audio != nullptr) {
    const AVCodecID id = in.audio->codecpar->codec_id;
    if (avformat_query_codec(d.format->oformat, id, FF_COMPLIANCE_NORMAL) == 1) {
      d.audio = avformat_new_stream(d.format.get(), nullptr);
      if (d.audio == nullptr) throw Error("out of memory");
      avcodec_parameters_copy(d.audio->codecpar, in.audio->codecpar);
      d.audio->codecpar->codec_tag = 0;
      d.audio->time_base = in.audio->time_base;
      av_dict_copy(&d.audio->metadata, in.audio->metadata, 0);
      d.audio_in_tb = in.audio->time_base;
      d.copies_audio = true;
    } else {
      d.audio_note = "the audio (" + info.audio_codec +
                     ") is left out: " + container_name(output) + " cannot hold it";
    }
  }

  rc = avio_open(&d.format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    take_log();
    throw Error(path + ": " + av_message(rc));
  }
  rc = avformat_write_header(d.format.get(), nullptr);
  if (rc < 0) d.fail("cannot write the file header", rc);
}

Writer::~Writer() = default;

bool Writer::copies_audio() const { return impl_->copies_audio; }
const std::string& Writer::audio_note() const { return impl_->audio_note; }

void Writer::Impl::write_audio(const AudioChunk& chunk) {
  if (audio == nullptr) return;
  for (const PacketPtr& p : chunk.packets) {
    int rc = av_packet_ref(packet.get(), p.get());
    if (rc < 0) throw Error("out of memory");
    av_packet_rescale_ts(packet.get(), audio_in_tb, audio->time_base);
    // Matroska cannot hold negative times (an encoder's priming samples before 0):
    // its muxer would then move every stream later, the matte too. The priming audio
    // is left out instead, so the video keeps the input's exact times.
    if (output != Output::kMatteH264 && packet->pts != AV_NOPTS_VALUE &&
        packet->pts < 0) {
      if (packet->pts + packet->duration <= 0) {
        av_packet_unref(packet.get());
        continue;
      }
      packet->pts = 0;
      packet->dts = 0;
    }
    packet->stream_index = audio->index;
    packet->pos = -1;
    rc = av_interleaved_write_frame(format.get(), packet.get());
    if (rc < 0) fail("cannot write the audio", rc);
  }
}

void Writer::Impl::drain() {
  for (;;) {
    int rc = avcodec_receive_packet(encoder.get(), packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) fail("the encoder failed", rc);
    auto found = durations.find(packet->pts);
    if (found != durations.end()) {
      packet->duration = found->second;
      durations.erase(found);
    }
    av_packet_rescale_ts(packet.get(), encoder->time_base, video->time_base);
    packet->stream_index = video->index;
    rc = av_interleaved_write_frame(format.get(), packet.get());
    if (rc < 0) fail("cannot write the video", rc);
  }
}

void Writer::write(const Frame& frame, const uint8_t* mask) {
  Impl& d = *impl_;
  if (frame.audio) d.write_audio(*frame.audio);
  AVFrame* p = d.picture.get();
  int rc = av_frame_make_writable(p);
  if (rc < 0) throw Error("out of memory");
  const int w = frame.width, h = frame.height;
  if (d.output == Output::kAlphaVp9) {
    d.with_alpha = frame.bgra;
    for (int64_t i = 0, n = static_cast<int64_t>(w) * h; i < n; ++i) {
      d.with_alpha[i * 4 + 3] = mask[i];
    }
    const uint8_t* planes[4] = {d.with_alpha.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    sws_scale(d.sws.get(), planes, strides, 0, h, p->data, p->linesize);
  } else {
    for (int y = 0; y < h; ++y) {
      std::memcpy(p->data[0] + static_cast<int64_t>(y) * p->linesize[0],
                  mask + static_cast<int64_t>(y) * w, w);
    }
    if (p->format == AV_PIX_FMT_YUV420P) {
      for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < (h + 1) / 2; ++y) {
          std::memset(p->data[plane] + static_cast<int64_t>(y) * p->linesize[plane], 128,
                      (w + 1) / 2);
        }
      }
    }
  }
  p->pts = frame.pts;
  p->pkt_duration = frame.duration;
  d.durations[frame.pts] = frame.duration;
  rc = avcodec_send_frame(d.encoder.get(), p);
  if (rc < 0) d.fail("the encoder refused a frame", rc);
  d.drain();
}

void Writer::finish(const std::shared_ptr<AudioChunk>& trailing_audio) {
  Impl& d = *impl_;
  if (d.finished) return;
  d.finished = true;
  int rc = avcodec_send_frame(d.encoder.get(), nullptr);
  if (rc < 0) d.fail("the encoder failed", rc);
  d.drain();
  if (trailing_audio) d.write_audio(*trailing_audio);
  rc = av_write_trailer(d.format.get());
  if (rc < 0) d.fail("cannot finish the file", rc);
  rc = avio_closep(&d.format->pb);
  if (rc < 0) d.fail("cannot finish the file", rc);
}

// ---------------------------------------------------------------------------------------
// PNG frames

void write_cutout_png(const std::string& path, const Frame& frame, const uint8_t* mask) {
  quiet_ffmpeg();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) throw Error(path + ": this FFmpeg build has no PNG encoder");
  CodecPtr c(avcodec_alloc_context3(codec));
  FramePtr picture = make_frame();
  PacketPtr packet = make_packet();
  if (!c) throw Error("out of memory");
  const int w = frame.width, h = frame.height;
  c->width = w;
  c->height = h;
  c->pix_fmt = AV_PIX_FMT_RGBA;
  c->time_base = AVRational{1, 1};
  // Fast settings, as for the worker's own PNGs: a low zlib level and the "up" filter.
  c->compression_level = 1;
  av_opt_set(c->priv_data, "pred", "up", 0);
  int rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0) throw Error(with_detail(path + ": cannot start the PNG encoder", rc));
  picture->format = AV_PIX_FMT_RGBA;
  picture->width = w;
  picture->height = h;
  if (av_frame_get_buffer(picture.get(), 0) < 0) throw Error("out of memory");
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = frame.bgra.data() + static_cast<int64_t>(y) * w * 4;
    const uint8_t* m = mask + static_cast<int64_t>(y) * w;
    uint8_t* out = picture->data[0] + static_cast<int64_t>(y) * picture->linesize[0];
    for (int x = 0; x < w; ++x) {
      const uint8_t a = m[x];
      out[x * 4 + 0] = a ? in[x * 4 + 2] : 0;
      out[x * 4 + 1] = a ? in[x * 4 + 1] : 0;
      out[x * 4 + 2] = a ? in[x * 4 + 0] : 0;
      out[x * 4 + 3] = a;
    }
  }
  rc = avcodec_send_frame(c.get(), picture.get());
  if (rc >= 0) rc = avcodec_receive_packet(c.get(), packet.get());
  if (rc < 0) throw Error(with_detail(path + ": cannot encode the PNG", rc));
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Error(path + ": " + std::strerror(errno));
  const bool wrote = std::fwrite(packet->data, 1, packet->size, file) ==
                     static_cast<size_t>(packet->size);
  const int saved = errno;
  const bool closed = std::fclose(file) == 0;
  if (!wrote || !closed) throw Error(path + ": " + std::strerror(wrote ? errno : saved));
}

Output output_for(const std::string& path, bool matte) {
  const std::string ext = extension_of(path);
  if (ext == "mkv") return Output::kMatteFfv1;
  if (ext == "mp4") return Output::kMatteH264;
  if (ext == "webm") return matte ? Output::kMatteVp9 : Output::kAlphaVp9;
  throw Error(path +
              ": cannot write this kind of video; name the output .mkv (lossless matte), "
              ".mp4 (H.264 matte) or .webm (transparent video), or use --frames DIR");
}

}  // namespace video
