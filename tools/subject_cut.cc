// subject-cut: cuts the subject out of photos from a shell, through subject-worker.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "subject_worker/client.h"
#include "tools/command_line.h"
#include "tools/cut_plan.h"
#include "tools/output_file.h"
#include "tools/photo_run.h"
#include "tools/video_command.h"
#include "tools/watch.h"

namespace subject_cut {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> ending_signal{0};

void on_interrupt(int sig) {
  ending_signal = sig;
  interrupted = true;
}

// SIGHUP (the terminal gone) and SIGPIPE (a reader of stdout gone) end the run as
// Ctrl-C does, so that what it made in $TMPDIR and beside the outputs is removed;
// then the process ends by that signal, as it would have without the cleanup.
int ended(int status) {
  const int sig = ending_signal;
  if (sig == SIGHUP || sig == SIGPIPE) {
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return status;
}

}  // namespace
}  // namespace subject_cut

int main(int argc, char** argv) {
  using namespace subject_cut;
  Arguments args = parse(argc, argv);
  refuse_mixed_videos(args);
  const bool watch = !args.watch.empty();
  const bool video = !watch && is_video_command(args);
  VideoSettings video_job;
  if (video) video_job = video_settings(args);
  Plan plan;
  try {
    if (!video && !watch) plan = make_plan(args.settings);
    args.look.format = watch ? format_for_option(args.settings) : plan.format;
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  // An output that exists without leave, or the input as its own output, stops the
  // whole run before any work, as a wrong command line does.
  if (!video && !watch && !plan.taken.empty()) return refuse_taken(plan);
  const bool photos = !video && args.settings.frame.empty();
  if (photos && !args.look.is_workers_own() && !start_imaging(argv[0])) {
    std::fprintf(stderr, "subject-cut: libvips could not start\n");
    return 1;
  }

  subject_worker::Options options;
  options.worker_path =
      args.worker.empty() ? subject_worker::default_worker_path() : args.worker;
  if (options.worker_path.empty()) {
    std::fprintf(stderr,
                 "subject-cut: subject-worker was not found beside subject-cut or "
                 "on PATH\n");
    return 1;
  }

  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &action, nullptr);

  if (watch) return ended(run_watch(args, options, interrupted));
  if (video) {
    if (video_job.jobs == 0)
      video_job.jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
    return ended(run_video(video_job, options, interrupted));
  }

  return ended(run_photos(args, plan, options, interrupted));
}
