#include "testing/video_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "testing/av_check.h"

namespace testing_video {
namespace {

// A display matrix of the stream's own, for a stream being written.
int32_t* new_display_matrix(AVStream* stream) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)  // FFmpeg 6.1 and later
  AVPacketSideData* side_data = av_packet_side_data_new(
      &stream->codecpar->coded_side_data, &stream->codecpar->nb_coded_side_data,
      AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t), 0);
  return side_data ? reinterpret_cast<int32_t*>(side_data->data) : nullptr;
#else
  return reinterpret_cast<int32_t*>(
      av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
#endif
}

// The encoder's first sample format, or S16 when it names none.
AVSampleFormat first_sample_format(const AVCodec* codec) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)  // FFmpeg 7.1 and later
  const void* list = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &list,
                                   &count) < 0 ||
      list == nullptr || count == 0)
    return AV_SAMPLE_FMT_S16;
  return static_cast<const AVSampleFormat*>(list)[0];
#else
  return codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
#endif
}

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // RGB24, rows of width * 3
};

// Decodes a setup photo with FFmpeg's PNG decoder and scales it to w x h.
Rgb load_photo(const std::string& name, int w, int h) {
  const std::string path = std::string(SW_PHOTOS_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (bytes.empty()) throw std::runtime_error("cannot read " + path);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  check(avcodec_open2(c, codec, nullptr), "png decoder");
  AVPacket* packet = av_packet_alloc();
  packet->data = bytes.data();
  packet->size = static_cast<int>(bytes.size());
  AVFrame* frame = av_frame_alloc();
  check(avcodec_send_packet(c, packet), "decode " + path);
  check(avcodec_receive_frame(c, frame), "decode " + path);
  Rgb out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<size_t>(w) * h * 3);
  SwsContext* sws = sws_getContext(frame->width, frame->height,
                                   static_cast<AVPixelFormat>(frame->format), w, h,
                                   AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  uint8_t* planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {w * 3, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(sws);
  av_frame_free(&frame);
  packet->data = nullptr;
  packet->size = 0;
  av_packet_free(&packet);
  avcodec_free_context(&c);
  return out;
}

class ClipWriter {
 public:
  ClipWriter(const std::string& path, const ClipSpec& spec) : spec_(spec) {
    check(avformat_alloc_output_context2(&format_, nullptr, spec.container.c_str(),
                                         path.c_str()),
          spec.container + " muxer");
    if (spec.video) open_video();
    if (spec.audio) open_audio();
    check(avio_open(&format_->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);  // mp4, mov: the index first
    check(avformat_write_header(format_, &options), spec.container + " header");
    av_dict_free(&options);
    packet_ = av_packet_alloc();
  }
  ~ClipWriter() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    av_frame_free(&sound_);
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    if (format_ != nullptr) {
      avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  void write_all() {
    std::vector<int> durations = spec_.durations_ms;
    if (durations.empty()) {
      const int cycle[3] = {40, 40, 80};
      for (int total = 0, i = 0; total < 2000; ++i) {
        durations.push_back(cycle[i % 3]);
        total += cycle[i % 3];
      }
    }
    int64_t total_ms = 0;
    for (int d : durations) total_ms += d;
    if (spec_.video) {
      const bool drawn = static_cast<bool>(spec_.picture);
      const Rgb background =
          drawn ? Rgb{}
          : spec_.shaken_still
              ? load_photo("astronaut.png", spec_.width + 2 * spec_.shake_pixels,
                           spec_.height + 2 * spec_.shake_pixels)
              : load_photo("grass.png", spec_.width, spec_.height);
      const int sw = spec_.width * 2 / 5, sh = spec_.height * 3 / 5;
      const Rgb subject =
          drawn || spec_.shaken_still ? Rgb{} : load_photo("chelsea.png", sw, sh);
      Rgb canvas;
      canvas.width = spec_.width;
      canvas.height = spec_.height;
      canvas.pixels.resize(static_cast<size_t>(spec_.width) * spec_.height * 3);
      int64_t pts = 0;
      for (size_t i = 0; i < durations.size(); ++i) {
        if (drawn) {
          spec_.picture(static_cast<int64_t>(i), canvas.pixels);
        } else if (spec_.shaken_still) {
          int dx = 0, dy = 0;
          shake_of(static_cast<int64_t>(i), spec_.shake_pixels, &dx, &dy);
          for (int y = 0; y < spec_.height; ++y) {
            const uint8_t* row =
                background.pixels.data() +
                ((static_cast<size_t>(y + spec_.shake_pixels + dy) * background.width) +
                 spec_.shake_pixels + dx) *
                    3;
            std::copy(row, row + spec_.width * 3,
                      canvas.pixels.begin() + static_cast<size_t>(y) * spec_.width * 3);
          }
        } else {
          canvas.pixels = background.pixels;
          const int x0 = static_cast<int>((spec_.width - sw) * pts / total_ms);
          const int y0 = (spec_.height - sh) / 2;
          for (int y = 0; y < sh; ++y) {
            std::copy(subject.pixels.begin() + static_cast<size_t>(y) * sw * 3,
                      subject.pixels.begin() + static_cast<size_t>(y + 1) * sw * 3,
                      canvas.pixels.begin() +
                          (static_cast<size_t>(y0 + y) * spec_.width + x0) * 3);
          }
        }
        write_picture(canvas, pts, durations[i]);
        pts += durations[i];
      }
      encode_video(nullptr);
    }
    if (spec_.audio) write_sound(spec_.audio_ms >= 0 ? spec_.audio_ms : total_ms);
    check(av_write_trailer(format_), "trailer");
  }

 private:
  void open_video() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    video_ = avcodec_alloc_context3(codec);
    video_->width = spec_.width;
    video_->height = spec_.height;
    video_->pix_fmt = AV_PIX_FMT_YUV420P;
    video_->time_base = AVRational{1, 1000};
    video_->gop_size = 12;
    video_->max_b_frames = 2;
    video_->flags |= AV_CODEC_FLAG_QSCALE;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
      video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    video_->global_quality = FF_QP2LAMBDA * 2;
    check(avcodec_open2(video_, codec, nullptr), "mpeg4 encoder");
    video_stream_ = avformat_new_stream(format_, nullptr);
    avcodec_parameters_from_context(video_stream_->codecpar, video_);
    video_stream_->time_base = video_->time_base;
    if (spec_.rotation != 0) {
      int32_t* matrix = new_display_matrix(video_stream_);
      av_display_rotation_set(matrix, spec_.rotation);  // takes clockwise degrees
    }
    picture_ = av_frame_alloc();
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = spec_.width;
    picture_->height = spec_.height;
    check(av_frame_get_buffer(picture_, 0), "frame");
    sws_ = sws_getContext(spec_.width, spec_.height, AV_PIX_FMT_RGB24, spec_.width,
                          spec_.height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                          nullptr);
  }

  void open_audio() {
    const AVCodec* codec = avcodec_find_encoder_by_name(spec_.audio_codec.c_str());
    if (codec == nullptr) throw std::runtime_error("no encoder " + spec_.audio_codec);
    audio_ = avcodec_alloc_context3(codec);
    audio_->sample_rate = kToneRate;
    audio_->sample_fmt = first_sample_format(codec);
    av_channel_layout_default(&audio_->ch_layout, 2);
    audio_->bit_rate = 96000;
    audio_->time_base = AVRational{1, kToneRate};
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
      audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(audio_, codec, nullptr), spec_.audio_codec + " encoder");
    audio_stream_ = avformat_new_stream(format_, nullptr);
    avcodec_parameters_from_context(audio_stream_->codecpar, audio_);
    audio_stream_->time_base = audio_->time_base;
    sound_ = av_frame_alloc();
    sound_->format = audio_->sample_fmt;
    // PCM takes any length; 1024 samples a packet then.
    sound_->nb_samples = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    sound_->sample_rate = kToneRate;
    av_channel_layout_copy(&sound_->ch_layout, &audio_->ch_layout);
    check(av_frame_get_buffer(sound_, 0), "audio frame");
  }

  void write_picture(const Rgb& rgb, int64_t pts, int duration) {
    check(av_frame_make_writable(picture_), "frame");
    const uint8_t* planes[4] = {rgb.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {rgb.width * 3, 0, 0, 0};
    sws_scale(sws_, planes, strides, 0, rgb.height, picture_->data, picture_->linesize);
    picture_->pts = pts;
    durations_[pts] = duration;
    encode_video(picture_);
  }

  void encode_video(AVFrame* frame) {
    check(avcodec_send_frame(video_, frame), "mpeg4 encode");
    send_packets(video_, video_stream_);
  }

  void write_sound(int64_t total_ms) {
    const int64_t samples = total_ms * (kToneRate / 1000);
    const auto format = static_cast<AVSampleFormat>(sound_->format);
    const bool planar = av_sample_fmt_is_planar(format);
    for (int64_t at = 0; at < samples; at += sound_->nb_samples) {
      check(av_frame_make_writable(sound_), "audio frame");
      const int n = static_cast<int>(std::min<int64_t>(sound_->nb_samples, samples - at));
      // The last frame is short where the codec allows it, so the sound ends where
      // the tone does.
      if (audio_->frame_size == 0 ||
          (audio_->codec->capabilities &
           (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)))
        sound_->nb_samples = n;
      for (int ch = 0; ch < 2; ++ch) {
        for (int i = 0; i < sound_->nb_samples; ++i) {
          const float v = i < n ? tone_sample(at + i) : 0.0f;
          const int k = planar ? i : i * 2 + ch;
          uint8_t* base = sound_->data[planar ? ch : 0];
          switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_FLT:
              reinterpret_cast<float*>(base)[k] = v;
              break;
            case AV_SAMPLE_FMT_S16:
              reinterpret_cast<int16_t*>(base)[k] = static_cast<int16_t>(std::lrint(v * 32767));
              break;
            case AV_SAMPLE_FMT_S32:
              reinterpret_cast<int32_t*>(base)[k] =
                  static_cast<int32_t>(std::lrint(v * 32767)) * 65536;
              break;
            default:
              throw std::runtime_error("no tone for this sample format");
          }
        }
      }
      sound_->pts = at;
      check(avcodec_send_frame(audio_, sound_), "audio encode");
      send_packets(audio_, audio_stream_);
    }
    check(avcodec_send_frame(audio_, nullptr), "audio encode");
    send_packets(audio_, audio_stream_);
  }

  void send_packets(AVCodecContext* c, AVStream* stream) {
    for (;;) {
      int rc = avcodec_receive_packet(c, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "encode");
      if (c == video_) packet_->duration = durations_[packet_->pts];
      av_packet_rescale_ts(packet_, c->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      check(av_interleaved_write_frame(format_, packet_), "mux");
    }
  }

  ClipSpec spec_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVFrame* sound_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::map<int64_t, int64_t> durations_;  // by pts: encoders drop frame durations
};

}  // namespace

void shake_of(int64_t index, int shake_pixels, int* dx, int* dy) {
  uint32_t h = static_cast<uint32_t>(index) * 2654435761u + 12345u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  const int span = 2 * shake_pixels + 1;
  *dx = static_cast<int>(h % span) - shake_pixels;
  *dy = static_cast<int>((h >> 8) % span) - shake_pixels;
}

float tone_sample(int64_t i) {
  return 0.2f * static_cast<float>(std::sin(2 * M_PI * 440 * i / double(kToneRate)));
}

void make_clip(const std::string& path, const ClipSpec& spec) {
  av_log_set_level(AV_LOG_ERROR);
  ClipWriter writer(path, spec);
  writer.write_all();
}

std::array<uint8_t, 4> band_pixel(int x, int y, int64_t index, int width, int height) {
  return {static_cast<uint8_t>(40 + 50 * (x * 4 / width)),
          static_cast<uint8_t>(30 + 80 * (y * 3 / height)),
          static_cast<uint8_t>(17 + 11 * index), 255};
}

namespace {

// The stored pixel (x, y) of frame `index`: the bands, or the fixed picture the clip was
// given.
std::array<uint8_t, 4> stored_pixel(const BandsSpec& spec, int x, int y, int64_t index) {
  if (spec.picture.empty()) return band_pixel(x, y, index, spec.width, spec.height);
  const uint8_t* p = &spec.picture[(static_cast<size_t>(y) * spec.width + x) * 4];
  return {p[0], p[1], p[2], 255};
}

}  // namespace

std::vector<uint8_t> band_frame(const BandsSpec& spec, int64_t index) {
  const int w = spec.width, h = spec.height;
  const bool turned = spec.rotation == 90 || spec.rotation == 270;
  const int out_w = turned ? h : w, out_h = turned ? w : h;
  std::vector<uint8_t> out(static_cast<size_t>(out_w) * out_h * 4);
  for (int Y = 0; Y < out_h; ++Y) {
    for (int X = 0; X < out_w; ++X) {
      // The stored pixel that shows at (X, Y).
      int x = X, y = Y;
      if (spec.rotation == 90) x = Y, y = h - 1 - X;
      if (spec.rotation == 180) x = w - 1 - X, y = h - 1 - Y;
      if (spec.rotation == 270) x = w - 1 - Y, y = X;
      const std::array<uint8_t, 4> p = stored_pixel(spec, x, y, index);
      std::copy(p.begin(), p.end(), out.begin() + (static_cast<size_t>(Y) * out_w + X) * 4);
    }
  }
  return out;
}

void make_bands_clip(const std::string& path, const BandsSpec& spec) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  check(avformat_alloc_output_context2(&format, nullptr, "mov", path.c_str()),
        "mov muxer");
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = spec.width;
  c->height = spec.height;
  c->pix_fmt = AV_PIX_FMT_0RGB32;  // B, G, R, x in memory
  c->time_base = AVRational{1, 1000};
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVStream* stream = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::map<int64_t, int64_t> durations;  // by pts: encoders drop frame durations
  auto drain = [&] {
    for (;;) {
      const int rc = avcodec_receive_packet(c, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "ffv1 encode");
      packet->duration = durations[packet->pts];
      av_packet_rescale_ts(packet, c->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format, packet), "mux");
    }
  };
  try {
    check(avcodec_open2(c, codec, nullptr), "ffv1 encoder");
    stream = avformat_new_stream(format, nullptr);
    avcodec_parameters_from_context(stream->codecpar, c);
    stream->time_base = c->time_base;
    if (spec.rotation != 0) {
      int32_t* matrix = new_display_matrix(stream);
      // FFmpeg 5.1 takes clockwise degrees here, and its own player turns the
      // picture clockwise by as much (av_display_rotation_get gives -rotation).
      av_display_rotation_set(matrix, spec.rotation);
    }
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
    check(avformat_write_header(format, nullptr), "mov header");
    frame->format = c->pix_fmt;
    frame->width = spec.width;
    frame->height = spec.height;
    check(av_frame_get_buffer(frame, 0), "frame");
    int64_t pts = 0;
    for (size_t i = 0; i < spec.durations_ms.size(); ++i) {
      check(av_frame_make_writable(frame), "frame");
      for (int y = 0; y < spec.height; ++y) {
        for (int x = 0; x < spec.width; ++x) {
          const std::array<uint8_t, 4> p =
              stored_pixel(spec, x, y, static_cast<int64_t>(i));
          std::copy(p.begin(), p.end(), frame->data[0] + y * frame->linesize[0] + x * 4);
        }
      }
      frame->pts = pts;
      durations[pts] = spec.durations_ms[i];
      check(avcodec_send_frame(c, frame), "ffv1 encode");
      drain();
      pts += spec.durations_ms[i];
    }
    check(avcodec_send_frame(c, nullptr), "ffv1 encode");
    drain();
    check(av_write_trailer(format), "mov trailer");
  } catch (...) {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    avio_closep(&format->pb);
    avformat_free_context(format);
    throw;
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

}  // namespace testing_video
