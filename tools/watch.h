// subject-cut --watch: a folder watched for pictures, each cut as it arrives.

#ifndef SUBJECT_WORKER_TOOLS_WATCH_H_
#define SUBJECT_WORKER_TOOLS_WATCH_H_

#include <atomic>

#include "subject_worker/client.h"
#include "tools/command_line.h"

namespace subject_cut {

// --watch DIR: every picture closed after writing in DIR, or moved into it, is cut
// into the -o folder, one at a time, until `interrupted` turns true. What the run
// wrote is never cut again. A picture written again under the same name replaces
// its output when that output is older than it (in the watched folder only an
// output of this run); a newer output is kept unless --force. An output that would replace the input, or (with
// --force and -o the watched folder) another picture there, is refused before any
// work. When the kernel drops events, the folder is looked through for what is new.
// A wrong command line exits with status 2; returns 1 when the folders cannot be
// watched (DIR is not a folder) or made, or after the summary when DIR goes away
// (deleted, moved, unmounted), and otherwise 130 after the summary.
int run_watch(const Arguments& args, const subject_worker::Options& options,
              const std::atomic<bool>& interrupted);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_WATCH_H_
