/*
 * Gives each refusal code the fixed sentence that JobError carries; a value outside the
 * enumerators gets the generic one.
 */
#include "jobs/job_error.h"

namespace jobs {

const char* job_message(JobCode code) {
  switch (code) {
    case JobCode::kCannotOpen:
      return "Could not open this image.";
    case JobCode::kNoSubject:
      return "No subject found in this photo.";
    case JobCode::kBadFrame:
      return "Bad video frame.";
    case JobCode::kOutOfMemory:
      return "Out of memory.";
  }
  return "Unknown error.";
}

}  // namespace jobs
