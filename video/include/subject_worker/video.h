// Videos through subject-worker: the keyframes of a video file (or, with every_frame,
// all its frames) go to the worker's mask job, the masks of the frames between are
// carried along the picture's motion, and they come out as a matte video, a video with
// a transparent background, or one cut-out PNG per frame. Decoding and encoding use the FFmpeg
// libraries (libavformat, libavcodec, libswscale) and run on threads of their own,
// one frame ahead of each worker and behind them, so the workers never wait.
//
//   subject_worker::VideoOptions video;
//   video.input = "clip.mp4";
//   video.output = "matte.mkv";  // .mkv, .mp4 or .webm; or video.frames_dir = "cutouts"
//   subject_worker::VideoResult r = subject_worker::cut_video(video, 2);  // two workers
//   if (!r.ok) std::fprintf(stderr, "%s\n", r.error.c_str());
//
// Outputs, by the output's extension (case ignored):
//   .mkv   greyscale matte, lossless: every byte is the worker's mask; FFV1 up to 1080p,
//          H.264 at quantiser 0 (4:0:0) above it
//   .mp4   greyscale matte, H.264 (full-range luma)
//   .webm  the frame's colours with alpha = mask, VP9 (with `matte`: a VP9 matte)
//   frames_dir  frame-000001.png, ...: RGBA, colour 0 where alpha is 0
// With a `background` colour, all three are colour videos of the subject over it.
// The output has the input's frames: the same number, each at its input time
// (variable frame rates stay variable), upright (rotation metadata applied), and the
// input's audio: copied where the container holds it as it is, otherwise transcoded
// to the container's usual codec, AAC for .mp4 (FFmpeg's own encoder) and Opus for
// .webm or .mkv (libopus), and said so in VideoResult::audio_note. Of several audio
// tracks the output keeps one (FFmpeg's best), and the note says which. The audio is
// handed on as it is read: at most about 3.5 s of it is held at once, however long the
// sound goes on after the video or however long the video pauses.
//
// Inputs: one local file, opened by the library and read only through that
// descriptor, in a format that holds a whole video by itself (MP4/MOV/3GP, Matroska/
// WebM, AVI, MPEG-TS, MPEG-PS, FLV, Ogg, ASF/WMV, NUT, DV, raw H.264/HEVC/MPEG-4/
// MPEG-2/AV1 streams, IVF, GIF, APNG, Y4M). Playlists, manifests, lists of files and
// image sequences are refused without opening what they name, and so are names
// written like URLs ("http://...", "file:..."). Frames larger than 8192 on either side
// are refused from the stream's header, before any is decoded; a stream that ends
// before its container or its timestamps say, or that its decoder finds damaged, is an
// error whose message says "truncated".
//
// Memory: the frames between the decoder and the encoder take at most 256 MiB (five
// bytes a pixel: the frame and its mask; one, the mask alone, for a matte, which keeps
// no frame once the worker has it), never fewer than two frames; the same count bounds
// the temporary frame files. The encoders add their own. FFmpeg 5.1's FFV1 encoder
// reserves 148 bytes a pixel, so the lossless outputs (.mkv) use it only up to 1080p
// (about 310 MB there) and H.264 at quantiser 0 above, about 8 bytes a pixel: a 4K
// matte's cut peaks at about 315 MB beside its worker's 280 MB, an 8K one at about
// 805 MB beside 375 MB (bench/README.md).
//
// Threading: cut_video blocks the calling thread until the video is done; it runs
// its own threads for decoding and for each worker and joins them all before it
// returns. `progress` is called on the calling thread. A Client passed in is used by
// one of those threads for the length of the call, and must not be used elsewhere
// meanwhile. Different calls may run at once with different Clients.

#ifndef SUBJECT_WORKER_VIDEO_H_
#define SUBJECT_WORKER_VIDEO_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Beside this header both in the source tree and once installed.
#include "subject_worker/client.h"

namespace subject_worker {

struct VideoOptions {
  // Any video file that FFmpeg reads.
  std::string input;
  // Exactly one of the two: a video file, of a kind given by its extension (above),
  // replaced if it exists; or a folder for the frames' PNGs, which must not exist or
  // be empty.
  std::string output;
  std::string frames_dir;
  bool matte = false;   // a greyscale matte also for .webm
  bool smooth = false;  // temporal smoothing of the masks: the camera's motion between
                        // frames is undone, and each pixel takes the median of its
                        // value in three frames; the worker's own bytes are unchanged
  // The model on every frame. Without it (the default) the model runs on keyframes:
  // the first two frames of a scene (of the video, and after a cut), a frame after a
  // fast move or after a change that the motion does not explain, at least every 4th
  // frame, and the frame after a keyframe whose mask is far from the one carried to
  // it; each frame between keyframes gets the last keyframe's mask carried along the
  // motion (dense optical flow at a reduced size). That takes a third to 0.4 of the time.
  bool every_frame = false;
  // A harder mask: a value at or below T becomes 0, at or above 255 - T becomes 255,
  // linear between (0..127; 0 leaves the masks alone).
  int mask_threshold = 0;
  // A softer edge: the mask is blurred over about this many pixels, never above its
  // own value (0 leaves the masks alone). Applied after mask_threshold.
  int mask_feather = 0;
  // A background colour 0xRRGGBB, or -1 for none. With a colour, a .mkv, .mp4 or
  // .webm output shows the subject over it in colour (lossless RGB: FFV1, above 1080p
  // H.264; H.264; VP9), and the
  // frames' PNGs are opaque. Not with `matte`.
  int32_t background = -1;
};

struct VideoProgress {
  std::int64_t done = 0;   // frames written
  std::int64_t total = 0;  // frames the input states or an estimate; 0 when unknown
  double seconds = 0;      // since the start
};

struct VideoResult {
  // Every frame was written and the output is in place.
  bool ok = false;
  std::int64_t frames = 0;  // frames written (when ok)
  std::int64_t model_frames = 0;  // of them, frames whose mask the model made
  double seconds = 0;
  // Why the input's audio is not in the output as it is (what it is transcoded to,
  // which of several tracks is kept), or "" (when ok).
  std::string audio_note;

  // When !ok: what went wrong, naming the file ("clip.mp4: the file is truncated ...",
  // "out.mkv: cannot write there (...)", or a worker's error for a frame).
  std::string error;
  // When !ok: the cut stopped because *cancel turned true.
  bool cancelled = false;
};

using VideoProgressFunction = std::function<void(const VideoProgress&)>;

// Cuts `options.input` with the given workers, side by side (one frame at a time
// each; each Client starts its worker on its first frame if it is not running).
//
// Frames go to the workers through files in a private folder (mode 0700) under
// $TMPDIR or /tmp, removed before returning. The output is written under a temporary
// name beside it and renamed into place only when complete, so a failure or a cancel
// leaves nothing at the output path. `progress` (may be empty) is called after every
// written frame. When `*cancel` turns true (from another thread or a signal handler),
// the cut stops within about 100 ms of the frames the workers are on, cleans up and
// returns with `cancelled`. Errors are returned, never thrown.
// REQUIRES: the Clients outlive the call; none is null.
VideoResult cut_video(const VideoOptions& options, const std::vector<Client*>& workers,
                      const VideoProgressFunction& progress = {},
                      const std::atomic<bool>* cancel = nullptr);

// The same with `workers` fresh Clients made from `worker_options` (the worker's
// path and timeouts), stopped before returning. `workers` < 1 is an error.
VideoResult cut_video(const VideoOptions& options, int workers,
                      const Options& worker_options = {},
                      const VideoProgressFunction& progress = {},
                      const std::atomic<bool>* cancel = nullptr);

}  // namespace subject_worker

#endif  // SUBJECT_WORKER_VIDEO_H_
