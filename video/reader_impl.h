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

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_READER_IMPL_H_
