// subject-cut over photos and raw frames: the planned tasks run on worker threads, each
// with its own worker, while the main thread alone prints progress and the summary.

#ifndef SUBJECT_WORKER_TOOLS_PHOTO_RUN_H_
#define SUBJECT_WORKER_TOOLS_PHOTO_RUN_H_

#include <atomic>

#include "subject_worker/client.h"
#include "tools/command_line.h"
#include "tools/cut_plan.h"

namespace subject_cut {

// Runs every task of `plan` with args.jobs workers (0: one per two processor cores),
// reading "-" from standard input and writing "-o -" to standard output (the report
// then goes to stderr). REQUIRES: plan.taken is empty. Stops taking tasks once `interrupted` turns true. Returns the
// exit status: 0 all done, 1 a task failed or had no subject, 130 interrupted.
// Says, on stderr, why a plan with outputs in `taken` is refused: each such output
// (at most a screenful, then how many more), the plan's other refusals, and that
// nothing was done. Returns the exit status, 2.
int refuse_taken(const Plan& plan);

int run_photos(const Arguments& args, const Plan& plan,
               const subject_worker::Options& options,
               const std::atomic<bool>& interrupted);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_PHOTO_RUN_H_
