// Reading a video back with FFmpeg: the probe of testing/video_fixture.h.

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

Probe probe(const std::string& path, bool bgra) {
  Probe result;
  AVFormatContext* format = nullptr;
  check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open " + path);
  check(avformat_find_stream_info(format, nullptr), "probe " + path);
  result.duration = format->duration > 0 ? format->duration / double(AV_TIME_BASE) : 0;
  int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  AVCodecContext* sound = nullptr;
  if (audio >= 0) {
    const AVStream* a = format->streams[audio];
    result.audio_codec = avcodec_get_name(a->codecpar->codec_id);
    const AVCodec* decoder = avcodec_find_decoder(a->codecpar->codec_id);
    sound = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(sound, a->codecpar);
    sound->pkt_timebase = a->time_base;
    check(avcodec_open2(sound, decoder, nullptr), "audio decoder for " + path);
    result.audio_rate = sound->sample_rate;
  }
  int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  check(index, "no video in " + path);
  AVStream* stream = format->streams[index];
  result.video_codec = avcodec_get_name(stream->codecpar->codec_id);
  const AVCodec* codec = stream->codecpar->codec_id == AV_CODEC_ID_VP9
                             ? avcodec_find_decoder_by_name("libvpx-vp9")
                             : avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(c, stream->codecpar);
  c->pkt_timebase = stream->time_base;
  check(avcodec_open2(c, codec, nullptr), "decoder for " + path);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const double tb = av_q2d(stream->time_base);
  auto take = [&] {
    while (avcodec_receive_frame(c, frame) == 0) {
      Decoded d;
      d.pixel_format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
      d.width = frame->width;
      d.height = frame->height;
      d.pts = frame->best_effort_timestamp * tb;
#if LIBAVUTIL_VERSION_MAJOR >= 58  // FFmpeg 6 and later
      d.duration = frame->duration * tb;
#else
      d.duration = frame->pkt_duration * tb;
#endif
      if (bgra) {
        d.bgra.resize(static_cast<size_t>(d.width) * d.height * 4);
        SwsContext* sws = sws_getContext(
            d.width, d.height, static_cast<AVPixelFormat>(frame->format), d.width,
            d.height, AV_PIX_FMT_BGRA, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
            nullptr);
        if (sws == nullptr) throw std::runtime_error("no conversion to BGRA");
        uint8_t* planes[4] = {d.bgra.data(), nullptr, nullptr, nullptr};
        int strides[4] = {d.width * 4, 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, d.height, planes, strides);
        sws_freeContext(sws);
      }
      for (int plane : {0, 3}) {
        if (plane == 3 && frame->format != AV_PIX_FMT_YUVA420P) continue;
        std::vector<uint8_t>& out = plane == 0 ? d.luma : d.alpha;
        const int row = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format),
                                              d.width, plane);
        out.resize(static_cast<size_t>(row) * d.height);
        for (int y = 0; y < d.height; ++y) {
          const uint8_t* in =
              frame->data[plane] + static_cast<int64_t>(y) * frame->linesize[plane];
          std::copy(in, in + row, out.begin() + static_cast<size_t>(y) * row);
        }
      }
      result.frames.push_back(std::move(d));
      av_frame_unref(frame);
    }
  };
  auto take_sound = [&] {
    while (avcodec_receive_frame(sound, frame) == 0) {
      const auto f = static_cast<AVSampleFormat>(frame->format);
      const int step = av_sample_fmt_is_planar(f) ? 1 : frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        const int k = i * step;
        switch (av_get_packed_sample_fmt(f)) {
          case AV_SAMPLE_FMT_FLT:
            result.audio.push_back(reinterpret_cast<const float*>(frame->data[0])[k]);
            break;
          case AV_SAMPLE_FMT_S16:
            result.audio.push_back(reinterpret_cast<const int16_t*>(frame->data[0])[k] /
                                   32767.0f);
            break;
          case AV_SAMPLE_FMT_S32:
            result.audio.push_back(reinterpret_cast<const int32_t*>(frame->data[0])[k] /
                                   (32767.0f * 65536));
            break;
          default:
            throw std::runtime_error("cannot read the audio of " + path);
        }
      }
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    const AVStream* s = format->streams[packet->stream_index];
    const int64_t t = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (packet->stream_index == index || packet->stream_index == audio) {
      result.packets.push_back({packet->stream_index == index, t * av_q2d(s->time_base)});
    }
    if (packet->stream_index == index) {
      check(avcodec_send_packet(c, packet), "decode " + path);
      take();
    } else if (packet->stream_index == audio) {
      check(avcodec_send_packet(sound, packet), "decode the audio of " + path);
      take_sound();
    }
    av_packet_unref(packet);
  }
  avcodec_send_packet(c, nullptr);
  take();
  if (sound != nullptr) {
    avcodec_send_packet(sound, nullptr);
    take_sound();
    avcodec_free_context(&sound);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  avformat_close_input(&format);
  return result;
}

}  // namespace testing_video
