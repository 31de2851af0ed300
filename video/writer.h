#ifndef SUBJECT_WORKER_VIDEO_WRITER_H_
#define SUBJECT_WORKER_VIDEO_WRITER_H_

// Encoding frames and their masks into a matte video or a video with a transparent
// background, on the FFmpeg libraries. No FFmpeg type appears in this header. One
// Writer is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "video/frame.h"
#include "video/reader.h"

namespace video {

// How far ahead of the video written last the writer holds audio before writing it
// anyway (a video that pauses, or ends before its sound).
constexpr double kAudioAheadSeconds = 2.0;

// What a Writer produces.
enum class Output {
  // Matroska, greyscale: lossless, every byte the mask. FFV1 up to 1080p; a larger
  // frame H.264 at quantiser 0 (4:0:0), whose encoder holds a fraction of FFV1's memory.
  kMatteLossless,
  kMatteH264,  // MP4, H.264 full-range luma = mask (4:2:0, or 4:0:0 for odd sizes)
  kMatteVp9,   // WebM, VP9 greyscale matte
  kAlphaVp9,   // WebM, VP9 with alpha: the frame's colours, alpha = mask
  // The frame's colours as they are, no alpha (the pipeline has already put the
  // subject over a background colour); the mask is not used.
  kColourLossless,  // Matroska, lossless RGB: FFV1 up to 1080p, larger H.264 RGB at qp 0
  kColourH264,  // MP4, H.264 4:2:0 (4:4:4 for odd sizes)
  kColourVp9,   // WebM, VP9 4:2:0
};

// Whether `output` is made from the frames' colours; a matte needs only their masks,
// sizes and times (Writer::write reads no Frame::bgra).
bool uses_colours(Output output);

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
  // Writes audio read from the source, in the reader's order; it may come ahead of
  // the frames it goes with, and is put in its place by time.
  void write_audio(const AudioChunk& chunk);
  // Writes the trailing audio, drains the encoder and closes the file.
  void finish(const std::shared_ptr<AudioChunk>& trailing_audio);

  // Whether the input's audio goes into the output (copied, or transcoded to AAC for
  // MP4 or Opus for WebM); when it is not copied as it is, why (for a note).
  bool copies_audio() const;
  const std::string& audio_note() const;
  // The most audio held at once waiting for its video, in seconds.
  double audio_held_peak_seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


// The output kind for a file name, by extension (.mkv, .mp4, .webm; case ignored);
// `matte` asks for a matte in WebM too, `colour` for the frame's colours (over a
// background) in any of the three. Throws Error for any other extension.
Output output_for(const std::string& path, bool matte, bool colour = false);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_WRITER_H_
