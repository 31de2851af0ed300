// What subject-cut shows while it works: a progress bar when its stream is a terminal,
// one plain line per file otherwise. Failures go to stderr in both cases, each naming
// its file, on a line of their own above the bar, which is then drawn again. Not
// thread-safe: one thread reports everything.

#ifndef SUBJECT_WORKER_TOOLS_PROGRESS_H_
#define SUBJECT_WORKER_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdio>
#include <string>

namespace subject_cut {

class Progress {
 public:
  // `terminal`: draw a bar on `out` (redrawn in place) instead of plain lines.
  Progress(size_t total, bool terminal, std::FILE* out, std::FILE* err);

  void started(const std::string& input);
  // A finished file: `line` goes to stdout in plain mode (and is not shown on a
  // terminal, where the bar counts it).
  void succeeded(const std::string& line);
  // A file with no subject: `line` on stdout in both modes, above the bar on a
  // terminal.
  void no_subject(const std::string& line);
  // A failed file: "subject-cut: INPUT: REASON" on stderr, in both modes.
  void failed(const std::string& input, const std::string& reason);
  // A line shown in both modes (on stdout), above the bar on a terminal.
  void note(const std::string& line);
  // A line on `to` (the bar's stream or stderr), above the bar, which is then redrawn.
  void message(std::FILE* to, const std::string& line);
  // Redraws the bar (time left and rate change while nothing finishes).
  void tick();
  // Removes the bar.
  void finish();

  double elapsed_seconds() const;

 private:
  void clear_bar();
  void draw_bar();

  size_t total_;
  size_t done_ = 0;
  bool terminal_;
  std::FILE* out_;
  std::FILE* err_;
  std::string current_;
  bool bar_shown_ = false;
  std::chrono::steady_clock::time_point start_;
};

// "0:07", "1:02:03"
std::string clock_text(double seconds);

}  // namespace subject_cut

#endif  // SUBJECT_WORKER_TOOLS_PROGRESS_H_
