#include "video/writer.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>

#include "video/audio_transcoder.h"
#include "video/reader_impl.h"

namespace video {

namespace {

struct OutputDeleter {
  void operator()(AVFormatContext* c) const {
    if (c->pb != nullptr && !(c->oformat->flags & AVFMT_NOFILE)) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};

const char* format_name(Output output) {
  switch (output) {
    case Output::kMatteLossless:
    case Output::kColourLossless:
      return "matroska";
    case Output::kMatteH264:
    case Output::kColourH264:
      return "mp4";
    case Output::kMatteVp9:
    case Output::kAlphaVp9:
    case Output::kColourVp9:
      return "webm";
  }
  return "matroska";
}

const char* container_name(Output output) {
  switch (output) {
    case Output::kMatteLossless:
    case Output::kColourLossless:
      return "Matroska";
    case Output::kMatteH264:
    case Output::kColourH264:
      return "MP4";
    default:
      return "WebM";
  }
}

void set_option(AVCodecContext* c, const char* key, const char* value) {
  av_opt_set(c->priv_data, key, value, 0);
}

// Audio codecs each container keeps as they are: those its players commonly read.
// Matroska takes whatever FFmpeg's muxer takes.
bool usual_in(const std::string& format, AVCodecID id) {
  if (format == "webm") return id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_VORBIS;
  if (format == "mp4") {
    return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AC3 ||
           id == AV_CODEC_ID_EAC3 || id == AV_CODEC_ID_ALAC || id == AV_CODEC_ID_OPUS;
  }
  return true;
}

// Whether the muxer takes `in` as it is: it says so, and a header with that stream
// alone is written (into memory) without complaint; FFmpeg refuses some pairs only
// there (FLAC in MP4 is "experimental").
bool muxer_takes(const AVOutputFormat* format, const AVCodecParameters* in) {
  if (avformat_query_codec(format, in->codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
  AVFormatContext* trial = nullptr;
  if (avformat_alloc_output_context2(&trial, format, nullptr, nullptr) < 0) return false;
  bool ok = false;
  AVStream* s = avformat_new_stream(trial, nullptr);
  if (s != nullptr && avcodec_parameters_copy(s->codecpar, in) >= 0 &&
      avio_open_dyn_buf(&trial->pb) >= 0) {
    s->codecpar->codec_tag = 0;
    s->time_base = AVRational{1, in->sample_rate > 0 ? in->sample_rate : 48000};
    ok = avformat_write_header(trial, nullptr) >= 0;
    uint8_t* bytes = nullptr;
    avio_close_dyn_buf(trial->pb, &bytes);
    av_free(bytes);
    trial->pb = nullptr;
  }
  avformat_free_context(trial);
  take_log();  // the trial's complaint is not the output's
  return ok;
}

int64_t micros(int64_t t, AVRational time_base) {
  return av_rescale_q(t, time_base, AVRational{1, 1000000});
}

// FFmpeg 5.1's FFV1 encoder reserves and clears its worst case for the packet of every
// frame, 148 bytes a pixel (1.2 GB for 4K, 2 GiB at most), and keeps it for the whole
// cut. FFV1 stays up to 1080p (about 300 MB there); a larger lossless output is H.264
// at quantiser 0 (lossless: the High 4:4:4 Predictive profile bypasses the transform),
// ultrafast, on one thread without look-ahead, which holds under 10 bytes a pixel and
// encodes a mask faster than FFV1 (build/matte_codecs, bench/README.md).
constexpr int64_t kFfv1MaxPixels = int64_t{1920} * 1088;

// The encoder and the pixel format that make `output` from a frame of `info`'s size.
struct EncoderChoice {
  const char* name = "ffv1";
  AVPixelFormat pix = AV_PIX_FMT_GRAY8;
  bool colour = false;  // the frame's colours go in, converted from BGRA
  bool lossless_h264 = false;  // x264 at quantiser 0 (a large lossless output)
};

EncoderChoice choose_encoder(Output output, const StreamInfo& info) {
  EncoderChoice e;
  const bool even = info.width % 2 == 0 && info.height % 2 == 0;
  const bool large = static_cast<int64_t>(info.width) * info.height > kFfv1MaxPixels;
  switch (output) {
    case Output::kMatteLossless:
      if (large) {
        e.name = "libx264";
        e.lossless_h264 = true;  // 4:0:0: the luma alone, every byte the mask
      }
      break;
    case Output::kMatteH264:
      e.name = "libx264";
      // 4:2:0 plays everywhere but needs even sizes; an odd size gets 4:0:0, which
      // the High profile allows.
      e.pix = even ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_GRAY8;
      break;
    case Output::kMatteVp9:
      e.name = "libvpx-vp9";
      e.pix = AV_PIX_FMT_YUV420P;
      break;
    case Output::kAlphaVp9:
      e.name = "libvpx-vp9";
      e.pix = AV_PIX_FMT_YUVA420P;
      break;
    case Output::kColourLossless:
      e.pix = AV_PIX_FMT_0RGB32;  // B, G, R, X bytes: the frame's own layout
      if (large) {
        e.name = "libx264rgb";
        e.pix = AV_PIX_FMT_BGR0;  // the same bytes, as x264's RGB encoder names them
        e.lossless_h264 = true;
      }
      break;
    case Output::kColourH264:
      e.name = "libx264";
      e.pix = even ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
      break;
    case Output::kColourVp9:
      e.name = "libvpx-vp9";
      e.pix = AV_PIX_FMT_YUV420P;
      break;
  }
  e.colour = output == Output::kAlphaVp9 || output == Output::kColourH264 ||
             output == Output::kColourVp9;
  return e;
}

// Size, timing and colour description of the stream the encoder makes.
void describe_stream(AVCodecContext* c, const EncoderChoice& e, const StreamInfo& info,
                     AVRational time_base) {
  c->width = info.width;
  c->height = info.height;
  c->pix_fmt = e.pix;
  c->time_base = time_base;
  if (info.frame_rate_num > 0)
    c->framerate = AVRational{info.frame_rate_num, info.frame_rate_den};
  c->sample_aspect_ratio = AVRational{1, 1};
  if (e.colour) {
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
  } else {
    // The matte's luma is the mask byte itself, 0 to 255.
    c->color_range = AVCOL_RANGE_JPEG;
  }
}

// Each encoder's speed and quality settings.
void tune_encoder(AVCodecContext* c, Output output, const EncoderChoice& e) {
  if (e.lossless_h264) {
    c->thread_count = 1;
    set_option(c, "qp", "0");
    set_option(c, "preset", "ultrafast");
    set_option(c, "rc-lookahead", "0");
    return;
  }
  switch (output) {
    case Output::kMatteLossless:
    case Output::kColourLossless:
      c->level = 3;
      c->thread_count = 1;
      set_option(c, "slicecrc", "1");
      break;
    case Output::kMatteH264:
    case Output::kColourH264:
      c->thread_count = 2;
      set_option(c, "preset", "fast");
      set_option(c, "crf", "10");
      break;
    case Output::kMatteVp9:
    case Output::kAlphaVp9:
    case Output::kColourVp9:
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
}

}  // namespace

struct Writer::Impl {
  std::string path;
  Output output = Output::kMatteLossless;
  const Reader* source = nullptr;
  std::unique_ptr<AVFormatContext, OutputDeleter> format;
  CodecPtr encoder;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
  AVRational audio_in_tb{1, 1};
  FramePtr picture = make_frame();
  // A large lossless matte's encoder takes the mask where it is: x264 copies a picture
  // into frames of its own as it is given (no look-ahead, one thread), so a copy of
  // our own (8 MB at 4K, 33 MB at 8K) would only add to the peak.
  bool borrows_mask = false;
  FramePtr borrowed = make_frame();
  PacketPtr packet = make_packet();
  SwsPtr sws;
  std::vector<uint8_t> with_alpha;
  // Encoders do not carry a frame's duration through to its packet; it is looked up
  // here by presentation time, so that the last frame keeps its length.
  std::map<int64_t, int64_t> durations;
  bool finished = false;
  bool copies_audio = false;
  std::string audio_note;
  std::unique_ptr<AudioTranscoder> transcoder;  // audio the container cannot hold as it is

  // Packets on their way into the file, ordered by time between the two streams. Audio
  // waits here while it is less than kAudioAhead ahead of the video written last, and
  // no longer: a clip whose video pauses or ends early keeps its sound without holding
  // it all. Video waits only while there is earlier audio to write.
  std::deque<PacketPtr> video_queue, audio_queue;
  int64_t video_written_us = INT64_MIN;  // time of the last video packet written
  double audio_held_peak = 0;            // seconds

  void open_encoder(const StreamInfo& info, AVRational time_base);
  // The frame the encoder takes, and the converter into it for colour outputs.
  void make_picture(const EncoderChoice& e, const StreamInfo& info);
  void add_audio(const StreamInfo& info, const AVStream* in);
  void open_file();
  void write_audio(const AudioChunk& chunk);
  void drain();
  // Takes `p` (its stream index and times in the output's time base) into its queue,
  // and writes what can be written; `flush` writes everything.
  void mux(AVPacket* p);
  void pump(bool flush);
  int64_t time_us(const AVPacket& p) const;
  void write_now(PacketPtr p);
  [[noreturn]] void fail(const std::string& what, int code) {
    throw Error(with_detail(path + ": " + what, code));
  }
};

void Writer::Impl::open_encoder(const StreamInfo& info, AVRational time_base) {
  const EncoderChoice e = choose_encoder(output, info);
  const AVCodec* codec = avcodec_find_encoder_by_name(e.name);
  if (codec == nullptr)
    throw Error(path + ": this FFmpeg build has no " + e.name + " encoder");
  encoder.reset(avcodec_alloc_context3(codec));
  if (!encoder) throw Error("out of memory");
  AVCodecContext* c = encoder.get();
  describe_stream(c, e, info, time_base);
  tune_encoder(c, output, e);
  if (format->oformat->flags & AVFMT_GLOBALHEADER)
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) fail(std::string("cannot start the ") + e.name + " encoder", rc);
  borrows_mask = e.lossless_h264 && !e.colour && e.pix == AV_PIX_FMT_GRAY8;
  if (!borrows_mask) make_picture(e, info);
}

void Writer::Impl::make_picture(const EncoderChoice& e, const StreamInfo& info) {
  picture->format = e.pix;
  picture->width = info.width;
  picture->height = info.height;
  picture->color_range = encoder->color_range;
  picture->colorspace = encoder->colorspace;
  if (av_frame_get_buffer(picture.get(), 0) < 0) throw Error("out of memory");
  if (!e.colour) return;
  sws.reset(sws_getContext(info.width, info.height, AV_PIX_FMT_BGRA, info.width,
                           info.height, e.pix, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                           nullptr, nullptr));
  if (!sws) throw Error(path + ": cannot convert frames for VP9");
  sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                           sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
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

  if (in.audio != nullptr) d.add_audio(info, in.audio);
  d.open_file();
}

// Copies the input's audio stream `in` when the container holds it as it is, and
// transcodes it otherwise.
void Writer::Impl::add_audio(const StreamInfo& info, const AVStream* in) {
  const AVCodecID id = in->codecpar->codec_id;
  const std::string container = format_name(output);
  if (usual_in(container, id) && muxer_takes(format->oformat, in->codecpar)) {
    audio = avformat_new_stream(format.get(), nullptr);
    if (audio == nullptr) throw Error("out of memory");
    avcodec_parameters_copy(audio->codecpar, in->codecpar);
    audio->codecpar->codec_tag = 0;
    audio->time_base = in->time_base;
    av_dict_copy(&audio->metadata, in->metadata, 0);
    audio_in_tb = in->time_base;
  } else {
    // MP4's usual audio is AAC; WebM's (and Matroska's, for the odd codec it
    // cannot hold) Opus.
    const bool aac = container == "mp4";
    Impl* impl = this;
    transcoder = std::make_unique<AudioTranscoder>(
        in, format.get(), path,
        aac ? AudioTranscoder::Codec::kAac : AudioTranscoder::Codec::kOpus, aac,
        [impl](AVPacket* p) { impl->mux(p); });
    audio_note = "the audio (" + info.audio_codec + ") is transcoded to " +
                 (aac ? "AAC" : "Opus") + ": " + container_name(output) +
                 " cannot hold it as it is";
  }
  copies_audio = true;
}

// Opens the file and writes the container's header.
void Writer::Impl::open_file() {
  int rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    take_log();
    throw Error(path + ": " + av_message(rc));
  }
  // Matroska holds a cluster in memory until it is complete; small clusters put the
  // frames on disk soon, so that a full disk is found within a second of video.
  AVDictionary* muxer_options = nullptr;
  if (output != Output::kMatteH264) {
    av_dict_set(&muxer_options, "cluster_time_limit", "1000", 0);
    av_dict_set(&muxer_options, "cluster_size_limit", "1048576", 0);
  }
  rc = avformat_write_header(format.get(), &muxer_options);
  av_dict_free(&muxer_options);
  if (rc < 0) fail("cannot write the file header", rc);
}

Writer::~Writer() = default;

bool Writer::copies_audio() const { return impl_->copies_audio; }
double Writer::audio_held_peak_seconds() const { return impl_->audio_held_peak; }

void Writer::write_audio(const AudioChunk& chunk) {
  impl_->write_audio(chunk);
  // A write that failed (a full disk) stops the cut here.
  if (impl_->format->pb != nullptr && impl_->format->pb->error < 0)
    impl_->fail("cannot write the audio", impl_->format->pb->error);
}
const std::string& Writer::audio_note() const { return impl_->audio_note; }

void Writer::Impl::write_audio(const AudioChunk& chunk) {
  if (transcoder) {
    for (const PacketPtr& p : chunk.packets) transcoder->write(p.get());
    return;
  }
  if (audio == nullptr) return;
  for (const PacketPtr& p : chunk.packets) {
    int rc = av_packet_ref(packet.get(), p.get());
    if (rc < 0) throw Error("out of memory");
    av_packet_rescale_ts(packet.get(), audio_in_tb, audio->time_base);
    // Matroska cannot hold negative times (an encoder's priming samples before 0):
    // its muxer would then move every stream later, the matte too. The priming audio
    // is left out instead, so the video keeps the input's exact times.
    if (std::string(format_name(output)) != "mp4" && packet->pts != AV_NOPTS_VALUE &&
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
    mux(packet.get());
  }
}

int64_t Writer::Impl::time_us(const AVPacket& p) const {
  const int64_t t = p.dts != AV_NOPTS_VALUE ? p.dts : p.pts;
  if (t == AV_NOPTS_VALUE) return INT64_MIN;
  return micros(t, format->streams[p.stream_index]->time_base);
}

void Writer::Impl::write_now(PacketPtr p) {
  const bool is_video = p->stream_index == video->index;
  if (is_video) video_written_us = std::max(video_written_us, time_us(*p));
  const int rc = av_write_frame(format.get(), p.get());
  if (rc < 0) fail(is_video ? "cannot write the video" : "cannot write the audio", rc);
}

void Writer::Impl::mux(AVPacket* p) {
  PacketPtr owned = make_packet();
  av_packet_move_ref(owned.get(), p);
  (owned->stream_index == video->index ? video_queue : audio_queue)
      .push_back(std::move(owned));
  pump(false);
  if (audio_queue.size() > 1 && time_us(*audio_queue.front()) != INT64_MIN &&
      time_us(*audio_queue.back()) != INT64_MIN) {
    const AVPacket& last = *audio_queue.back();
    const int64_t end =
        time_us(last) + micros(last.duration, format->streams[last.stream_index]->time_base);
    audio_held_peak =
        std::max(audio_held_peak, (end - time_us(*audio_queue.front())) / 1e6);
  }
}

void Writer::Impl::pump(bool flush) {
  for (;;) {
    if (!video_queue.empty() && !audio_queue.empty()) {
      const bool audio_first = time_us(*audio_queue.front()) < time_us(*video_queue.front());
      std::deque<PacketPtr>& q = audio_first ? audio_queue : video_queue;
      PacketPtr p = std::move(q.front());
      q.pop_front();
      write_now(std::move(p));
    } else if (!video_queue.empty()) {
      // Audio comes ahead of its frames (the reader hands it over as it is read), so
      // none earlier than this frame is still to come.
      PacketPtr p = std::move(video_queue.front());
      video_queue.pop_front();
      write_now(std::move(p));
    } else if (!audio_queue.empty()) {
      const AVPacket& last = *audio_queue.back();
      const int64_t first = time_us(*audio_queue.front());
      const int64_t end =
          time_us(last) + micros(last.duration, format->streams[last.stream_index]->time_base);
      // A packet without a time cannot be placed: it goes at once.
      const bool timed = first != INT64_MIN && time_us(last) != INT64_MIN;
      const int64_t from = std::max(video_written_us, first);
      if (!flush && timed && end - from <= static_cast<int64_t>(kAudioAheadSeconds * 1e6))
        return;
      PacketPtr p = std::move(audio_queue.front());
      audio_queue.pop_front();
      write_now(std::move(p));
    } else {
      return;
    }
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
    mux(packet.get());
  }
}

void Writer::write(const Frame& frame, const uint8_t* mask) {
  Impl& d = *impl_;
  if (frame.audio) d.write_audio(*frame.audio);
  AVFrame* p = d.borrows_mask ? d.borrowed.get() : d.picture.get();
  const int w = frame.width, h = frame.height;
  int rc = d.borrows_mask ? 0 : av_frame_make_writable(p);
  if (rc < 0) throw Error("out of memory");
  if (d.borrows_mask) {
    // The encoder holds it only within this call (drain() below takes every packet it
    // can give); nothing is freed with the reference.
    p->buf[0] = av_buffer_create(const_cast<uint8_t*>(mask), static_cast<size_t>(w) * h,
                                 [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (p->buf[0] == nullptr) throw Error("out of memory");
    p->format = AV_PIX_FMT_GRAY8;
    p->width = w;
    p->height = h;
    p->color_range = d.encoder->color_range;
    p->data[0] = const_cast<uint8_t*>(mask);
    p->linesize[0] = w;
  } else if (d.output == Output::kAlphaVp9) {
    d.with_alpha = frame.bgra;
    for (int64_t i = 0, n = static_cast<int64_t>(w) * h; i < n; ++i) {
      d.with_alpha[i * 4 + 3] = mask[i];
    }
    const uint8_t* planes[4] = {d.with_alpha.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    sws_scale(d.sws.get(), planes, strides, 0, h, p->data, p->linesize);
  } else if (d.sws) {
    const uint8_t* planes[4] = {frame.bgra.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    sws_scale(d.sws.get(), planes, strides, 0, h, p->data, p->linesize);
  } else if (d.output == Output::kColourLossless) {
    for (int y = 0; y < h; ++y) {
      std::memcpy(p->data[0] + static_cast<int64_t>(y) * p->linesize[0],
                  frame.bgra.data() + static_cast<int64_t>(y) * w * 4,
                  static_cast<size_t>(w) * 4);
    }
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
#if LIBAVUTIL_VERSION_MAJOR >= 58  // FFmpeg 6 and later
  p->duration = frame.duration;
#else
  p->pkt_duration = frame.duration;
#endif
  d.durations[frame.pts] = frame.duration;
  rc = avcodec_send_frame(d.encoder.get(), p);
  if (d.borrows_mask) av_frame_unref(p);
  if (rc < 0) d.fail("the encoder refused a frame", rc);
  d.drain();
  // A write that failed (a full disk) stops the cut at this frame.
  if (d.format->pb != nullptr && d.format->pb->error < 0) {
    d.fail("cannot write the video", d.format->pb->error);
  }
}

void Writer::finish(const std::shared_ptr<AudioChunk>& trailing_audio) {
  Impl& d = *impl_;
  if (d.finished) return;
  d.finished = true;
  int rc = avcodec_send_frame(d.encoder.get(), nullptr);
  if (rc < 0) d.fail("the encoder failed", rc);
  d.drain();
  if (trailing_audio) d.write_audio(*trailing_audio);
  if (d.transcoder) d.transcoder->finish();
  d.pump(true);
  rc = av_write_trailer(d.format.get());
  if (rc < 0) d.fail("cannot finish the file", rc);
  rc = avio_closep(&d.format->pb);
  if (rc < 0) d.fail("cannot finish the file", rc);
}

bool uses_colours(Output output) {
  return output != Output::kMatteLossless && output != Output::kMatteH264 &&
         output != Output::kMatteVp9;
}

Output output_for(const std::string& path, bool matte, bool colour) {
  const std::string ext = extension_of(path);
  if (ext == "mkv") return colour ? Output::kColourLossless : Output::kMatteLossless;
  if (ext == "mp4") return colour ? Output::kColourH264 : Output::kMatteH264;
  if (ext == "webm") {
    if (colour) return Output::kColourVp9;
    return matte ? Output::kMatteVp9 : Output::kAlphaVp9;
  }
  throw Error(path +
              ": cannot write this kind of video; name the output .mkv (lossless matte), "
              ".mp4 (H.264 matte) or .webm (transparent video), or use --frames DIR");
}

}  // namespace video
