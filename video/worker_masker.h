#ifndef SUBJECT_WORKER_VIDEO_WORKER_MASKER_H_
#define SUBJECT_WORKER_VIDEO_WORKER_MASKER_H_

#include <cstdint>
#include <stdexcept>
#include <string>

#include "subject_worker/client.h"
#include "video/pipeline.h"

namespace video {

// The worker's mask job through a client: one worker process per WorkerMasker.
// The client must outlive it; a failed request becomes an exception with the
// client's message (the worker's refusal, or why no answer came).
class WorkerMasker : public Masker {
 public:
  explicit WorkerMasker(subject_worker::Client& client) : client_(client) {}

  void mask(const std::string& frame_path, const std::string& mask_path, int64_t width,
            int64_t height) override {
    const subject_worker::Result result =
        client_.mask(frame_path, mask_path, width, height);
    if (!result.ok) throw std::runtime_error(result.error);
  }

 private:
  subject_worker::Client& client_;
};

}  // namespace video

#endif  // SUBJECT_WORKER_VIDEO_WORKER_MASKER_H_
