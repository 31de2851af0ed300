#ifndef SUBJECT_WORKER_TESTING_AV_CHECK_H_
#define SUBJECT_WORKER_TESTING_AV_CHECK_H_

// FFmpeg's negative return codes as exceptions, for the video fixtures.

extern "C" {
#include <libavutil/error.h>
}

#include <stdexcept>
#include <string>

namespace testing_video {

// Throws std::runtime_error("WHAT: FFmpeg's message") when rc < 0.
inline void check(int rc, const std::string& what) {
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
  }
}

}  // namespace testing_video

#endif  // SUBJECT_WORKER_TESTING_AV_CHECK_H_
