/*
 * Turns the build's settings and the running program's own location into one path to start.
 * plugin_places fills in the places, and locate_worker tries them in order and returns the first
 * that holds an executable file. The prefix worked out for the search also selects the error
 * message when every place fails.
 */
#include "gimp/worker_lookup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gimp/subject_mask.h"
#include "subject_worker/client.h"

namespace subject_worker_gimp {

namespace {

constexpr char kWorkerName[] = "subject-worker";

// The regular-file test is needed because X_OK also succeeds on a directory that may be searched.
bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The prefix the plug-in was installed under, when its folder is PREFIX/plugin_dir/;
// else "".
std::string install_prefix(const WorkerPlaces& places) {
  if (places.plugin_dir.empty() || places.plugin_dir.front() == '/') return "";
  // The leading slash makes the match start at a whole path component. With plugin_dir "lib/p/"
  // the tail is "/lib/p/", so folder "/opt/x/lib/p/" gives "/opt/x", while "/opt/xlib/p/" gives
  // "".
  std::string tail = "/" + places.plugin_dir;
  while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
  tail += "/";
  const std::string& folder = places.plugin_folder;
  // The size test comes first because the unsigned subtraction would wrap for a shorter folder.
  if (folder.size() <= tail.size() ||
      folder.compare(folder.size() - tail.size(), tail.size(), tail) != 0)
    return "";
  return folder.substr(0, folder.size() - tail.size());
}

}  // namespace

WorkerPlaces plugin_places(const std::string& plugin_dir, const std::string& private_dir,
                           const std::string& configured) {
  WorkerPlaces places{"", plugin_dir, private_dir, configured};
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink adds no terminator, so the length comes from n. On failure the folder stays empty,
  // which rules out the first two places in locate_worker.
  if (n > 0) {
    const std::string path(self, static_cast<size_t>(n));
    // Keeps the final '/', which both the name appended in locate_worker and the match in
    // install_prefix rely on.
    places.plugin_folder = path.substr(0, path.rfind('/') + 1);
  }
  return places;
}

std::string locate_worker(const WorkerPlaces& places) {
  const std::string beside = places.plugin_folder + kWorkerName;
  // With an empty folder the bare name would be looked up in the current directory.
  if (!places.plugin_folder.empty() && executable(beside)) return beside;
  const std::string prefix = install_prefix(places);
  const std::string installed =
      prefix.empty() ? "" : prefix + "/" + places.private_dir + "/" + kWorkerName;
  if (!installed.empty() && executable(installed)) return installed;
  if (executable(places.configured)) return places.configured;
  const std::string found = subject_worker::worker_on_path();
  if (!found.empty()) return found;

  // Both places are then the same path, so it is named once.
  if (prefix == "/usr" && installed == places.configured)
    throw Failure("Cannot find subject-worker: it is not at " + places.configured +
                  ", nor on PATH. Installing the subject-worker package again puts it "
                  "back.");
  if (!prefix.empty())
    throw Failure("Cannot find subject-worker: it is not at " + installed +
                  " in the install this plug-in belongs to, nor at " + places.configured +
                  ", nor on PATH. Install the build again (cmake --install BUILD "
                  "--prefix " + prefix + ") to put the worker back beside the plug-in.");
  throw Failure("Cannot find subject-worker: it is not beside this plug-in (in " +
                places.plugin_folder + "), nor at " + places.configured +
                ", nor on PATH. A plug-in copied out of its install cannot tell where "
                "the worker is: link it into GIMP's plug-in folder (ln -s) instead of "
                "copying it, or put subject-worker on PATH.");
}

}  // namespace subject_worker_gimp
