// One photo or raw frame through the worker: the output staged beside its target and
// renamed into place, turned into another format or look where asked, or copied to
// standard output.

#ifndef SUBJECT_WORKER_TOOLS_PHOTO_TASK_H_
#define SUBJECT_WORKER_TOOLS_PHOTO_TASK_H_

#include <cstdint>
#include <string>

#include "subject_worker/client.h"
#include "tools/cut_plan.h"
#include "tools/output_file.h"

namespace subject_cut {

enum class Status { kDone, kNoSubject, kFailed };

struct Outcome {
  Status status = Status::kFailed;
  std::string reason;  // kFailed: what went wrong, naming the file
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// What every task of a run shares.
struct Job {
  Look look;
  std::int64_t frame_width = 0;
  std::int64_t frame_height = 0;
  std::string stdin_copy;  // where "-" as the input was copied
  std::string scratch;     // the private folder, for "-o -"
};

// Runs `task` on `client`'s worker, with what it cannot foresee (out of memory, a
// system error) as that task's failure: the run goes on and prints its summary. Makes
// the output's folder when it is missing. Thread-safe for one client per thread.
Outcome run_task_safely(subject_worker::Client& client, const Task& task, const Job& job);

// "WIDTHxHEIGHT" of a done task.
std::string size_text(const Outcome& o);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_PHOTO_TASK_H_
