// subject-cut: cuts the subject out of photos from a shell, through subject-worker.

#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "tools/mask_output.h"
#include "tools/progress.h"
#include "tools/video_command.h"

namespace subject_cut {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] = R"(Usage: subject-cut [OPTIONS] PICTURE|FOLDER... -o OUTPUT
       subject-cut [OPTIONS] VIDEO -o OUTPUT.mkv|.mp4|.webm
       subject-cut [OPTIONS] VIDEO --frames FOLDER
       subject-cut --frame FRAME --size WxH -o MASK

Cuts the subject out of each photo into a PNG of the same size whose background is
transparent. Photos: JPEG, PNG, WebP, GIF, TIFF, HEIC/HEIF and AVIF.

  subject-cut photo.jpg -o photo.png      one photo
  subject-cut photos/ -o cutouts/         a folder, recursively; cutouts/ keeps the
                                          folder's relative paths, every output NAME.png
  subject-cut a.jpg b.heic -o cutouts/    several photos into one folder

A video (MP4, MOV, MKV, WebM, AVI and the other files FFmpeg reads) is masked frame
by frame; the output keeps its frames, their times, and its audio where the output
file can hold it:
  subject-cut clip.mp4 -o matte.mkv       a greyscale matte, lossless (FFV1)
  subject-cut clip.mp4 -o matte.mp4       a greyscale matte, H.264
  subject-cut clip.mp4 -o cutout.webm     the subject over a transparent background
                                          (VP9 with alpha; --matte for a matte)
  subject-cut clip.mp4 --frames cutouts/  one cut-out PNG per frame

Options:
  -o, --output PATH  the PNG to write, or the folder for several photos (created if
                     it does not exist)
  -m, --mask         write the mask instead of the cut-out: a greyscale PNG, white for
                     the subject and black for the background
  -f, --force        replace outputs that already exist (an input is never replaced)
  -j, --jobs N       run N workers side by side (default: one per two processor cores)
      --frame FILE   a raw video frame, 4 bytes a pixel in B, G, R, A order, rows packed;
                     writes its mask as raw bytes, one a pixel (0 background .. 255 subject)
      --size WxH     the frame's width and height in pixels, for example 1280x720
      --worker PATH  the subject-worker to run (default: the one beside subject-cut)
      --frames DIR   for a video: one cut-out PNG per frame in DIR (new or empty)
      --matte        for a video: a greyscale matte also in .webm
      --smooth       for a video: steadier masks; the camera's motion is followed and
                     each pixel takes the middle of its values in three frames
  -h, --help         show this help
  -V, --version      show the version

In folders, files whose names do not end in a picture extension are skipped with a
note. On a terminal a progress bar is shown; otherwise one line per file. Errors go
to stderr, each naming its file. A summary ends the run.

Exit status:
  0  every photo was cut out
  1  at least one photo failed or had no subject. A photo in which no subject is
     found counts as not done: nothing is written for it, and it is listed in the
     summary. (A frame with no subject is done: its mask is all zeros.)
  2  the command line was wrong
  130 interrupted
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

// The worker's message about a file it wrote under a temporary name, naming the
// user's output instead.
std::string named_as(std::string message, const std::string& temporary,
                     const std::string& output) {
  for (size_t at = message.find(temporary); at != std::string::npos;
       at = message.find(temporary, at + output.size())) {
    message.replace(at, temporary.size(), output);
  }
  return message;
}

Outcome run_task(subject_worker::Client& client, const Task& task, bool mask_png,
                 std::int64_t frame_width, std::int64_t frame_height) {
  Outcome outcome;
  std::error_code error;
  fs::path parent = fs::path(task.output).parent_path();
  if (!parent.empty() && !fs::is_directory(parent)) {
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
    std::unique_ptr<subject_worker::StagedOutput> mask;
    try {
      mask = std::make_unique<subject_worker::StagedOutput>(task.output);
    } catch (const subject_worker::StagedOutput::Failure& e) {
      outcome.reason = e.what();
      return outcome;
    }
    result = client.mask(task.input, mask->path(), frame_width, frame_height);
    if (result.ok) {
      try {
        mask->commit();
      } catch (const subject_worker::StagedOutput::Failure& e) {
        result.ok = false;
        result.error = e.what();
      }
    } else {
      result.error = named_as(result.error, mask->path(), task.output);
    }
    outcome.width = frame_width;
    outcome.height = frame_height;
  } else if (mask_png) {
    // The worker's cut-out goes to a file beside the output, which is removed again.
    std::unique_ptr<subject_worker::StagedOutput> cutout;
    try {
      cutout = std::make_unique<subject_worker::StagedOutput>(task.output);
    } catch (const subject_worker::StagedOutput::Failure& e) {
      outcome.reason = e.what();
      return outcome;
    }
    result = client.cut(task.input, cutout->path());
    if (!result.ok) result.error = named_as(result.error, cutout->path(), task.output);
    if (result.ok) {
      std::string failed = write_mask_png(cutout->path(), task.output);
      if (!failed.empty()) {
        result.ok = false;
        result.error = failed;
      }
    }
  } else {
    result = client.cut(task.input, task.output);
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
  VideoSettings video;  // --frames, --matte, --smooth
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "subject-cut: %s\nTry 'subject-cut --help'.\n", message.c_str());
  std::exit(2);
}

Arguments parse(int argc, char** argv) {
  enum { kFrame = 256, kSize, kWorker, kFrames, kMatte, kSmooth };
  static const option kOptions[] = {{"output", required_argument, nullptr, 'o'},
                                    {"mask", no_argument, nullptr, 'm'},
                                    {"force", no_argument, nullptr, 'f'},
                                    {"jobs", required_argument, nullptr, 'j'},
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
  while ((c = getopt_long(argc, argv, ":o:mfj:hV", kOptions, nullptr)) != -1) {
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
      case 'j': {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || n < 1 || n > 64)
          usage_error(std::string("-j wants a number of workers from 1 to 64, not '") +
                      optarg + "'");
        args.jobs = static_cast<int>(n);
        break;
      }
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
  return args;
}

bool is_video_command(const Arguments& args) {
  const std::vector<std::string>& inputs = args.settings.inputs;
  return !args.video.cut.frames_dir.empty() ||
         (inputs.size() == 1 && is_video_name(inputs[0]) && args.settings.frame.empty());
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
  video.cut.input = s.inputs[0];
  video.cut.output = s.output;
  video.force = s.force;
  video.jobs = args.jobs;
  return video;
}

std::string size_text(const Outcome& o) {
  return std::to_string(o.width) + "x" + std::to_string(o.height);
}

}  // namespace
}  // namespace subject_cut

int main(int argc, char** argv) {
  using namespace subject_cut;
  Arguments args = parse(argc, argv);
  const bool video = is_video_command(args);
  VideoSettings video_job;
  if (video) video_job = video_settings(args);
  Plan plan;
  try {
    if (!video) plan = make_plan(args.settings);
  } catch (const UsageError& e) {
    usage_error(e.what());
  }
  if (args.settings.mask && !start_imaging(argv[0])) {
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

  if (video) {
    if (video_job.jobs == 0)
      video_job.jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
    return run_video(video_job, options, interrupted);
  }

  const std::vector<Task>& tasks = plan.tasks;
  Progress progress(tasks.size(), ::isatty(STDOUT_FILENO) == 1, stdout, stderr);
  for (const std::string& skipped : plan.skipped)
    progress.note("skipped (not a picture): " + skipped);
  for (const Refusal& r : plan.refused)
    std::fprintf(stderr, "subject-cut: %s: %s\n", r.input.c_str(), r.reason.c_str());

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
        board.post({true, i,
                    run_task(client, tasks[i], args.settings.mask,
                             args.settings.frame_width, args.settings.frame_height)});
      }
      board.thread_ended();
    });
  }

  size_t done = 0;
  std::vector<size_t> no_subject, failed;
  std::vector<std::string> reasons(tasks.size());
  std::deque<Event> events;
  for (;;) {
    bool over = board.take(events);
    for (Event& e : events) {
      const Task& task = tasks[e.task];
      if (!e.finished) {
        progress.started(task.input);
        continue;
      }
      if (interrupted) continue;  // the workers got the interrupt too
      switch (e.outcome.status) {
        case Status::kDone:
          ++done;
          progress.succeeded(task.input + " -> " + task.output + " (" +
                             size_text(e.outcome) + ")");
          break;
        case Status::kNoSubject:
          no_subject.push_back(e.task);
          progress.no_subject(task.input + ": no subject found, nothing written");
          break;
        case Status::kFailed:
          failed.push_back(e.task);
          reasons[e.task] = e.outcome.reason;
          progress.failed(task.input, e.outcome.reason);
          break;
      }
    }
    events.clear();
    if (over) break;
    progress.tick();
  }
  for (std::thread& t : threads) t.join();
  progress.finish();
  if (interrupted) {
    std::fprintf(stderr, "subject-cut: interrupted\n");
    return 130;
  }

  const char* what = args.settings.frame.empty() ? "cut out" : "masked";
  if (args.settings.mask) what = "masked";
  std::printf("%zu %s, %zu with no subject, %zu failed", done, what, no_subject.size(),
              failed.size() + plan.refused.size());
  if (!plan.skipped.empty())
    std::printf(", %zu skipped (not pictures)", plan.skipped.size());
  std::printf(" in %s.\n", clock_text(progress.elapsed_seconds()).c_str());
  for (size_t i : no_subject) std::printf("  no subject: %s\n", tasks[i].input.c_str());
  std::fflush(stdout);
  if (!failed.empty() || !plan.refused.empty()) {
    std::fprintf(stderr, "Failed:\n");
    for (const Refusal& r : plan.refused)
      std::fprintf(stderr, "  %s: %s\n", r.input.c_str(), r.reason.c_str());
    for (size_t i : failed)
      std::fprintf(stderr, "  %s: %s\n", tasks[i].input.c_str(), reasons[i].c_str());
  }
  return failed.empty() && no_subject.empty() && plan.refused.empty() ? 0 : 1;
}
