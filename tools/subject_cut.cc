// subject-cut: cuts the subject out of photos from a shell, through subject-worker.

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/staged_output.h"
#include "subject_worker/client.h"
#include "tools/cut_plan.h"
#include "tools/output_file.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/video_command.h"

namespace subject_cut {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = R"(Usage: subject-cut [OPTIONS] PICTURE|FOLDER... -o OUTPUT
       subject-cut [OPTIONS] VIDEO -o OUTPUT.mkv|.mp4|.webm
       subject-cut [OPTIONS] VIDEO --frames FOLDER
       subject-cut [OPTIONS] --watch FOLDER -o OUTPUT_FOLDER
       subject-cut --frame FRAME --size WxH -o MASK

Cuts the subject out of each photo; the background becomes transparent, or a colour
with --bg. Photos: JPEG, PNG, WebP, GIF, TIFF, HEIC/HEIF and AVIF.

  subject-cut photo.jpg -o photo.png      one photo
  subject-cut photo.jpg -o photo.webp     lossless WebP with transparency
  subject-cut photo.jpg --bg white -o photo.jpg   over white, as a JPEG
  subject-cut photos/ -o cutouts/         a folder, recursively; cutouts/ keeps the
                                          folder's relative paths, every output NAME.png
  subject-cut a.jpg b.heic -o cutouts/    several photos into one folder
  subject-cut - -o - < in.jpg > out.png   standard input to standard output

The output's extension gives its format: .png (or none), .webp, or .jpg/.jpeg (which
needs --bg, having no transparency). For a folder, --format picks it.

A video (one local file: MP4, MOV, MKV, WebM, AVI, MPEG-TS/PS, FLV, Ogg, WMV, Y4M...;
no playlists or URLs; frames up to 8192x8192) is masked frame by frame; the output
keeps its frames, their times, and its audio:
  subject-cut clip.mp4 -o matte.mkv       a greyscale matte, lossless (FFV1)
  subject-cut clip.mp4 -o matte.mp4       a greyscale matte, H.264
  subject-cut clip.mp4 -o cutout.webm     the subject over a transparent background
                                          (VP9 with alpha; --matte for a matte)
  subject-cut clip.mp4 --bg green -o s.mp4  the subject over a colour (also .mkv, .webm)
  subject-cut clip.mp4 --frames cutouts/  one cut-out PNG per frame (folder created)

Options:
  -o, --output PATH  the file to write, or the folder for several photos (created if
                     it does not exist); - writes one photo to standard output
  -m, --mask         write the mask instead of the cut-out: greyscale, white for the
                     subject and black for the background
  -f, --force        replace outputs that already exist (an input is never replaced)
  -s, --skip-existing  leave outputs that already exist and count them as done, so
                     that a rerun resumes where the last one stopped
      --bg COLOR     put the subject over COLOR (#rrggbb, #rgb, white, black, grey,
                     red, green, blue...) instead of transparency
      --format FMT   png, webp or jpg: the format of the outputs in a folder, or of -o -
      --mask-threshold T  a harder mask: alpha up to T becomes 0, from 255-T on 255,
                     linear between (1..127; default 0, the model's mask as it is)
      --mask-feather PX  a softer edge: the mask blurred inward over about PX pixels
  -j, --jobs N       run N workers side by side (default: one per two processor cores)
      --watch DIR    cut every picture written into DIR (not its subfolders) into the
                     -o folder, until interrupted
      --frame FILE   a raw video frame, 4 bytes a pixel in B, G, R, A order, rows packed;
                     writes its mask as raw bytes, one a pixel (0 background .. 255 subject)
      --size WxH     the frame's width and height in pixels, for example 1280x720
      --worker PATH  the subject-worker to run (default: the one installed with it)
      --frames DIR   for a video: one cut-out PNG per frame in DIR (new or empty)
      --matte        for a video: a greyscale matte also in .webm
      --smooth       for a video: steadier masks; the camera's motion is followed and
                     each pixel takes the middle of its values in three frames
  -h, --help         show this help
  -V, --version      show the version

Outputs are checked before any work starts. In folders, files whose names do not end
in a picture extension are skipped with a note. On a terminal a progress bar is shown;
otherwise one line per file. Errors go to stderr, each naming its file. A summary ends
the run, also an interrupted one.

Exit status:
  0  every photo was cut out (or was already done, with --skip-existing)
  1  at least one photo failed or had no subject. A photo in which no subject is
     found counts as not done: nothing is written for it. (A frame with no subject
     is done: its mask is all zeros.)
  2  the command line was wrong
  130 interrupted (Ctrl-C); the summary so far is printed
)";

std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted = true; }

enum class Status { kDone, kNoSubject, kFailed };

struct Outcome {
  Status status = Status::kFailed;
  std::string reason;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Where standard input and output go through files: a private folder (mode 0700)
// holding the copy of stdin and the output for stdout, removed at the end.
class Scratch {
 public:
  Scratch() = default;
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The folder, made on first use; "" with `error` set when it cannot be made.
  const std::string& path(std::string* error) {
    if (path_.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string pattern =
          std::string(base && *base ? base : "/tmp") + "/subject-cut-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a temporary folder in " + pattern + ": " +
                 std::strerror(errno);
      } else {
        path_ = pattern;
      }
    }
    return path_;
  }

 private:
  std::string path_;
};

// Copies all of `from` (a descriptor) to the file `to`, or all of the file `from_path`
// to the descriptor `to_fd`. Returns "" or what went wrong.
std::string copy_fd_to_file(int from, const std::string& to) {
  std::FILE* out = std::fopen(to.c_str(), "wbe");
  if (out == nullptr) return to + ": " + std::strerror(errno);
  char buffer[1 << 16];
  std::string error;
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("standard input: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buffer, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      error = to + ": " + std::strerror(errno);
      break;
    }
  }
  if (std::fclose(out) != 0 && error.empty()) error = to + ": " + std::strerror(errno);
  return error;
}

std::string copy_file_to_fd(const std::string& from, int to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return from + ": " + std::strerror(errno);
  char buffer[1 << 16];
  std::string error;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(to, buffer + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = std::string("standard output: ") + std::strerror(errno);
        ::close(in);
        return error;
      }
      at += w;
    }
  }
  ::close(in);
  return error;
}

struct Job {
  Look look;
  std::int64_t frame_width = 0;
  std::int64_t frame_height = 0;
  std::string stdin_copy;  // where "-" as the input was copied
  std::string scratch;     // the private folder, for "-o -"
};

Outcome run_task(subject_worker::Client& client, const Task& task, const Job& job) {
  Outcome outcome;
  const std::string source = task.input == "-" ? job.stdin_copy : task.input;
  const std::string target =
      task.output == "-" ? job.scratch + "/stdout." + extension_of(job.look.format)
                         : task.output;
  std::error_code error;
  fs::path parent = fs::path(target).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, error)) {
    error.clear();
    fs::create_directories(parent, error);
    if (error) {
      outcome.reason =
          "cannot make the folder " + parent.string() + ": " + error.message();
      return outcome;
    }
  }

  subject_worker::Result result;
  if (task.kind == Kind::kFrame) {
    // The worker writes a mask in place, so it writes to a file beside the output,
    // which takes the output's place only once it is whole.
    try {
      subject_worker::StagedOutput mask(target);
      result = client.mask(source, mask.path(), job.frame_width, job.frame_height);
      result.error = mask.naming_target(result.error);
      if (result.ok) mask.commit();
    } catch (const subject_worker::StagedOutput::Failure& e) {
      result.ok = false;
      result.error = e.what();
    }
    outcome.width = job.frame_width;
    outcome.height = job.frame_height;
  } else if (!job.look.is_workers_own()) {
    // The worker's cut-out goes to a file beside the output, which is removed again.
    try {
      subject_worker::StagedOutput cutout(target);
      result = client.cut(source, cutout.path());
      result.error = cutout.naming_target(result.error);
      if (result.ok) {
        subject_worker::StagedOutput staged(target);
        // Errors name the output, not the working files beside it.
        std::string failed = staged.naming_target(
            cutout.naming_target(write_output(cutout.path(), staged.path(), job.look)));
        if (failed.empty()) staged.commit();
        if (!failed.empty()) {
          result.ok = false;
          result.error = failed;
        }
      }
    } catch (const subject_worker::StagedOutput::Failure& e) {
      outcome.reason = e.what();
      return outcome;
    }
  } else {
    result = client.cut(source, target);
  }

  if (result.ok && task.output == "-") {
    std::string failed = copy_file_to_fd(target, STDOUT_FILENO);
    if (!failed.empty()) {
      result.ok = false;
      result.error = failed;
    }
  }
  if (result.ok) {
    outcome.status = Status::kDone;
    if (task.kind == Kind::kPhoto) {
      outcome.width = result.width;
      outcome.height = result.height;
    }
  } else if (result.no_subject()) {
    outcome.status = Status::kNoSubject;
  } else {
    outcome.reason = result.error;
  }
  return outcome;
}

// run_task, with what it cannot foresee (out of memory, a system error) as that task's
// failure: the run goes on and prints its summary.
Outcome run_task_safely(subject_worker::Client& client, const Task& task, const Job& job) {
  try {
    return run_task(client, task, job);
  } catch (const std::exception& e) {
    Outcome outcome;
    outcome.reason = e.what();
    return outcome;
  }
}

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
  void set_running(int n) { running_ = n; }
  // Waits a little for news; returns the events and whether every thread has ended.
  bool take(std::deque<Event>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(250),
                      [&] { return !events_.empty() || running_ == 0; });
    out.swap(events_);
    return running_ == 0 && out.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  int running_ = 0;
};

struct Arguments {
  Settings settings;
  int jobs = 0;
  std::string worker;
  std::string watch;  // --watch
  Look look;
  VideoSettings video;  // --frames, --matte, --smooth
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "subject-cut: %s\nTry 'subject-cut --help'.\n",
               printable(message).c_str());
  std::exit(2);
}

// `what`: "a number of workers", "a threshold" ...
int number(const char* option, const char* what, const char* text, int low, int high) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < low || n > high)
    usage_error(std::string(option) + " wants " + what + " from " + std::to_string(low) +
                " to " + std::to_string(high) + ", not '" + text + "'");
  return static_cast<int>(n);
}

Arguments parse(int argc, char** argv) {
  enum {
    kFrame = 256, kSize, kWorker, kFrames, kMatte, kSmooth, kBackground, kFormat,
    kThreshold, kFeather, kWatch
  };
  static const option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                                    {"mask", no_argument, nullptr, 'm'},
                                    {"force", no_argument, nullptr, 'f'},
                                    {"skip-existing", no_argument, nullptr, 's'},
                                    {"jobs", required_argument, nullptr, 'j'},
                                    {"bg", required_argument, nullptr, kBackground},
                                    {"format", required_argument, nullptr, kFormat},
                                    {"mask-threshold", required_argument, nullptr,
                                     kThreshold},
                                    {"mask-feather", required_argument, nullptr, kFeather},
                                    {"watch", required_argument, nullptr, kWatch},
                                    {"frame", required_argument, nullptr, kFrame},
                                    {"size", required_argument, nullptr, kSize},
                                    {"worker", required_argument, nullptr, kWorker},
                                    {"frames", required_argument, nullptr, kFrames},
                                    {"matte", no_argument, nullptr, kMatte},
                                    {"smooth", no_argument, nullptr, kSmooth},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  Arguments args;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:mfsj:hV", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        args.settings.output = optarg;
        break;
      case 'm':
        args.settings.mask = true;
        break;
      case 'f':
        args.settings.force = true;
        break;
      case 's':
        args.settings.skip_existing = true;
        break;
      case 'j':
        args.jobs = number("-j", "a number of workers", optarg, 1, 64);
        break;
      case kBackground:
        try {
          args.look.background = parse_colour(optarg);
        } catch (const UsageError& e) {
          usage_error(e.what());
        }
        args.settings.background = true;
        break;
      case kFormat:
        args.settings.format = optarg;
        if (args.settings.format == "jpeg") args.settings.format = "jpg";
        break;
      case kThreshold:
        args.look.refine.threshold = number("--mask-threshold", "a level", optarg, 0, 127);
        break;
      case kFeather:
        args.look.refine.feather = number("--mask-feather", "a number of pixels", optarg, 0, 1000);
        break;
      case kWatch:
        args.watch = optarg;
        break;
      case kFrame:
        args.settings.frame = optarg;
        break;
      case kSize:
        try {
          parse_size(optarg, &args.settings.frame_width, &args.settings.frame_height);
        } catch (const UsageError& e) {
          usage_error(e.what());
        }
        break;
      case kWorker:
        args.worker = optarg;
        break;
      case kFrames:
        args.video.cut.frames_dir = optarg;
        break;
      case kMatte:
        args.video.cut.matte = true;
        break;
      case kSmooth:
        args.video.cut.smooth = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      case 'V':
        std::printf("subject-cut %s\n", SW_VERSION);
        std::exit(0);
      case ':':
        usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) args.settings.inputs.push_back(argv[i]);
  args.look.mask = args.settings.mask;
  return args;
}

bool is_video_command(const Arguments& args) {
  const std::vector<std::string>& inputs = args.settings.inputs;
  return !args.video.cut.frames_dir.empty() ||
         (inputs.size() == 1 && is_video_name(inputs[0]) && args.settings.frame.empty());
}

// A video is cut on its own: several inputs among which a video would be taken for
// photos into a folder. Exits with status 2 before any work.
void refuse_mixed_videos(const Arguments& args) {
  const std::vector<std::string>& inputs = args.settings.inputs;
  if (inputs.size() < 2 || !args.settings.frame.empty()) return;
  for (const std::string& input : inputs) {
    if (is_video_name(input))
      usage_error("one video at a time, and no other input with it: " + input);
  }
}

// The video form of the command line, checked; exits with status 2 when it is wrong.
VideoSettings video_settings(const Arguments& args) {
  const Settings& s = args.settings;
  VideoSettings video = args.video;
  if (s.inputs.size() != 1) usage_error("one video at a time");
  if (s.mask)
    usage_error("--mask is for photos; a video gets a matte from -o NAME.mkv or .mp4");
  if (!s.frame.empty()) usage_error("--frame is for raw frames, not with a video");
  if (video.cut.frames_dir.empty() == s.output.empty())
    usage_error("name the output video with -o, or a folder for frames with --frames");
  if (s.skip_existing) usage_error("--skip-existing is for photos");
  if (!s.format.empty()) usage_error("--format is for photos; a video's name gives its format");
  if (s.inputs[0] == "-" || s.output == "-")
    usage_error("a video is read from a file and written to one, not through a pipe");
  if (args.look.background >= 0 && video.cut.matte)
    usage_error("--bg fills the background of a colour video; a matte has none");
  video.cut.input = s.inputs[0];
  video.cut.output = s.output;
  video.cut.mask_threshold = args.look.refine.threshold;
  video.cut.mask_feather = args.look.refine.feather;
  video.cut.background = args.look.background;
  video.force = s.force;
  video.jobs = args.jobs;
  return video;
}

std::string size_text(const Outcome& o) {
  return std::to_string(o.width) + "x" + std::to_string(o.height);
}

// What a run did, for its summary line.
struct Tally {
  size_t done = 0;
  size_t already_done = 0;
  size_t no_subject = 0;
  size_t failed = 0;
  size_t skipped = 0;      // not pictures
  size_t not_started = 0;  // when interrupted

  void count(Status status) {
    if (status == Status::kDone) ++done;
    if (status == Status::kNoSubject) ++no_subject;
    if (status == Status::kFailed) ++failed;
  }
};

// "3 cut out, 2 already done, 1 with no subject, 0 failed in 0:04."
std::string summary(const Tally& t, const char* what, double seconds, bool interrupted) {
  std::string line = interrupted ? "Interrupted: " : "";
  line += std::to_string(t.done) + " " + what;
  if (t.already_done > 0) line += ", " + std::to_string(t.already_done) + " already done";
  line += ", " + std::to_string(t.no_subject) + " with no subject, " +
          std::to_string(t.failed) + " failed";
  if (t.skipped > 0) line += ", " + std::to_string(t.skipped) + " skipped (not pictures)";
  if (interrupted) line += ", " + std::to_string(t.not_started) + " not done";
  line += " in " + clock_text(seconds) + ".";
  if (interrupted) line += " Run again with --skip-existing to go on.";
  return line;
}

// --watch DIR: every picture closed after writing in DIR, or moved into it, is cut
// into the -o folder, one at a time, until interrupted.
int run_watch(const Arguments& args, const subject_worker::Options& options) {
  const std::string dir = without_trailing_slashes(args.watch);
  if (args.settings.output.empty() || args.settings.output == "-")
    usage_error("--watch needs an output folder: -o FOLDER");
  if (!args.settings.inputs.empty() || !args.settings.frame.empty())
    usage_error("--watch takes no other inputs");
  if (args.settings.force && args.settings.skip_existing)
    usage_error("--force replaces outputs, --skip-existing keeps them: not both");
  Job job;
  job.look = args.look;  // its format from --format
  const std::string out = without_trailing_slashes(args.settings.output);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::fprintf(stderr, "subject-cut: %s: cannot watch (%s)\n", printable(dir).c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  std::error_code error;
  fs::create_directories(out, error);
  if (!fs::is_directory(out, error)) {
    std::fprintf(stderr, "subject-cut: %s: cannot make the folder (%s)\n",
                 printable(out).c_str(),
                 error.message().c_str());
    ::close(fd);
    return 1;
  }
  std::printf("Watching %s; cut-outs go to %s. Ctrl-C ends.\n", dir.c_str(), out.c_str());
  std::fflush(stdout);
  subject_worker::Client client(options);
  Progress progress(0, false, stdout, stderr);
  Tally tally;
  alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  while (!interrupted) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 250);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (char* at = buffer; n > 0 && at < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->len == 0 || (event->mask & IN_ISDIR) || interrupted) continue;
      const std::string name = event->name;
      if (name[0] == '.') continue;
      const std::string input = dir + "/" + name;
      if (!is_picture_name(name)) {
        ++tally.skipped;
        progress.note("skipped (not a picture): " + input);
        continue;
      }
      const std::string output =
          out + "/" + fs::path(name).replace_extension(extension_of(job.look.format)).string();
      std::error_code missing;
      if (fs::exists(output, missing) && !args.settings.force) {
        if (args.settings.skip_existing) {
          ++tally.already_done;
        } else {
          ++tally.failed;
          progress.failed(input, output + " exists; --force replaces it, --skip-existing keeps it");
        }
        continue;
      }
      progress.started(input);
      Outcome o = run_task_safely(client, {Kind::kPhoto, input, output}, job);
      if (interrupted) break;
      tally.count(o.status);
      if (o.status == Status::kDone)
        progress.succeeded(input + " -> " + output + " (" + size_text(o) + ")");
      else if (o.status == Status::kNoSubject)
        progress.no_subject(input + ": no subject found, nothing written");
      else
        progress.failed(input, o.reason);
    }
  }
  ::close(fd);
  std::printf("%s\n", summary(tally, args.settings.mask ? "masked" : "cut out",
                              progress.elapsed_seconds(), true).c_str());
  return 130;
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
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  if (watch) return run_watch(args, options);
  if (video) {
    if (video_job.jobs == 0)
      video_job.jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
    return run_video(video_job, options, interrupted);
  }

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
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(jobs), tasks.size()));

  Board board;
  board.set_running(jobs);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < jobs; ++t) {
    threads.emplace_back([&] {
      subject_worker::Client client(options);
      for (;;) {
        size_t i = next++;
        if (i >= tasks.size() || interrupted) break;
        board.post({false, i, {}});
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
  tally.not_started = tasks.size() - finished;
  std::fprintf(report, "%s\n",
               summary(tally, what, progress.elapsed_seconds(), interrupted).c_str());
  std::fflush(report);
  if (interrupted) return 130;
  return tally.failed == 0 && tally.no_subject == 0 ? 0 : 1;
}
