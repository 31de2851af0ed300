#ifndef SUBJECT_WORKER_VIDEO_READER_H_
#define SUBJECT_WORKER_VIDEO_READER_H_

// Decoding a video file into upright BGRA frames with their timestamps, on the FFmpeg
// libraries. No FFmpeg type appears in this header. One Reader is used by one thread
// at a time; different Readers may be used on different threads at once.

#include <functional>
#include <memory>
#include <string>

#include "video/frame.h"
#include "video/read_guard.h"

namespace video {

// The largest frame read, in pixels on each side: far above the model's 320 x 320
// input, and a bound on the memory a frame costs (8192 x 8192 BGRA is 256 MiB).
constexpr int kMaxFrameSide = 8192;

// Decodes the best video stream of a file.
class Reader {
 public:
  // Opens and probes `path` (one local file: see video/input.h). Throws Error when
  // the file cannot be read, is not a video (including a still picture), has no video
  // stream, or its frames are larger than kMaxFrameSide on a side. Here and in next(),
  // `guard` stops reading that makes no headway, with Error("interrupted") on cancel.
  // REQUIRES: `guard.cancel`, when set, outlives the Reader.
  explicit Reader(const std::string& path, const ReadGuard& guard = {});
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

  // Hands the audio to `sink` as it is read instead of with the frames: in chunks of
  // at most about `chunk_seconds`, and whatever was read before each frame and before
  // the end, with the time the chunk starts at and its length in seconds (0 when its
  // packets have no times). The sink is called on the thread that calls next(), inside
  // it, and may block or throw there. Frame::audio and take_audio() then stay empty.
  // A frame is returned without waiting for the next one once 4 chunks' worth of
  // audio has been read after it (a video that pauses, or whose sound goes on); its
  // duration is then taken as for the last frame.
  using AudioSink =
      std::function<void(std::shared_ptr<AudioChunk>, double start, double seconds)>;
  void set_audio_sink(AudioSink sink, double chunk_seconds);

 private:
  friend class Writer;
  void open_streams();
  bool next_frame(Frame& frame);
  void check_complete() const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  StreamInfo info_;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_READER_H_
