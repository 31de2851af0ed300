// A finished job turned into the answer, on the worker's thread: the one place where a
// worker's result becomes an HTTP status, shared by every route that runs jobs.

#ifndef SUBJECT_WORKER_SERVE_JOB_REPLY_H_
#define SUBJECT_WORKER_SERVE_JOB_REPLY_H_

#include <string>

#include "serve/pool.h"
#include "serve/request.h"

namespace subject_serve {

// The one model every job runs, named in the answer of each that succeeded.
inline constexpr const char* kModel = "u2netp";
inline constexpr const char* kModelHeader = "X-Model";

// Prepares `r`'s answer as the error `status` with `message` as JSON.
void reply_error(Request& r, unsigned status, const std::string& message);

// When `job` gave no output (it expired in the queue, the worker refused it, died or
// took too long), prepares `r`'s error answer and returns false; returns true when the
// job's output is there to answer with, and names the model that ran (kModelHeader).
bool job_succeeded(Request& r, const Job& job);

// Prepares `r`'s answer as the file at `path` with Content-Type `type`, served from
// its descriptor; the file is unlinked at once.
void reply_file(Request& r, const std::string& path, const char* type);

}  // namespace subject_serve

#endif  // SUBJECT_WORKER_SERVE_JOB_REPLY_H_
