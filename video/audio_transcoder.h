#ifndef SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_
#define SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_

// The input's audio re-encoded, for an output whose container cannot hold the audio as
// it is (AAC into WebM, PCM or FLAC into MP4): to AAC (FFmpeg's native encoder) or to
// Opus (libopus). Private to video/; used by the Writer, on its thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "video/ffmpeg.h"

struct SwrContext;
struct AVAudioFifo;

namespace video {

class AudioTranscoder {
 public:
  enum class Codec { kAac, kOpus };
  // Takes each encoded packet, in the output stream's time base, its stream index set.
  using Emit = std::function<void(AVPacket*)>;

  // Opens a decoder for `in` and an encoder for `codec`, and adds the output's audio
  // stream to `out` (before its header is written). Packets that would start before 0
  // (the encoder's priming) are cut unless `keep_priming` (MP4 holds them in an edit
  // list). Throws Error naming `path`.
  AudioTranscoder(const AVStream* in, AVFormatContext* out, const std::string& path,
                  Codec codec, bool keep_priming, Emit emit);
  ~AudioTranscoder();
  AudioTranscoder(const AudioTranscoder&) = delete;
  AudioTranscoder& operator=(const AudioTranscoder&) = delete;

  // Decodes `packet` (in the input stream's time base) and emits every whole packet it
  // completes.
  void write(const AVPacket* packet);
  // Drains the decoder, the resampler and the encoder.
  void finish();

 private:
  void encode(AVFrame* frame);  // null drains
  // Encodes the first `samples` samples queued in the FIFO as one frame.
  void encode_queued(int samples);
  void push(AVFrame* decoded);  // null drains the resampler
  void fail(const std::string& what, int code);

  std::string path_;
  std::string name_;  // the encoder's, for messages
  bool keep_priming_;
  Emit emit_;
  AVStream* stream_ = nullptr;
  CodecPtr decoder_;
  CodecPtr encoder_;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  FramePtr decoded_ = make_frame();
  FramePtr converted_ = make_frame();
  FramePtr chunk_ = make_frame();
  PacketPtr packet_ = make_packet();
  int64_t next_pts_ = -1;  // in 1 / the encoder's sample rate
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_
