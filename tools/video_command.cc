/*
 * Runs one video cut from the command line, from the check of the file name to the exit status.
 * The run works on its own copy of the settings, makes missing parent folders, refuses outputs it
 * must not touch, and only then starts the blocking cut. During the cut a callback feeds the
 * progress display, which is cleared before the result is printed so that messages start on an
 * empty line.
 */
#include "tools/video_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "subject_worker/video.h"
#include "tools/cut_plan.h"
#include "tools/printable.h"
#include "tools/progress.h"

namespace subject_cut {
namespace {

namespace fs = std::filesystem;

// Frames done, rate and time left: redrawn in place on a terminal, otherwise one line
// every few seconds so that a log stays short.
class FrameProgress {
 public:
  FrameProgress(const std::string& name, bool terminal)
      : name_(printable(name)), terminal_(terminal) {}

  // The rate is the average since the start, not a recent one: 120 of 600 frames in 4 s give 30
  // fps and 480 / 30 = 16 s left. A zero time or rate shows 0 instead of dividing by it.
  void update(const subject_worker::VideoProgress& p) {
    const double rate = p.seconds > 0 ? p.done / p.seconds : 0;
    const double left = rate > 0 ? (p.total - p.done) / rate : 0;
    if (terminal_) {
      constexpr int kBar = 24;
      // 50 of 200 frames fill 24 * 50 / 200 = 6 cells and leave 18 dashes.
      const int filled = p.total > 0 ? static_cast<int>(kBar * p.done / p.total) : 0;
      std::printf("\r\033[K%s [%s%s] %lld/%lld frames  %.1f fps  %s left", name_.c_str(),
                  std::string(filled, '#').c_str(),
                  std::string(kBar - filled, '-').c_str(), static_cast<long long>(p.done),
                  static_cast<long long>(p.total), rate, clock_text(left).c_str());
      shown_ = true;
    } else {
      // The last frame gets its line even inside the five-second gap, so a log ends on the full
      // count.
      if (p.seconds < next_line_ && p.done < p.total) return;
      next_line_ = p.seconds + 5;
      std::printf("%s: %lld/%lld frames, %.1f fps, %s left\n", name_.c_str(),
                  static_cast<long long>(p.done), static_cast<long long>(p.total), rate,
                  clock_text(left).c_str());
    }
    // The terminal line has no newline, so without the flush it could stay in the buffer.
    std::fflush(stdout);
  }

  void clear() {
    if (!shown_) return;
    std::printf("\r\033[K");
    std::fflush(stdout);
    shown_ = false;
  }

 private:
  std::string name_;
  bool terminal_;
  bool shown_ = false;
  double next_line_ = 5;
};

}  // namespace

bool is_video_name(const std::string& name) {
  static const char* const kExtensions[] = {"mp4",  "m4v", "mov", "mkv",  "webm", "avi",
                                            "wmv",  "flv", "mpg", "mpeg", "ts",   "mts",
                                            "m2ts", "3gp", "ogv", "mxf",  "vob"};
  const size_t dot = name.find_last_of('.');
  // A slash after the last dot means the dot belongs to a folder, as in "a.mp4/clip", which has no
  // extension.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find_if(std::begin(kExtensions), std::end(kExtensions),
                      [&](const char* e) { return ext == e; }) != std::end(kExtensions);
}

int run_video(const VideoSettings& settings, const subject_worker::Options& options,
              const std::atomic<bool>& interrupted) {
  subject_worker::VideoOptions cut = settings.cut;
  // "frames/" and "./frames" are the folder "frames".
  if (!cut.frames_dir.empty()) cut.frames_dir = without_trailing_slashes(cut.frames_dir);
  // Refers into `cut`, so it must be bound after the slashes are stripped.
  const std::string& target = cut.frames_dir.empty() ? cut.output : cut.frames_dir;
  // The folders on the way to --frames are made before the work; the folder itself
  // is put in place at the end. A video's folder must exist, as for any one file.
  const fs::path parent = fs::path(cut.frames_dir).parent_path();
  std::error_code error;
  // create_directories returns false for a folder that already exists, so that case is tested
  // first. "out/run/frames" makes "out/run"; a bare "frames" or a video output has an empty parent
  // and makes nothing.
  if (!parent.empty() && !fs::is_directory(parent, error) &&
      !fs::create_directories(parent, error)) {
    std::fprintf(stderr, "subject-cut: %s: cannot make the folder %s (%s)\n",
                 printable(target).c_str(), printable(parent.string()).c_str(),
                 error.message().c_str());
    return 1;
  }
  // Refused before any work, as photos are: an output that exists without --force, a
  // folder of frames that holds files (never replaced), the input itself.
  struct stat st, in;
  if (::stat(target.c_str(), &st) == 0) {
    std::string why;
    // Device and inode identify the file however its path is spelled, links included. This comes
    // first, so --force cannot override it.
    if (::stat(cut.input.c_str(), &in) == 0 && in.st_dev == st.st_dev &&
        in.st_ino == st.st_ino)
      why = "is the input itself; choose another output";
    else if (cut.frames_dir.empty() && !settings.force)
      why = "already exists (--force replaces it)";
    else if (!cut.frames_dir.empty() && S_ISDIR(st.st_mode) && !fs::is_empty(target, error))
      why = "the folder is not empty (a folder of frames is never replaced)";
    if (!why.empty()) {
      std::fprintf(stderr, "subject-cut: %s: %s\n", printable(target).c_str(), why.c_str());
      return 2;
    }
  }

  FrameProgress progress(cut.input, ::isatty(STDOUT_FILENO) == 1);
  const subject_worker::VideoResult result = subject_worker::cut_video(
      cut, std::max(1, settings.jobs), options,
      [&](const subject_worker::VideoProgress& p) { progress.update(p); }, &interrupted);
  progress.clear();
  // Tested before `ok`, so an interruption is not reported as a failure; 130 is the shell's 128 +
  // SIGINT (2).
  if (result.cancelled) {
    std::fprintf(stderr, "subject-cut: interrupted\n");
    return 130;
  }
  if (!result.ok) {
    std::fprintf(stderr, "subject-cut: %s\n", printable(result.error).c_str());
    return 1;
  }
  std::printf("%s -> %s: %lld frames in %s (%.1f fps), the model on %lld\n",
              printable(cut.input).c_str(), printable(target).c_str(),
              static_cast<long long>(result.frames), clock_text(result.seconds).c_str(),
              result.seconds > 0 ? result.frames / result.seconds : 0.0,
              static_cast<long long>(result.model_frames));
  if (!result.audio_note.empty()) std::printf("note: %s\n", result.audio_note.c_str());
  return 0;
}

}  // namespace subject_cut
