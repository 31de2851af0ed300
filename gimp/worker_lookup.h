// Where the plug-in finds subject-worker, as subject-cut does: beside itself (a build
// tree), in the install it belongs to (PREFIX/lib/subject-worker/ when the plug-in sits
// in PREFIX/SW_GIMP_PLUGIN_DIR, wherever PREFIX was moved), at the configured path, then
// on PATH. The plug-in's own folder is that of /proc/self/exe, so a plug-in linked into
// GIMP's folder counts from where the link leads.

#ifndef SUBJECT_WORKER_GIMP_WORKER_LOOKUP_H_
#define SUBJECT_WORKER_GIMP_WORKER_LOOKUP_H_

#include <string>

namespace subject_worker_gimp {

struct WorkerPlaces {
  std::string plugin_folder;  // the plug-in's folder, ending in '/'
  std::string plugin_dir;     // SW_GIMP_PLUGIN_DIR: relative to the prefix, or absolute
  std::string private_dir;    // the worker's folder relative to the prefix
  std::string configured;     // SW_INSTALLED_WORKER_PATH
};

// The places of the running plug-in, from the build's settings.
WorkerPlaces plugin_places(const std::string& plugin_dir, const std::string& private_dir,
                           const std::string& configured);

// The subject-worker to run. Throws Failure (subject_mask.h) when there is none, with
// the places tried and advice that fits how the plug-in was installed: the package, an
// install from a build tree, or a copy out of either.
std::string locate_worker(const WorkerPlaces& places);

}  // namespace subject_worker_gimp

#endif  // SUBJECT_WORKER_GIMP_WORKER_LOOKUP_H_
