#include "video/reader.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "video/reader_impl.h"

namespace video {
namespace {

// The duration that the frame's packet gave (a field of its own before FFmpeg 6).
int64_t packet_duration(const AVFrame& f) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
  return f.duration;
#else
  return f.pkt_duration;
#endif
}

Turn turn_of(const AVStream* stream) {
  Turn turn;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)  // FFmpeg 6.1 and later
  const AVPacketSideData* side_data = av_packet_side_data_get(
      stream->codecpar->coded_side_data, stream->codecpar->nb_coded_side_data,
      AV_PKT_DATA_DISPLAYMATRIX);
  const uint8_t* matrix = side_data ? side_data->data : nullptr;
#else
  const uint8_t* matrix =
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
#endif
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

void check_frame_size(const std::string& path, int width, int height) {
  if (width > kMaxFrameSide || height > kMaxFrameSide) {
    throw Error(path + ": its frames are " + std::to_string(width) + "x" +
                std::to_string(height) + ", over the limit of " +
                std::to_string(kMaxFrameSide) + "x" + std::to_string(kMaxFrameSide));
  }
}

}  // namespace

Reader::Reader(const std::string& path, const ReadGuard& guard) : impl_(new Impl) {
  quiet_ffmpeg();
  take_log();
  Impl& d = *impl_;
  d.path = path;
  d.input = std::make_unique<InputFile>(path, guard);
  try {
    open_streams();
  } catch (const Error&) {
    d.throw_if_stopped();
    throw;
  }
}

void Reader::open_streams() {
  Impl& d = *impl_;
  const std::string& path = d.path;
  d.format = d.input->get();
  // Sizes the header states are refused before any frame is decoded, and the probe's
  // decoders are held to the same limit.
  const unsigned streams = d.format->nb_streams;
  std::vector<AVDictionary*> probe_options(streams, nullptr);
  for (unsigned i = 0; i < streams; ++i) {
    const AVStream* s = d.format->streams[i];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
        !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      check_frame_size(path, s->codecpar->width, s->codecpar->height);
    }
    av_dict_set_int(&probe_options[i], "max_pixels",
                    static_cast<int64_t>(kMaxFrameSide) * kMaxFrameSide, 0);
  }
  int rc = avformat_find_stream_info(d.format, probe_options.data());
  for (AVDictionary*& o : probe_options) av_dict_free(&o);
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
  rc = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (rc == AVERROR_STREAM_NOT_FOUND) throw Error(path + ": has no video stream");
  if (rc < 0 || codec == nullptr) {
    throw Error(with_detail(path + ": no decoder for its video stream", rc));
  }
  d.video = d.format->streams[rc];
  if (d.video->disposition & AV_DISPOSITION_ATTACHED_PIC) {
    throw Error(path + ": has no video stream");
  }
  int audio = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, d.video->index,
                                  nullptr, 0);
  if (audio >= 0) d.audio = d.format->streams[audio];
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    AVStream* s = d.format->streams[i];
    if (s != d.video && s != d.audio) s->discard = AVDISCARD_ALL;
  }

  // The size is known from the stream's parameters before any frame is decoded.
  check_frame_size(path, d.video->codecpar->width, d.video->codecpar->height);
  d.decoder.reset(avcodec_alloc_context3(codec));
  if (!d.decoder) throw Error("out of memory");
  avcodec_parameters_to_context(d.decoder.get(), d.video->codecpar);
  d.decoder->pkt_timebase = d.video->time_base;
  // Two threads: the decoder runs beside the worker, which needs the cores more.
  // Slices only: with frame threads, the damage a decoder hides in a cut file's last
  // frames is reported or not depending on which thread gets there first, so the same
  // truncated file was sometimes refused and sometimes cut without a word.
  d.decoder->thread_count = 2;
  d.decoder->thread_type = FF_THREAD_SLICE;
  // A stream that grows midway is refused by the decoder itself.
  d.decoder->max_pixels = static_cast<int64_t>(kMaxFrameSide) * kMaxFrameSide;
  rc = avcodec_open2(d.decoder.get(), codec, nullptr);
  if (rc < 0) throw Error(with_detail(path + ": cannot decode its video", rc));
  if (d.decoder->width <= 0 || d.decoder->height <= 0) {
    throw Error(path + ": the video stream has no picture size");
  }
  check_frame_size(path, d.decoder->width, d.decoder->height);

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
  int tracks = 0, kept = 0;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    if (d.format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    ++tracks;
    if (d.format->streams[i] == d.audio) kept = tracks;
  }
  if (tracks > 1 && kept > 0) {
    const AVDictionaryEntry* language =
        av_dict_get(d.audio->metadata, "language", nullptr, 0);
    info_.audio_left_out =
        "the input has " + std::to_string(tracks) +
        " audio tracks; the output keeps track " + std::to_string(kept) + " (" +
        info_.audio_codec +
        (language != nullptr ? std::string(", ") + language->value : "") + ") only";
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

  // The output keeps one size: a stream whose pictures change size midway is refused
  // rather than scaled out of shape. The first picture is scaled to the size the
  // header states, should they differ.
  if (decoded_w == 0) {
    decoded_w = in.width;
    decoded_h = in.height;
  } else if (in.width != decoded_w || in.height != decoded_h) {
    throw Error(path + ": its frame size changes at frame " + std::to_string(frames + 1) +
                " (from " + std::to_string(decoded_w) + "x" + std::to_string(decoded_h) +
                " to " + std::to_string(in.width) + "x" + std::to_string(in.height) +
                "); only videos of one size are read");
  }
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

Reader::Impl::Decoded Reader::Impl::decode(AVFrame* out, bool may_pause) {
  audio_this_call = 0;
  for (;;) {
    int rc = avcodec_receive_frame(decoder.get(), out);
    if (rc == 0) {
      // A decoder that had to hide damage (concealment, a missing reference) was
      // given a cut or broken stream.
      if (out->decode_error_flags != 0 || (out->flags & AV_FRAME_FLAG_CORRUPT)) {
        throw Error(with_detail(path + ": the file is truncated or damaged at frame " +
                                    std::to_string(frames + 1),
                                0));
      }
      int64_t pts = out->best_effort_timestamp;
      if (pts == AV_NOPTS_VALUE) {
        pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + default_duration;
      }
      // Encoders refuse timestamps that do not increase.
      if (last_pts != AV_NOPTS_VALUE && pts <= last_pts) pts = last_pts + 1;
      out->pts = pts;
      last_pts = pts;
      hand_over_audio();
      return Decoded::kFrame;
    }
    if (rc == AVERROR_EOF) {
      hand_over_audio();
      return Decoded::kEnd;
    }
    if (rc != AVERROR(EAGAIN)) {
      throw Error(with_detail(
          path + ": damaged video data after frame " + std::to_string(frames), rc));
    }
    rc = av_read_frame(format, packet.get());
    if (rc == AVERROR_EOF) {
      avcodec_send_packet(decoder.get(), nullptr);
      continue;
    }
    if (rc < 0) {
      throw Error(with_detail(path + ": the file is truncated or damaged after frame " +
                                  std::to_string(frames),
                              rc));
    }
    if (packet->stream_index == video->index ||
        (audio != nullptr && packet->stream_index == audio->index)) {
      input->mark_progress();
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
      input->mark_progress();  // the sink may have waited
      if (may_pause && audio_sink && audio_this_call >= 4 * audio_chunk_limit) {
        av_packet_unref(packet.get());
        hand_over_audio();
        return Decoded::kPaused;
      }
    }
    av_packet_unref(packet.get());
  }
}

bool Reader::next(Frame& frame) {
  // Only the time spent reading counts towards the stall deadline.
  impl_->input->mark_progress();
  try {
    return next_frame(frame);
  } catch (const Error&) {
    impl_->throw_if_stopped();
    throw;
  }
}

bool Reader::next_frame(Frame& frame) {
  Impl& d = *impl_;
  if (!d.has_pending) {
    if (d.done || d.decode(d.pending.get(), false) == Impl::Decoded::kEnd) {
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
  AVFrame& f = *d.pending;
  frame.pts = f.pts;
  // The picture is converted and let go before the next one is decoded, so the
  // decoder's pool holds one picture fewer (12 MB at 4K).
  d.convert(f, frame);
  const int64_t packet_length = packet_duration(f);
  av_frame_unref(&f);
  const Impl::Decoded following =
      d.done ? Impl::Decoded::kEnd : d.decode(d.following.get(), true);
  const bool more = following == Impl::Decoded::kFrame;
  frame.index = d.frames++;
  if (more) {
    frame.duration = d.following->pts - frame.pts;
  } else {
    if (following == Impl::Decoded::kEnd) d.done = true;
    const int64_t start = d.video->start_time == AV_NOPTS_VALUE ? 0 : d.video->start_time;
    const int64_t stated_end =
        d.video->duration > 0 ? start + d.video->duration : AV_NOPTS_VALUE;
    if (stated_end != AV_NOPTS_VALUE && stated_end > frame.pts &&
        stated_end - frame.pts <= 10 * d.default_duration) {
      frame.duration = stated_end - frame.pts;
    } else if (packet_length > 0) {
      frame.duration = packet_length;
    } else {
      frame.duration = d.previous_duration > 0 ? d.previous_duration : d.default_duration;
    }
  }
  d.previous_duration = frame.duration;
  d.end_pts = frame.pts + frame.duration;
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
  // A demuxer that found the file shorter than its own structure says ("File ended
  // prematurely", "partial file") may still hand over every packet it has.
  // An MPEG-TS file is a whole number of packets (188 bytes, 192 with timecodes, 204
  // with error correction); one that stops inside a packet was cut.
  const int64_t size = d.input->size();
  if (std::strcmp(d.format->iformat->name, "mpegts") == 0 && size > 0 &&
      size % 188 != 0 && size % 192 != 0 && size % 204 != 0) {
    throw Error(d.path + ": the file is truncated (it ends inside a transport packet)");
  }
  const std::string demuxer_error = watched_error(d.format);
  if (!demuxer_error.empty()) {
    throw Error(d.path + ": the file is truncated or damaged (" + demuxer_error + ")");
  }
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

void Reader::set_audio_sink(AudioSink sink, double chunk_seconds) {
  Impl& d = *impl_;
  d.audio_sink = std::move(sink);
  if (d.audio != nullptr) {
    d.audio_chunk_limit = std::max<int64_t>(
        1, static_cast<int64_t>(chunk_seconds / av_q2d(d.audio->time_base)));
  }
}

}  // namespace video
