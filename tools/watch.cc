#include "tools/watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "client/file_descriptor.h"
#include "tools/photo_task.h"
#include "tools/printable.h"
#include "tools/progress.h"
#include "tools/tally.h"

namespace subject_cut {

namespace fs = std::filesystem;

namespace {

// A file's identity: device and inode.
using FileId = std::pair<dev_t, ino_t>;

// False when nothing is at `path`.
bool identify(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

// A file as it was: identity, size and time of the last change.
struct Version {
  FileId id;
  off_t size = -1;
  struct timespec changed = {0, 0};
  bool operator!=(const Version& o) const {
    return id != o.id || size != o.size || changed.tv_sec != o.changed.tv_sec ||
           changed.tv_nsec != o.changed.tv_nsec;
  }
};

Version version_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {{st.st_dev, st.st_ino}, st.st_size, st.st_mtim};
}

// Whether the file at `a` was last changed no later than the one at `b`.
bool not_newer(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return std::make_pair(sa.st_mtim.tv_sec, sa.st_mtim.tv_nsec) <=
         std::make_pair(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
}

// The files in `dir` that are not hidden, by name.
std::map<std::string, Version> versions_in(const std::string& dir) {
  std::map<std::string, Version> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name[0] == '.' || !it->is_regular_file(ignored)) continue;
    found[name] = version_of(it->path().string());
  }
  return found;
}

// One watch's state: what it wrote, what it has seen and what it counted.
class Watcher {
 public:
  Watcher(const Arguments& args, const subject_worker::Options& options, std::string dir,
          std::string out, const std::atomic<bool>& interrupted)
      : settings_(args.settings),
        dir_(std::move(dir)),
        out_(std::move(out)),
        interrupted_(interrupted),
        client_(options),
        progress_(0, false, stdout, stderr),
        seen_(versions_in(dir_)) {
    job_.look = args.look;  // its format from --format
    FileId watched_id, out_id;
    out_is_watched_ =
        identify(dir_, &watched_id) && identify(out_, &out_id) && watched_id == out_id;
  }

  // The file `name` in the folder: cut, refused, skipped, or left alone when hidden or
  // written by this watch.
  void take(const std::string& name) {
    if (name[0] == '.') return;
    const std::string input = dir_ + "/" + name;
    seen_[name] = version_of(input);
    if (!is_picture_name(name)) {
      ++tally_.skipped;
      progress_.note("skipped (not a picture): " + input);
      return;
    }
    FileId input_id;
    if (identify(input, &input_id) && written_.count(input_id) > 0) return;
    const std::string output =
        out_ + "/" +
        fs::path(name).replace_extension(extension_of(job_.look.format)).string();
    if (refused(input, input_id, output)) return;
    progress_.started(input);
    Outcome o = run_task_safely(client_, {Kind::kPhoto, input, output}, job_);
    if (interrupted_) return;
    tally_.count(o.status);
    FileId output_id;
    if (o.status == Status::kDone && identify(output, &output_id))
      written_.insert(output_id);
    if (o.status == Status::kDone)
      progress_.succeeded(input + " -> " + output + " (" + size_text(o) + ")");
    else if (o.status == Status::kNoSubject)
      progress_.no_subject(input + ": no subject found, nothing written");
    else
      progress_.failed(input, o.reason);
  }

  // After the kernel dropped events: every file new or changed since it was seen.
  void look_through() {
    progress_.message(stderr, "subject-cut: " + dir_ +
                                  ": more changes at once than could be followed; "
                                  "looking through the folder for what was missed");
    for (const auto& [name, version] : versions_in(dir_)) {
      if (interrupted_) break;
      auto known = seen_.find(name);
      if (known == seen_.end() || known->second != version) take(name);
    }
  }

  // The summary; `gone` when the folder went away.
  int finish(bool gone) {
    const char* what = settings_.mask ? "masked" : "cut out";
    if (gone) {
      progress_.message(stderr, "subject-cut: " + dir_ +
                                    ": the watched folder is gone (deleted, moved or "
                                    "unmounted); the watch ends");
    }
    std::printf("%s\n",
                summary(tally_, what, progress_.elapsed_seconds(), !gone, false).c_str());
    return gone ? 1 : 130;
  }

 private:
  // Whether `output` may not be made, counted and said so. With -o naming the watched
  // folder (or a link to it) every output lands among the inputs: a picture that this
  // watch did not write is never replaced, and the input itself never, anywhere. An
  // output older than its input is replaced without --force; one newer is kept as
  // outside a watch.
  bool refused(const std::string& input, const FileId& input_id,
               const std::string& output) {
    FileId output_id;
    const bool there = identify(output, &output_id);
    if (there && written_.count(output_id) == 0 &&
        (output_id == input_id || (out_is_watched_ && settings_.force))) {
      ++tally_.failed;
      progress_.failed(input,
                       output_id == input_id
                           ? "the output would replace the input; choose another -o"
                           : output +
                                 " is a picture in the watched folder; "
                                 "choose another -o");
      return true;
    }
    if (!there || settings_.force) return false;
    // A name written again is a new picture: the output made from the old one is
    // replaced (in the watched folder only an output this watch wrote).
    if (not_newer(output, input) &&
        (!out_is_watched_ || written_.count(output_id) > 0))
      return false;
    if (settings_.skip_existing) {
      ++tally_.already_done;
    } else {
      ++tally_.failed;
      progress_.failed(input,
                       output + " exists; --force replaces it, --skip-existing keeps it");
    }
    return true;
  }

  const Settings& settings_;
  const std::string dir_, out_;
  const std::atomic<bool>& interrupted_;
  Job job_;
  subject_worker::Client client_;
  Progress progress_;
  Tally tally_;
  bool out_is_watched_ = false;
  std::set<FileId> written_;  // outputs of this watch, never taken as inputs
  // What each name was when last looked at, so that a look through the folder takes
  // only what is new.
  std::map<std::string, Version> seen_;
};

// Follows the events on `fd` until `interrupted` turns true (false) or the folder goes
// away (true).
bool follow(int fd, Watcher& watcher, const std::atomic<bool>& interrupted) {
  alignas(struct inotify_event) char
      buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  while (!interrupted) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 250) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (char* at = buffer; n > 0 && at < buffer + n && !interrupted;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))
        return true;
      if (event->mask & IN_Q_OVERFLOW) {
        watcher.look_through();
      } else if (event->len > 0 && !(event->mask & IN_ISDIR)) {
        watcher.take(event->name);
      }
    }
  }
  return false;
}

}  // namespace

int run_watch(const Arguments& args, const subject_worker::Options& options,
              const std::atomic<bool>& interrupted) {
  const std::string dir = without_trailing_slashes(args.watch);
  if (args.settings.output.empty() || args.settings.output == "-")
    usage_error("--watch needs an output folder: -o FOLDER");
  if (!args.settings.inputs.empty() || !args.settings.frame.empty())
    usage_error("--watch takes no other inputs");
  if (args.settings.force && args.settings.skip_existing)
    usage_error("--force replaces outputs, --skip-existing keeps them: not both");
  const std::string out = without_trailing_slashes(args.settings.output);
  // IN_ONLYDIR: a file given as the folder is refused instead of watched for nothing.
  // The *_SELF events and IN_IGNORED tell that the folder is gone.
  subject_worker::FileDescriptor fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd || ::inotify_add_watch(fd.get(), dir.c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) < 0) {
    std::fprintf(stderr, "subject-cut: %s: cannot watch (%s)\n", printable(dir).c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::error_code error;
  fs::create_directories(out, error);
  if (!fs::is_directory(out, error)) {
    std::fprintf(stderr, "subject-cut: %s: cannot make the folder (%s)\n",
                 printable(out).c_str(), error.message().c_str());
    return 1;
  }
  Watcher watcher(args, options, dir, out, interrupted);
  std::printf("Watching %s; cut-outs go to %s. Ctrl-C ends.\n", printable(dir).c_str(),
              printable(out).c_str());
  std::fflush(stdout);
  const bool gone = follow(fd.get(), watcher, interrupted);
  fd.reset();
  return watcher.finish(gone);
}

}  // namespace subject_cut
