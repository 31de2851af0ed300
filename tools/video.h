#ifndef SUBJECT_WORKER_TOOLS_VIDEO_H_
#define SUBJECT_WORKER_TOOLS_VIDEO_H_

// Video files in and out, on the FFmpeg libraries: a reader that decodes any video
// that libavformat opens into upright BGRA frames with their timestamps, and writers
// that turn frames and their masks into a matte video, a video with a transparent
// background, or one cut-out PNG per frame. No FFmpeg type appears in this header.
//
// Threading: one object is used by one thread at a time; different objects may be
// used on different threads at once.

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
// copied unchanged into the output. Opaque outside video.cc.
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
};

// Decodes the best video stream of a file.
class Reader {
 public:
  // Opens and probes `path`. Throws Error when the file cannot be read, is not a
  // video (including a still picture), or has no video stream.
  explicit Reader(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const StreamInfo& info() const { return info_; }

  // Decodes the next frame into `frame` (its buffer is reused). Returns false after
  // the last frame. Throws Error when the file turns out damaged or truncated: a read
  // error, undecodable data, or a stream that ends well before its stated duration.
  bool next(Frame& frame);

  // Audio read after the last frame; call once next() has returned false.
  std::shared_ptr<AudioChunk> take_audio();

 private:
  friend class Writer;
  void check_complete() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  StreamInfo info_;
};

// What a Writer produces.
enum class Output {
  kMatteFfv1,  // Matroska, FFV1 greyscale: lossless, every byte the mask
  kMatteH264,  // MP4, H.264 full-range luma = mask (4:2:0, or 4:0:0 for odd sizes)
  kMatteVp9,   // WebM, VP9 greyscale matte
  kAlphaVp9,   // WebM, VP9 with alpha: the frame's colours, alpha = mask
};

// Writes one video file from frames and their masks. The file is written to `path`
// as given: the caller picks a temporary name and renames it when finish() returned.
class Writer {
 public:
  // `source` gives the timing, size and the audio stream to copy; it must outlive
  // the Writer. Throws Error when the file cannot be created or no encoder opens.
  Writer(const std::string& path, Output output, const Reader& source);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes frame.audio, then the frame with `mask` (width * height bytes, rows of
  // width bytes). Frames must come in the reader's order.
  void write(const Frame& frame, const uint8_t* mask);
  // Writes the trailing audio, drains the encoder and closes the file.
  void finish(const std::shared_ptr<AudioChunk>& trailing_audio);

  // Whether the input's audio goes into the output; when not, why (for a note).
  bool copies_audio() const;
  const std::string& audio_note() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Encodes one cut-out PNG: the frame's colours where the mask is above 0, alpha = mask,
// and colour 0 where alpha is 0. Throws Error when the file cannot be written.
void write_cutout_png(const std::string& path, const Frame& frame, const uint8_t* mask);

// The output kind for a file name, by extension (.mkv, .mp4, .webm; case ignored);
// `matte` asks for a matte in WebM too. Throws Error for any other extension.
Output output_for(const std::string& path, bool matte);

}  // namespace video

#endif  // SUBJECT_WORKER_TOOLS_VIDEO_H_
