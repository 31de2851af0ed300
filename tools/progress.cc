#include "tools/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tools/printable.h"

namespace subject_cut {
namespace {

int terminal_width(std::FILE* out) {
  struct winsize size;
  if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
    return size.ws_col;
  return 80;
}

}  // namespace

std::string clock_text(double seconds) {
  // A rate near zero gives an absurd or infinite time left: shown as 99:59:59 at most.
  long s = std::lround(std::min(std::max(0.0, seconds), 359999.0));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

Progress::Progress(size_t total, bool terminal, std::FILE* out, std::FILE* err)
    : total_(total),
      terminal_(terminal),
      out_(out),
      err_(err),
      start_(std::chrono::steady_clock::now()) {}

double Progress::elapsed_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::started(const std::string& input) {
  current_ = input;
  if (terminal_) draw_bar();
}

void Progress::succeeded(const std::string& line) {
  ++done_;
  if (terminal_) {
    draw_bar();
  } else {
    std::fprintf(out_, "%s\n", printable(line).c_str());
    std::fflush(out_);
  }
}

void Progress::no_subject(const std::string& line) {
  ++done_;
  note(line);
}

void Progress::failed(const std::string& input, const std::string& reason) {
  ++done_;
  message(err_, "subject-cut: " + input + ": " + reason);
}

void Progress::note(const std::string& line) { message(out_, line); }

void Progress::message(std::FILE* to, const std::string& line) {
  const bool redraw = bar_shown_;
  clear_bar();
  std::fflush(out_);
  std::fprintf(to, "%s\n", printable(line).c_str());
  std::fflush(to);
  if (terminal_ && redraw && done_ < total_) draw_bar();
}

void Progress::tick() {
  if (terminal_ && done_ < total_) draw_bar();
}

void Progress::finish() { clear_bar(); }

void Progress::clear_bar() {
  if (!bar_shown_) return;
  std::fputs("\r\033[K", out_);
  bar_shown_ = false;
}

// [#######-------]  12/40  2.3/s  0:12 left  photos/cat.jpg
void Progress::draw_bar() {
  const int width = terminal_width(out_);
  const double elapsed = elapsed_seconds();
  char counts[96];
  if (done_ > 0 && elapsed > 0) {
    double rate = static_cast<double>(done_) / elapsed;
    std::snprintf(counts, sizeof counts, " %zu/%zu  %.1f/s  %s left ", done_, total_,
                  rate, clock_text(static_cast<double>(total_ - done_) / rate).c_str());
  } else {
    std::snprintf(counts, sizeof counts, " %zu/%zu ", done_, total_);
  }
  const int bar = std::max(10, std::min(30, width / 4));
  const int filled = total_ == 0 ? bar : static_cast<int>(bar * done_ / total_);
  std::string line =
      "[" + std::string(filled, '#') + std::string(bar - filled, '-') + "]";
  line += counts;
  // The current file, cut from the left so that its name stays visible.
  int room = width - 1 - static_cast<int>(line.size());
  if (room > 4 && !current_.empty()) {
    std::string name = printable(current_);
    if (static_cast<int>(name.size()) > room)
      name = "..." + name.substr(name.size() - room + 3);
    line += name;
  }
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  bar_shown_ = true;
}

}  // namespace subject_cut
