#ifndef SUBJECT_WORKER_VIDEO_READER_IMPL_H_
#define SUBJECT_WORKER_VIDEO_READER_IMPL_H_

// The reader's FFmpeg state, which the writer reads too (the streams' time bases and
// the audio stream it copies). Private to video/.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/ffmpeg.h"
#include "video/input.h"
#include "video/reader.h"

namespace video {

// Quarter turns clockwise and a mirror that make a stored picture upright, from the
// stream's display matrix.
struct Turn {
  int quarters = 0;     // 0..3, clockwise
  bool mirror = false;  // flip left-right before turning
};

struct Reader::Impl {
  std::string path;
  std::unique_ptr<InputFile> input;
  AVFormatContext* format = nullptr;  // input's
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
  int decoded_w = 0, decoded_h = 0;  // of the first decoded picture
  std::vector<uint8_t> unturned;
  std::shared_ptr<AudioChunk> audio_chunk;
  int64_t frames = 0;
  int64_t last_pts = AV_NOPTS_VALUE;
  int64_t end_pts = AV_NOPTS_VALUE;  // pts + duration of the last frame
  int64_t default_duration = 1;

  Reader::AudioSink audio_sink;
  int64_t audio_chunk_limit = 0;  // in the audio stream's time base
  int64_t audio_this_call = 0;    // audio read by the current decode(), same units

  void take_packet_audio() {
    if (!audio_chunk) audio_chunk = std::make_shared<AudioChunk>();
    PacketPtr copy(av_packet_clone(packet.get()));
    if (!copy) throw Error("out of memory");
    audio_chunk->packets.push_back(std::move(copy));
    if (!audio_sink) return;
    audio_this_call += std::max<int64_t>(0, packet->duration);
    const AVPacket& first = *audio_chunk->packets.front();
    const AVPacket& last = *audio_chunk->packets.back();
    // Without times, a chunk is a few packets.
    const bool full =
        first.pts == AV_NOPTS_VALUE || last.pts == AV_NOPTS_VALUE
            ? audio_chunk->packets.size() >= 16
            : last.pts + last.duration - first.pts >= audio_chunk_limit;
    if (full) hand_over_audio();
  }
  void hand_over_audio() {
    if (!audio_sink || !audio_chunk) return;
    const AVPacket& first = *audio_chunk->packets.front();
    const AVPacket& last = *audio_chunk->packets.back();
    const bool timed = first.pts != AV_NOPTS_VALUE && last.pts != AV_NOPTS_VALUE;
    const double tb = av_q2d(audio->time_base);
    const double start = timed ? first.pts * tb : 0;
    const double seconds = timed ? (last.pts + last.duration - first.pts) * tb : 0;
    std::shared_ptr<AudioChunk> chunk = std::move(audio_chunk);
    audio_chunk.reset();
    audio_sink(std::move(chunk), start, seconds);
  }

  // When the guard stopped the reading, throws its error, which tells more than
  // FFmpeg's.
  void throw_if_stopped() const {
    const std::string reason = input->stop_reason();
    if (!reason.empty()) throw Error(reason);
  }

  void convert(const AVFrame& in, Frame& out);
  // Decodes the next frame into `out`, its pts made valid and increasing. Audio
  // packets met on the way are kept in audio_chunk or handed to the sink. With
  // `may_pause`, stops (kPaused) once 4 chunks of audio were read by this call; the
  // next call goes on from there.
  enum class Decoded { kFrame, kEnd, kPaused };
  Decoded decode(AVFrame* out, bool may_pause);
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_READER_IMPL_H_
