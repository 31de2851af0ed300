// subject-cut on a video file: the command-line side of the video library.

#ifndef SUBJECT_WORKER_TOOLS_VIDEO_COMMAND_H_
#define SUBJECT_WORKER_TOOLS_VIDEO_COMMAND_H_

#include <atomic>
#include <string>

#include "subject_worker/client.h"
#include "subject_worker/video.h"

namespace subject_cut {

struct VideoSettings {
  subject_worker::VideoOptions cut;  // the input, -o or --frames, --matte, --smooth
  bool force = false;                // --force: an existing output file is replaced
  int jobs = 1;                      // workers side by side
};

// Whether a file name ends in an extension of a video container FFmpeg reads.
bool is_video_name(const std::string& name);

// Cuts one video, showing progress on stdout (a bar on a terminal, a line every few
// seconds otherwise) and any error on stderr. Returns the exit status: 0 done, 1
// failed, 2 refused before any work (an output that exists without --force, a folder
// of frames that holds files, the input as the output), 130 when `interrupted` turned
// true.
int run_video(const VideoSettings& settings, const subject_worker::Options& options,
              const std::atomic<bool>& interrupted);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_VIDEO_COMMAND_H_
