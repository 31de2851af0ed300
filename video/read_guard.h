#ifndef SUBJECT_WORKER_VIDEO_READ_GUARD_H_
#define SUBJECT_WORKER_VIDEO_READ_GUARD_H_

#include <atomic>

namespace video {

// What ends the reading of a video that makes no headway: `cancel` turning true (it
// may be null), or `stall_seconds` of reading without a packet of the streams read
// (a large file of noise, which FFmpeg may scan to the end). Both are checked at
// every read of the file and in FFmpeg's own loops.
struct ReadGuard {
  const std::atomic<bool>* cancel = nullptr;
  double stall_seconds = 30;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_READ_GUARD_H_
