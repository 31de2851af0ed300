// Where the plug-in finds its worker, and what it says when it finds none, for each way
// it gets installed: a build tree, an install under a prefix (moved or not), the Debian
// package, a copy out of either; plus the configured path and PATH.

#include "gimp/worker_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gimp/subject_mask.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using subject_worker_gimp::locate_worker;
using subject_worker_gimp::WorkerPlaces;
using testing_files::TempDir;

// Relative and without a trailing slash, so that it can be appended to a prefix; the cases add the
// slash or a leading '/' themselves to cover those forms.
constexpr char kPluginDir[] = "lib/gimp/2.0/plug-ins/subject-worker-gimp";
constexpr char kPrivateDir[] = "lib/subject-worker";

// The execute bits matter: locate_worker passes over a file it may not execute. The script itself
// is never run, only found.
void make_worker(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing_files::write_bytes(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

// Runs with PATH set to `path`, then puts PATH back.
std::string locate_with_path(const WorkerPlaces& places, const std::string& path) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, because changing the variable can invalidate the pointer getenv
  // returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", path.c_str(), 1);
  std::string found;
  // locate_worker throws when it finds nothing, so PATH has to be put back on that way out too, or
  // later cases would search the wrong directories.
  try {
    found = locate_worker(places);
  } catch (...) {
    ::setenv("PATH", saved.c_str(), 1);
    // Passed on unchanged, since the test of the messages catches the Failure itself.
    throw;
  }
  ::setenv("PATH", saved.c_str(), 1);
  return found;
}

// All four workers exist during every case, so a result shows which place outranks the others and
// not merely which one is there. Each case takes away one more of the earlier places by changing
// the paths, not the files.
TEST(WorkerLookupTest, FirstPlaceThatHoldsOneWins) {
  TempDir dir;
  const std::string prefix = dir.file("moved");
  const std::string plugin_folder = prefix + "/" + kPluginDir + "/";
  const std::string installed = prefix + "/lib/subject-worker/subject-worker";
  const std::string configured = dir.file("configured/subject-worker");
  const std::string on_path = dir.file("bin/subject-worker");
  // Nothing is created here, and the path does not end in kPluginDir, so both the place beside the
  // plug-in and the install prefix drop out.
  const std::string elsewhere = dir.file("copy/");
  make_worker(installed);
  make_worker(configured);
  make_worker(on_path);
  make_worker(dir.file("build/subject-worker"));
  // The first entry does not exist, so the search has to go on to the second.
  const std::string path = "/nonexistent:" + dir.file("bin");
  struct Case {
    const char* name;
    WorkerPlaces places;
    std::string want;
  } cases[] = {
      {"a build tree: beside it", {dir.file("build/"), kPluginDir, kPrivateDir, configured},
       dir.file("build/subject-worker")},
      {"an install, moved: its own worker",
       {plugin_folder, kPluginDir, kPrivateDir, configured}, installed},
      {"the plug-in folder given with a trailing slash",
       {plugin_folder, std::string(kPluginDir) + "/", kPrivateDir, configured}, installed},
      {"a copy: the configured path", {elsewhere, kPluginDir, kPrivateDir, configured},
       configured},
      {"an absolute plug-in folder: the configured path",
       {plugin_folder, "/" + std::string(kPluginDir), kPrivateDir, configured}, configured},
      {"a copy, nothing configured: PATH",
       {elsewhere, kPluginDir, kPrivateDir, dir.file("none/subject-worker")}, on_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locate_with_path(c.places, path), c.want);
  }
}

// Each case reaches a different one of locate_worker's three messages, and the whole text is
// compared, so a change of wording there has to be made here as well.
TEST(WorkerLookupTest, NoneFoundSaysWhatWasTriedAndWhatToDo) {
  TempDir dir;
  const std::string prefix = dir.file("moved");
  // Never created, so the configured place fails too.
  const std::string missing = dir.file("none/subject-worker");
  // The same path that prefix "/usr", kPrivateDir and the worker's name give together. That
  // equality is what makes locate_worker choose the package's message, which names the path once.
  const std::string package_worker = "/usr/lib/subject-worker/subject-worker";
  struct Case {
    const char* name;
    WorkerPlaces places;
    std::string message;
  } cases[] = {
      {"an install whose worker is gone",
       {prefix + "/" + kPluginDir + "/", kPluginDir, kPrivateDir, missing},
       "Cannot find subject-worker: it is not at " + prefix +
           "/lib/subject-worker/subject-worker in the install this plug-in belongs to, "
           "nor at " + missing + ", nor on PATH. Install the build again (cmake --install "
           "BUILD --prefix " + prefix + ") to put the worker back beside the plug-in."},
      {"a copy", {dir.file("copy/"), kPluginDir, kPrivateDir, missing},
       "Cannot find subject-worker: it is not beside this plug-in (in " + dir.file("copy/") +
           "), nor at " + missing + ", nor on PATH. A plug-in copied out of its install "
           "cannot tell where the worker is: link it into GIMP's plug-in folder (ln -s) "
           "instead of copying it, or put subject-worker on PATH."},
      {"the package",
       {"/usr/lib/x86_64-linux-gnu/gimp/2.0/plug-ins/subject-worker-gimp/",
        "lib/x86_64-linux-gnu/gimp/2.0/plug-ins/subject-worker-gimp", kPrivateDir,
        package_worker},
       "Cannot find subject-worker: it is not at " + package_worker +
           ", nor on PATH. Installing the subject-worker package again puts it back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The package case uses real system paths, so a worker there would be found and no message
    // would come.
    if (fs::exists(c.places.configured)) continue;  // the package is installed here
    try {
      const std::string found = locate_with_path(c.places, "/nonexistent");
      // Without this a case that finds a worker would pass unnoticed, as the only comparison is in
      // the handler.
      ADD_FAILURE() << "found " << found;
    } catch (const subject_worker_gimp::Failure& failure) {
      EXPECT_EQ(failure.what(), c.message);
    }
  }
}

}  // namespace
