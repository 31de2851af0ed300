#ifndef SUBJECT_WORKER_VIDEO_FRAME_H_
#define SUBJECT_WORKER_VIDEO_FRAME_H_

// What the video library's reader, writers and pipeline pass between them: decoded
// frames, the stream's timing, and the library's one error type. No FFmpeg type
// appears here.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace video {

// Every failure of this module. The message names the file and says what is wrong
// in words a user understands ("clip.mp4: the file is truncated ...").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Packets of the input's audio stream that were read while a frame was decoded, to be
// copied unchanged into the output. Opaque outside the FFmpeg code (ffmpeg.h).
class AudioChunk;

// One decoded frame, upright (rotation metadata applied), 32-bit BGRA in rows of
// exactly width * 4 bytes, top row first.
struct Frame {
  int64_t index = 0;     // 0 for the first frame of the file
  int64_t pts = 0;       // presentation time, in Reader::time_base() units
  int64_t duration = 0;  // in the same units, > 0
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;
  std::shared_ptr<AudioChunk> audio;  // audio to write before this frame, or null
};

// What a writer copies from its input: the video's timing and the audio stream.
struct StreamInfo {
  int width = 0;  // upright size, as Frame gives it
  int height = 0;
  int time_base_num = 1;  // Frame::pts and Frame::duration are in these units
  int time_base_den = 1;
  int frame_rate_num = 0;  // the stream's average rate; 0 when not known
  int frame_rate_den = 1;
  bool constant_rate = false;  // every frame lasts 1 / frame rate
  int64_t frame_count = 0;     // as the container states it, or an estimate; 0 if unknown
  double duration_seconds = 0;  // of the video stream; 0 if unknown
  std::string audio_codec;      // name of the audio stream's codec, "" when none
  // Of several audio tracks only one is read: which, as a note for the user; "" when
  // there is at most one.
  std::string audio_left_out;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_FRAME_H_
