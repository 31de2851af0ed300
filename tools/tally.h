// What a run of subject-cut over photos did, counted, and the summary line that ends
// it.

#ifndef SUBJECT_WORKER_TOOLS_TALLY_H_
#define SUBJECT_WORKER_TOOLS_TALLY_H_

#include <cstddef>
#include <string>

#include "tools/photo_task.h"

namespace subject_cut {

struct Tally {
  size_t done = 0;
  size_t already_done = 0;
  size_t no_subject = 0;
  size_t failed = 0;
  size_t skipped = 0;      // not pictures
  size_t not_started = 0;  // when interrupted

  void count(Status status) {
    if (status == Status::kDone) ++done;
    if (status == Status::kNoSubject) ++no_subject;
    if (status == Status::kFailed) ++failed;
  }
};

// "3 cut out, 2 already done, 1 with no subject, 0 failed in 0:04." `what` names the
// work done ("cut out", "masked"); an interrupted run says so, with how to go on when
// a rerun can go on (`resumable`: not for --watch, which takes only new files).
std::string summary(const Tally& t, const char* what, double seconds, bool interrupted,
                    bool resumable = true);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_TALLY_H_
