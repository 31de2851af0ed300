/*
 * Spreads the planned tasks over worker threads and gathers their results in the main thread. Each
 * thread owns one client, draws task indexes from a shared counter and posts a start and a finish
 * event to a Board; the main thread drains the Board, updates progress and the tally, and derives
 * the exit status. Standard input is copied to a scratch file before the threads start, and they
 * are joined before the summary is printed. A plan with taken outputs belongs in refuse_taken(),
 * which only reports.
 */
#include "tools/photo_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/photo_task.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/std_streams.h"
#include "tools/tally.h"

namespace subject_cut {
namespace {

// `outcome` has meaning only when `finished` is true; a start event carries a default one.
struct Event {
  bool finished = false;
  size_t task = 0;
  Outcome outcome;
};

// What the worker threads hand to the main thread, which alone prints.
class Board {
 public:
  void post(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_one();
  }
  void thread_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_one();
  }
  // Takes no lock, so it must be called before the threads start.
  void set_running(int n) { running_ = n; }
  // Waits a little for news; returns the events and whether every thread has ended.
  bool take(std::deque<Event>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The timeout lets the caller's progress tick even while long tasks post nothing.
    changed_.wait_for(lock, std::chrono::milliseconds(250),
                      [&] { return !events_.empty() || running_ == 0; });
    // `out` must come in empty: the swap puts whatever it held back in the queue.
    out.swap(events_);
    // The last thread may end with events still queued, so the end is reported only with an empty
    // batch; the caller handles the last events first and calls once more.
    return running_ == 0 && out.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  int running_ = 0;
};

// The outputs listed one by one when a run is refused; beyond, only how many more.
constexpr size_t kListedOutputs = 10;

}  // namespace

int refuse_taken(const Plan& plan) {
  size_t listed = 0;
  for (const std::vector<Refusal>* list : {&plan.taken, &plan.refused}) {
    // One limit spans both lists: with 7 taken and 5 refused, 7 and 3 are printed, then "... and 2
    // more".
    for (size_t i = 0; i < list->size() && listed < kListedOutputs; ++i, ++listed) {
      const Refusal& r = (*list)[i];
      std::fprintf(stderr, "subject-cut: %s: %s\n", printable(r.input).c_str(),
                   printable(r.reason).c_str());
    }
  }
  const size_t all = plan.taken.size() + plan.refused.size();
  if (all > kListedOutputs)
    std::fprintf(stderr, "subject-cut: ... and %zu more\n", all - kListedOutputs);
  std::fprintf(stderr, "subject-cut: nothing done (%zu output%s refused above)\n",
               plan.taken.size(), plan.taken.size() == 1 ? "" : "s");
  return 2;
}

int run_photos(const Arguments& args, const Plan& plan,
               const subject_worker::Options& options,
               const std::atomic<bool>& interrupted) {
  // With -o -, standard output carries the picture and nothing else.
  const bool to_stdout = args.settings.output == "-";
  std::FILE* report = to_stdout ? stderr : stdout;
  Job job;
  job.look = args.look;
  job.frame_width = args.settings.frame_width;
  job.frame_height = args.settings.frame_height;
  Scratch scratch;
  const bool from_stdin =
      !plan.tasks.empty() && (plan.tasks[0].input == "-" || to_stdout);
  if (from_stdin) {
    std::string failed;
    job.scratch = scratch.path(&failed);
    if (failed.empty() && plan.tasks[0].input == "-") {
      job.stdin_copy = job.scratch + "/stdin";
      failed = copy_fd_to_file(STDIN_FILENO, job.stdin_copy);
    }
    if (!failed.empty()) {
      std::fprintf(stderr, "subject-cut: %s\n", printable(failed).c_str());
      return 1;
    }
  }

  const std::vector<Task>& tasks = plan.tasks;
  Progress progress(tasks.size(), ::isatty(fileno(report)) == 1, report, stderr);
  for (const std::string& skipped : plan.skipped)
    progress.note("skipped (not a picture): " + skipped);
  for (const Refusal& r : plan.refused)
    progress.message(stderr, "subject-cut: " + r.input + ": " + r.reason);

  int jobs = args.jobs;
  // hardware_concurrency() may return 0, and a single core halves to 0, hence the floor of 1; 8
  // cores give 4.
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  // Without tasks this gives 0 threads, and the first take() reports the end at once.
  jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), tasks.size()));

  Board board;
  board.set_running(jobs);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) {
    threads.emplace_back([&] {
      subject_worker::Client client(options);
      for (;;) {
        // The atomic increment gives each index to one thread. An index drawn after an interrupt
        // gets no events, so it counts as not started.
        size_t i = next++;
        if (i >= tasks.size() || interrupted) break;
        board.post({false, i, {}});
        // The task runs while the argument is built, before post() takes the lock, so other
        // threads can post meanwhile.
        board.post({true, i, run_task_safely(client, tasks[i], job)});
      }
      board.thread_ended();
    });
  }

  Tally tally;
  tally.already_done = plan.already_done.size();
  tally.failed = plan.refused.size();
  tally.skipped = plan.skipped.size();
  size_t finished = 0;
  std::deque<Event> events;
  for (;;) {
    bool over = board.take(events);
    for (Event& e : events) {
      const Task& task = tasks[e.task];
      if (!e.finished) {
        if (!interrupted) progress.started(task.input == "-" ? "standard input" : task.input);
        continue;
      }
      // The workers got the interrupt too: what they were on is not done.
      if (interrupted) continue;
      ++finished;
      tally.count(e.outcome.status);
      const std::string name = task.input == "-" ? "standard input" : task.input;
      const std::string output = task.output == "-" ? "standard output" : task.output;
      switch (e.outcome.status) {
        case Status::kDone:
          progress.succeeded(name + " -> " + output + " (" + size_text(e.outcome) + ")");
          break;
        case Status::kNoSubject:
          progress.no_subject(name + ": no subject found, nothing written");
          break;
        case Status::kFailed:
          progress.failed(name, e.outcome.reason);
          break;
      }
    }
    events.clear();
    if (over) break;
    progress.tick();
  }
  for (std::thread& t : threads) t.join();
  progress.finish();

  const char* what = args.settings.frame.empty() ? "cut out" : "masked";
  if (args.settings.mask) what = "masked";
  // Includes tasks under way at an interrupt, whose finish events were passed over: 10 tasks with
  // 6 counted leave 4.
  tally.not_started = tasks.size() - finished;
  std::fprintf(report, "%s\n",
               summary(tally, what, progress.elapsed_seconds(), interrupted).c_str());
  std::fflush(report);
  if (interrupted) return 130;
  return tally.failed == 0 && tally.no_subject == 0 ? 0 : 1;
}

}  // namespace subject_cut
