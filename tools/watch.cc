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
  Job job;
  job.look = args.look;  // its format from --format
  const std::string out = without_trailing_slashes(args.settings.output);
  // IN_ONLYDIR: a file given as the folder is refused instead of watched for nothing.
  // The *_SELF events and IN_IGNORED tell that the folder is gone.
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0 || ::inotify_add_watch(fd, dir.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT) < 0) {
    std::fprintf(stderr, "subject-cut: %s: cannot watch (%s)\n", printable(dir).c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  std::error_code error;
  fs::create_directories(out, error);
  if (!fs::is_directory(out, error)) {
    std::fprintf(stderr, "subject-cut: %s: cannot make the folder (%s)\n",
                 printable(out).c_str(), error.message().c_str());
    ::close(fd);
    return 1;
  }
  // With -o naming the watched folder (or a link to it), every output lands among the
  // inputs: those written here are known by their identity and never cut again, and
  // a picture someone else put there is never replaced.
  FileId watched_id, out_id;
  const bool out_is_watched =
      identify(dir, &watched_id) && identify(out, &out_id) && watched_id == out_id;
  std::set<FileId> written;
  // What each name was when last looked at, so that a look through the folder after
  // the event queue overflowed takes only what is new.
  std::map<std::string, Version> seen = versions_in(dir);
  std::printf("Watching %s; cut-outs go to %s. Ctrl-C ends.\n", printable(dir).c_str(),
              printable(out).c_str());
  std::fflush(stdout);
  subject_worker::Client client(options);
  Progress progress(0, false, stdout, stderr);
  Tally tally;

  auto take = [&](const std::string& name) {
    if (name[0] == '.') return;
    const std::string input = dir + "/" + name;
    seen[name] = version_of(input);
    if (!is_picture_name(name)) {
      ++tally.skipped;
      progress.note("skipped (not a picture): " + input);
      return;
    }
    FileId input_id, output_id;
    if (identify(input, &input_id) && written.count(input_id) > 0) return;
    const std::string output =
        out + "/" +
        fs::path(name).replace_extension(extension_of(job.look.format)).string();
    const bool output_there = identify(output, &output_id);
    if (output_there && written.count(output_id) == 0 &&
        (output_id == input_id || (out_is_watched && args.settings.force))) {
      ++tally.failed;
      progress.failed(input, output_id == input_id
                                 ? "the output would replace the input; choose another -o"
                                 : output +
                                       " is a picture in the watched folder; "
                                       "choose another -o");
      return;
    }
    std::error_code missing;
    if (fs::exists(output, missing) && !args.settings.force) {
      if (args.settings.skip_existing) {
        ++tally.already_done;
      } else {
        ++tally.failed;
        progress.failed(
            input, output + " exists; --force replaces it, --skip-existing keeps it");
      }
      return;
    }
    progress.started(input);
    Outcome o = run_task_safely(client, {Kind::kPhoto, input, output}, job);
    if (interrupted) return;
    tally.count(o.status);
    if (o.status == Status::kDone && identify(output, &output_id))
      written.insert(output_id);
    if (o.status == Status::kDone)
      progress.succeeded(input + " -> " + output + " (" + size_text(o) + ")");
    else if (o.status == Status::kNoSubject)
      progress.no_subject(input + ": no subject found, nothing written");
    else
      progress.failed(input, o.reason);
  };

  bool gone = false;
  alignas(struct inotify_event) char buffer[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  while (!interrupted && !gone) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 250);
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (char* at = buffer; n > 0 && at < buffer + n && !interrupted;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        gone = true;
        break;
      }
      if (event->mask & IN_Q_OVERFLOW) {
        // The kernel dropped events: what they told is in the folder itself.
        progress.message(stderr, "subject-cut: " + dir +
                                     ": more changes at once than could be followed; "
                                     "looking through the folder for what was missed");
        for (const auto& [name, version] : versions_in(dir)) {
          if (interrupted) break;
          auto known = seen.find(name);
          if (known == seen.end() || known->second != version) take(name);
        }
        continue;
      }
      if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
      take(event->name);
    }
  }
  ::close(fd);
  const char* what = args.settings.mask ? "masked" : "cut out";
  if (gone) {
    progress.message(stderr, "subject-cut: " + dir +
                                 ": the watched folder is gone (deleted, moved or "
                                 "unmounted); the watch ends");
    std::printf("%s\n", summary(tally, what, progress.elapsed_seconds(), false).c_str());
    return 1;
  }
  std::printf("%s\n",
              summary(tally, what, progress.elapsed_seconds(), true, false).c_str());
  return 130;
}

}  // namespace subject_cut
