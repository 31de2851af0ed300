#include "tools/video_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "tools/progress.h"
#include "tools/video.h"
#include "tools/video_cut.h"
#include "tools/worker_masker.h"

namespace subject_cut {
namespace {

// Frames done, rate and time left: redrawn in place on a terminal, otherwise one line
// every few seconds so that a log stays short.
class FrameProgress {
 public:
  FrameProgress(const std::string& name, bool terminal)
      : name_(name), terminal_(terminal) {}

  void update(const video::CutProgress& p) {
    const double rate = p.seconds > 0 ? p.done / p.seconds : 0;
    const double left = rate > 0 ? (p.total - p.done) / rate : 0;
    if (terminal_) {
      constexpr int kBar = 24;
      const int filled = p.total > 0 ? static_cast<int>(kBar * p.done / p.total) : 0;
      std::printf("\r\033[K%s [%s%s] %lld/%lld frames  %.1f fps  %s left", name_.c_str(),
                  std::string(filled, '#').c_str(),
                  std::string(kBar - filled, '-').c_str(), static_cast<long long>(p.done),
                  static_cast<long long>(p.total), rate, clock_text(left).c_str());
      shown_ = true;
    } else {
      if (p.seconds < next_line_ && p.done < p.total) return;
      next_line_ = p.seconds + 5;
      std::printf("%s: %lld/%lld frames, %.1f fps, %s left\n", name_.c_str(),
                  static_cast<long long>(p.done), static_cast<long long>(p.total), rate,
                  clock_text(left).c_str());
    }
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
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find_if(std::begin(kExtensions), std::end(kExtensions),
                      [&](const char* e) { return ext == e; }) != std::end(kExtensions);
}

int run_video(const VideoSettings& settings, const subject_worker::Options& options,
              const std::atomic<bool>& interrupted) {
  const std::string& target =
      settings.frames_dir.empty() ? settings.output : settings.frames_dir;
  struct stat st;
  if (settings.frames_dir.empty() && !settings.force &&
      ::stat(settings.output.c_str(), &st) == 0) {
    std::fprintf(stderr, "subject-cut: %s: already exists (--force replaces it)\n",
                 settings.output.c_str());
    return 1;
  }

  // One worker per masker; each client starts its worker on its first frame.
  std::vector<std::unique_ptr<subject_worker::Client>> clients;
  std::vector<std::unique_ptr<video::WorkerMasker>> maskers;
  std::vector<video::Masker*> masker_list;
  for (int i = 0; i < std::max(1, settings.jobs); ++i) {
    clients.push_back(std::make_unique<subject_worker::Client>(options));
    maskers.push_back(std::make_unique<video::WorkerMasker>(*clients.back()));
    masker_list.push_back(maskers.back().get());
  }

  video::CutOptions cut;
  cut.input = settings.input;
  cut.output = settings.output;
  cut.frames_dir = settings.frames_dir;
  cut.matte = settings.matte;
  cut.smooth = settings.smooth;
  FrameProgress progress(settings.input, ::isatty(STDOUT_FILENO) == 1);
  try {
    const video::CutResult result = video::cut_video(
        cut, masker_list, [&](const video::CutProgress& p) { progress.update(p); },
        &interrupted);
    progress.clear();
    std::printf("%s -> %s: %lld frames in %s (%.1f fps)\n", settings.input.c_str(),
                target.c_str(), static_cast<long long>(result.frames),
                clock_text(result.seconds).c_str(),
                result.seconds > 0 ? result.frames / result.seconds : 0.0);
    if (!result.audio_note.empty()) std::printf("note: %s\n", result.audio_note.c_str());
    return 0;
  } catch (const std::exception& e) {
    progress.clear();
    if (interrupted) {
      std::fprintf(stderr, "subject-cut: interrupted\n");
      return 130;
    }
    std::fprintf(stderr, "subject-cut: %s\n", e.what());
    return 1;
  }
}

}  // namespace subject_cut
