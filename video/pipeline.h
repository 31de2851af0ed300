#ifndef SUBJECT_WORKER_VIDEO_PIPELINE_H_
#define SUBJECT_WORKER_VIDEO_PIPELINE_H_

// A whole video through the worker's mask job: decode, one mask per frame, encode.
// Decoding runs one frame ahead of each worker and encoding runs behind them, on
// threads of their own, so the workers never wait for the codecs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "subject_worker/video.h"
#include "video/frame.h"

namespace video {

// Turns one raw BGRA frame file into one mask file, as the worker's mask job does.
// Each Masker is called by one thread at a time; different Maskers run at once.
class Masker {
 public:
  virtual ~Masker() = default;
  // Throws std::exception with a readable message when no mask was made.
  virtual void mask(const std::string& frame_path, const std::string& mask_path,
                    int64_t width, int64_t height) = 0;
};

// What to cut and how, and how far it is: the library's public types (subject_worker/video.h).
using CutOptions = subject_worker::VideoOptions;
using CutProgress = subject_worker::VideoProgress;

struct CutResult {
  int64_t frames = 0;
  int64_t model_frames = 0;  // frames whose mask the model made
  double seconds = 0;
  std::string audio_note;  // why the input's audio is not in the output as it is, or ""
  // The most audio, in seconds, held between the reader and the file: a bound on the
  // audio's memory, for tests and benchmarks.
  double audio_held_peak_seconds = 0;
};

// Runs the whole cut. Frames go to the maskers through files in a private folder
// (mode 0700) under $TMPDIR or /tmp, removed before returning, also on failure. The
// output is written under a temporary name beside it and renamed into place only when
// complete, so a failure leaves nothing at the output path. `progress` (may be empty)
// is called on the calling thread after every written frame. When `*cancel` turns
// true the cut stops within about 100 ms of the current masks, cleans up and throws.
// REQUIRES: at least one masker. Throws video::Error with a message naming the file.
CutResult run_pipeline(const CutOptions& options, const std::vector<Masker*>& maskers,
                    const std::function<void(const CutProgress&)>& progress = {},
                    const std::atomic<bool>* cancel = nullptr);

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_PIPELINE_H_
