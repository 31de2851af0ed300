#ifndef SUBJECT_WORKER_JOBS_JOB_ERROR_H_
#define SUBJECT_WORKER_JOBS_JOB_ERROR_H_

#include "platform/error.h"

namespace jobs {

// The jobs' own refusals, in the domain "velmorcade".
enum class JobCode {
  kCannotOpen = 1,   // the input file gives no image
  kNoSubject = 2,    // the photo has no subject
  kBadFrame = 3,     // the frame file is shorter than its size says
  kOutOfMemory = 4,  // no pixel buffer could be made
};

constexpr char kJobDomain[] = "velmorcade";

// The reply's message for `code`.
const char* job_message(JobCode code);

// A job's refusal: a platform::Error with the jobs' domain, the code and its message.
class JobError : public platform::Error {
 public:
  explicit JobError(JobCode code)
      : platform::Error(kJobDomain, static_cast<int>(code), job_message(code)) {}
};

}  // namespace jobs

#endif  // SUBJECT_WORKER_JOBS_JOB_ERROR_H_
