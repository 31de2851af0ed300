#ifndef SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_
#define SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_

// The input's audio re-encoded as Opus (libopus), for an output whose container cannot
// hold the audio as it is (AAC into WebM). Private to video/; used by the Writer, on
// its thread.

#include <cstdint>
#include <memory>
#include <string>

#include "video/ffmpeg.h"

struct SwrContext;
struct AVAudioFifo;

namespace video {

class AudioTranscoder {
 public:
  // Opens a decoder for `in` and an Opus encoder, and adds the output's audio stream to
  // `out` (before its header is written). Throws Error naming `path`.
  AudioTranscoder(const AVStream* in, AVFormatContext* out, const std::string& path);
  ~AudioTranscoder();
  AudioTranscoder(const AudioTranscoder&) = delete;
  AudioTranscoder& operator=(const AudioTranscoder&) = delete;

  // Decodes `packet` (in the input stream's time base) and writes every whole Opus
  // packet it completes.
  void write(const AVPacket* packet);
  // Drains the decoder, the resampler and the encoder.
  void finish();

 private:
  void encode(AVFrame* frame);  // null drains
  void push(AVFrame* decoded);  // null drains the resampler
  void fail(const std::string& what, int code);

  AVFormatContext* out_;
  std::string path_;
  AVStream* stream_ = nullptr;
  CodecPtr decoder_;
  CodecPtr encoder_;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  FramePtr decoded_ = make_frame();
  FramePtr converted_ = make_frame();
  FramePtr chunk_ = make_frame();
  PacketPtr packet_ = make_packet();
  int64_t next_pts_ = -1;  // in 1/48000 s
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_AUDIO_TRANSCODER_H_
